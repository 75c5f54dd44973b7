#include "engine.h"

#include <algorithm>
#include <cstdio>

namespace vantrelod {

namespace {

constexpr int64_t kDay = 86'400;

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Monday = 0; day 0 (1970-01-01) was a Thursday.
int weekdayOf(int64_t day) {
    return static_cast<int>(((day + 3) % 7 + 7) % 7);
}

uint8_t bit(int channel) {
    return static_cast<uint8_t>(1u << (channel - 1));
}

// Periods as (start, end) in order: a list given in another order or
// with other texts is the same schedule.
std::vector<std::pair<int, int>> spans(const Channel& c) {
    std::vector<std::pair<int, int>> out;
    for (const Period& p : c.periods) {
        out.emplace_back(p.startMs, p.endMs);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool sameSchedule(const Channel& a, const Channel& b) {
    if (a.scheduled != b.scheduled) {
        return false;
    }
    return !a.scheduled || (a.weekdays == b.weekdays && spans(a) == spans(b));
}

} // namespace

bool scheduledOn(const Channel& c, int64_t second) {
    if (!c.scheduled) {
        return false;
    }
    const int64_t day = floorDiv(second, kDay);
    const int64_t ms = (second - day * kDay) * 1000;
    const bool today = c.weekdays[weekdayOf(day)];
    const bool yesterday = c.weekdays[weekdayOf(day - 1)];
    for (const Period& p : c.periods) {
        if (p.startMs <= p.endMs) {
            if (today && ms >= p.startMs && ms <= p.endMs) {
                return true;
            }
        } else if ((today && ms >= p.startMs) || (yesterday && ms <= p.endMs)) {
            return true;
        }
    }
    return false;
}

std::optional<int64_t> nextSwitch(const Channel& c, int64_t from) {
    if (!c.scheduled) {
        return std::nullopt;
    }
    // The state changes only where a period starts or the second after one
    // ends; look at those instead of every second.
    std::vector<int64_t> candidates;
    const int64_t first = floorDiv(from, kDay);
    for (int64_t day = first; day <= first + 8; ++day) {
        for (const Period& p : c.periods) {
            candidates.push_back(day * kDay + (p.startMs + 999) / 1000);
            candidates.push_back(day * kDay + p.endMs / 1000 + 1);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const bool now = scheduledOn(c, from);
    for (int64_t s : candidates) {
        if (s > from && scheduledOn(c, s) != now) {
            return s;
        }
    }
    return std::nullopt;
}

std::vector<std::pair<int64_t, int64_t>> runsBetween(const Channel& c, int64_t after,
                                                     int64_t before) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    bool on = scheduledOn(c, after);
    int64_t first = after; // of a stretch that began after after; after: none
    for (int64_t s = after + 1; s <= before; ++s) {
        const bool now = scheduledOn(c, s);
        if (now && !on && s < before) {
            first = s;
        } else if (!now && on && first != after) {
            runs.emplace_back(first, s - 1);
            first = after;
        }
        on = now;
    }
    return runs;
}

Outcome Engine::settle(Outcome out, const char* cause, bool force) {
    if (m_wanted == m_latched && !force) {
        return out;
    }
    for (int n = 1; n <= kChannels; ++n) {
        if ((m_wanted ^ m_latched) & bit(n)) {
            out.events.push_back({Event::Switched, n, (m_wanted & bit(n)) != 0, cause, 0, 0, {}});
        }
    }
    out.latch = m_wanted;
    m_latched = m_wanted;
    return out;
}

Outcome Engine::start(uint8_t readBack, int64_t second) {
    m_latched = readBack;
    m_wanted = readBack;
    m_overridden = {};
    m_lostSaid = false;
    for (int n = 1; n <= kChannels; ++n) {
        if (!scheduled(n)) {
            continue;
        }
        m_lastScheduled[n - 1] = scheduledOn(channel(n), second);
        m_wanted =
            static_cast<uint8_t>(m_lastScheduled[n - 1] ? m_wanted | bit(n) : m_wanted & ~bit(n));
    }
    return settle({}, "schedule", false);
}

Outcome Engine::tick(uint8_t readBack, int64_t second) {
    Outcome out;
    bool force = false;
    // A box that lost power for a moment drops its relays: told once, and
    // what is wanted goes out again.
    if (readBack != m_latched) {
        if (!m_lostSaid) {
            out.events.push_back({Event::LostState, 0, false, {}, readBack, m_latched, {}});
            m_lostSaid = true;
        }
        force = true;
        m_latched = readBack;
    } else {
        m_lostSaid = false;
    }
    for (int n = 1; n <= kChannels; ++n) {
        if (!scheduled(n)) {
            continue;
        }
        const bool on = scheduledOn(channel(n), second);
        if (on == m_lastScheduled[n - 1]) {
            continue;
        }
        m_lastScheduled[n - 1] = on;
        if (m_overridden[n - 1]) {
            m_overridden[n - 1] = false;
            out.events.push_back({Event::OverrideEnded, n, on, "schedule", 0, 0, {}});
        }
        m_wanted = static_cast<uint8_t>(on ? m_wanted | bit(n) : m_wanted & ~bit(n));
    }
    return settle(std::move(out), force ? "restore" : "schedule", force);
}

Outcome Engine::command(uint8_t mask, uint8_t values, int64_t second) {
    // What a command holds is told after the switch it makes.
    std::vector<Event> holds;
    for (int n = 1; n <= kChannels; ++n) {
        if (!(mask & bit(n))) {
            continue;
        }
        const bool on = (values & bit(n)) != 0;
        if (scheduled(n)) {
            // Held against the schedule until its next switch; a command that
            // agrees with the schedule holds nothing.
            const bool against = on != m_lastScheduled[n - 1];
            if (against && !m_overridden[n - 1]) {
                holds.push_back(
                    {Event::Overridden, n, on, "command", 0, 0, nextSwitch(channel(n), second)});
            } else if (!against && m_overridden[n - 1]) {
                holds.push_back({Event::OverrideEnded, n, on, "command", 0, 0, {}});
            }
            m_overridden[n - 1] = against;
        }
        m_wanted = static_cast<uint8_t>(on ? m_wanted | bit(n) : m_wanted & ~bit(n));
    }
    Outcome out = settle({}, "command", false);
    out.events.insert(out.events.end(), holds.begin(), holds.end());
    return out;
}

Outcome Engine::reschedule(const std::array<Channel, kChannels>& channels, int64_t second,
                           Holds holds) {
    const std::array<Channel, kChannels> before = m_channels;
    m_channels = channels;
    Outcome out;
    for (int n = 1; n <= kChannels; ++n) {
        if (m_overridden[n - 1]) {
            if (holds == Holds::KeepUnchanged && sameSchedule(before[n - 1], channel(n))) {
                // Held as commanded; the same next switch ends it.
                continue;
            }
            m_overridden[n - 1] = false;
            const bool on =
                scheduled(n) ? scheduledOn(channel(n), second) : (m_wanted & bit(n)) != 0;
            out.events.push_back({Event::OverrideEnded,
                                  n,
                                  on,
                                  holds == Holds::EndAll ? "reload" : "schedule changed",
                                  0,
                                  0,
                                  {}});
        }
        if (!scheduled(n)) {
            continue;
        }
        m_lastScheduled[n - 1] = scheduledOn(channel(n), second);
        m_wanted =
            static_cast<uint8_t>(m_lastScheduled[n - 1] ? m_wanted | bit(n) : m_wanted & ~bit(n));
    }
    return settle(std::move(out), "schedule", false);
}

Outcome Engine::clockSet(uint8_t readBack, int64_t second) {
    Outcome out = tick(readBack, second);
    for (int n = 1; n <= kChannels; ++n) {
        if (!m_overridden[n - 1]) {
            continue;
        }
        m_overridden[n - 1] = false;
        const bool on = m_lastScheduled[n - 1];
        out.events.push_back({Event::OverrideEnded, n, on, "clock set", 0, 0, {}});
        m_wanted = static_cast<uint8_t>(on ? m_wanted | bit(n) : m_wanted & ~bit(n));
    }
    return settle(std::move(out), "schedule", false);
}

std::string isoTime(int64_t second) {
    // Civil date of a day number (days from 1970-01-01).
    const int64_t z = floorDiv(second, kDay) + 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    const int64_t s = second - floorDiv(second, kDay) * kDay;
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
    return text;
}

std::string offsetText(int utcOffset) {
    const int a = utcOffset < 0 ? -utcOffset : utcOffset;
    char text[16];
    if (a % 60 != 0) {
        std::snprintf(text, sizeof text, "%c%02d:%02d:%02d", utcOffset < 0 ? '-' : '+', a / 3600,
                      a / 60 % 60, a % 60);
    } else {
        std::snprintf(text, sizeof text, "%c%02d:%02d", utcOffset < 0 ? '-' : '+', a / 3600,
                      a / 60 % 60);
    }
    return text;
}

std::string isoTime(int64_t localSecond, int utcOffset) {
    return isoTime(localSecond) + offsetText(utcOffset);
}

} // namespace vantrelod
