#include "timeline.h"

#include "timers/seconds.h"

#include <algorithm>
#include <cstdio>

namespace vantrelod {

namespace {

constexpr int64_t kDay = 86'400;

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string clockTime(int64_t local) {
    return isoTime(local).substr(11);
}

std::string duration(int64_t ms) {
    const int64_t a = ms < 0 ? -ms : ms;
    const long long days = a / (kDay * 1000);
    const long long hours = a / 3'600'000 % 24;
    const long long minutes = a / 60'000 % 60;
    const double seconds = static_cast<double>(a % 60'000) / 1000.0;
    char text[80];
    if (days > 0) {
        std::snprintf(text, sizeof text, "%lld d %lld h %lld min %.3f s", days, hours, minutes,
                      seconds);
    } else if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld h %lld min %.3f s", hours, minutes, seconds);
    } else if (minutes > 0) {
        std::snprintf(text, sizeof text, "%lld min %.3f s", minutes, seconds);
    } else {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    }
    return text;
}

} // namespace

int64_t Timeline::start(const platform::Instant& now) {
    m_utcMs = now.utcMs;
    m_steadyMs = now.steadyMs;
    m_utc = floorDiv(now.utcMs, 1000);
    m_offset = m_offsetAt(m_utc);
    m_latest = m_utc + m_offset;
    return m_latest;
}

void Timeline::tick(const platform::Instant& now, const Io& io) {
    const int64_t utc = floorDiv(now.utcMs, 1000);
    const int64_t stepMs = (now.utcMs - m_utcMs) - (now.steadyMs - m_steadyMs);
    m_utcMs = now.utcMs;
    m_steadyMs = now.steadyMs;
    if (stepMs >= kStepMs || stepMs <= -kStepMs) {
        // What was played on the wrong clock says nothing of the new one.
        m_utc = utc;
        m_offset = m_offsetAt(utc);
        m_latest = utc + m_offset;
        io.say(std::string("the system clock was set ") + (stepMs > 0 ? "forward" : "back") +
               " by " + duration(stepMs) + ", to " + isoTime(m_latest, m_offset) +
               ": the channels take the schedule's state for the new time");
        io.apply(m_engine.clockSet(io.readBack(), m_latest));
        return;
    }
    if (utc <= m_utc) {
        return; // a second tick in the same second
    }
    for (int64_t u : timers::secondsToCompare(m_utc, utc)) {
        const int offset = m_offsetAt(u);
        if (offset != m_offset) {
            offsetChanged(m_utc, u, offset, io);
        }
        m_utc = u;
        m_offset = offset;
        // Behind the latest second played, the channels hold: the engine
        // sees that second again and only reads the box back.
        m_latest = std::max(m_latest, u + offset);
        io.apply(m_engine.tick(io.readBack(), m_latest));
    }
}

void Timeline::offsetChanged(int64_t lastUtc, int64_t utc, int offset, const Io& io) {
    // The first UTC second under the new offset (a late tick may have come
    // several seconds after it).
    int64_t lo = lastUtc;
    int64_t hi = utc;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (m_offsetAt(mid) == offset ? hi : lo) = mid;
    }
    const int64_t from = hi + m_offset; // the local second it would have been
    const int64_t to = hi + offset;     // the local second it is
    std::string line = "local time went " + std::string(offset < m_offset ? "back" : "forward") +
                       " from " + isoTime(from, m_offset) + " to " + isoTime(to, offset) +
                       " (the zone's UTC offset " + (offset < m_offset ? "fell" : "rose") + ")";
    if (offset < m_offset) {
        line += ": every channel holds its state until " + clockTime(m_latest) + " has passed";
    } else {
        std::string missed;
        for (int n = 1; n <= kChannels; ++n) {
            if (!m_engine.scheduled(n)) {
                continue;
            }
            for (const auto& [first, last] :
                 runsBetween(m_engine.channel(n), m_latest, to, m_engine.resolver())) {
                missed += (missed.empty() ? "" : ", ") + std::string("channel ") +
                          std::to_string(n) + " (" + m_engine.channel(n).name + ") " +
                          clockTime(first) + " to " + clockTime(last);
            }
        }
        line += missed.empty() ? ": no period lay wholly in the skipped time"
                               : ": periods wholly in the skipped time did not run: " + missed;
    }
    io.say(line);
}

ZonedSecond Timeline::zoned(int64_t local) const {
    // The offsets a day either side; zones change theirs at most a few times
    // a year.
    const int before = m_offsetAt(local - kDay);
    const int after = m_offsetAt(local + kDay);
    std::optional<ZonedSecond> first;
    for (int offset : {before, after}) {
        if (m_offsetAt(local - offset) == offset && (!first || offset > first->offset)) {
            first = ZonedSecond{local, offset};
        }
    }
    if (first) {
        return *first;
    }
    // Skipped: the first UTC second under the later offset.
    int64_t lo = local - after;
    int64_t hi = local - before;
    if (hi <= lo) {
        return {local, m_offset};
    }
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (m_offsetAt(mid) == before ? lo : hi) = mid;
    }
    const int offset = m_offsetAt(hi);
    return {hi + offset, offset};
}

std::optional<ZonedSecond> Timeline::nextSwitch(const Channel& channel) const {
    const Resolver& r = m_engine.resolver();
    const bool state = scheduledOn(channel, m_latest, r);
    int64_t from = m_latest;
    // A switch that a skipped stretch swallows is looked for again after it;
    // a few stretches a week at most.
    for (int i = 0; i < 16; ++i) {
        const std::optional<int64_t> next = vantrelod::nextSwitch(channel, from, r);
        if (!next) {
            return std::nullopt;
        }
        const ZonedSecond when = zoned(*next);
        if (when.local == *next || scheduledOn(channel, when.local, r) != state) {
            return when;
        }
        from = when.local;
    }
    return std::nullopt;
}

} // namespace vantrelod
