// The service's schedule engine: from the configuration, the local second
// and the byte the box reads back, the byte to latch and what to report.
// Pure: no clock, no port, no network.
#pragma once

#include "config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrelod {

struct Event {
    enum Kind {
        Switched,      // a channel changed: cause "schedule" or "command"
        Overridden,    // a command holds a scheduled channel until its next switch
        OverrideEnded, // the schedule took the channel back
        LostState,     // the box reads back another byte than was latched
    };
    Kind kind;
    int channel = 0; // 1..8; 0 for LostState
    bool on = false;
    std::string cause;
    uint8_t readBack = 0, latched = 0; // LostState
    std::optional<int64_t> until;      // Overridden: the schedule's next switch
};

struct Outcome {
    std::optional<uint8_t> latch; // the byte to latch now, if any
    std::vector<Event> events;
};

// Whether a channel's periods hold it on at a local second (seconds since
// 1970-01-01 00:00:00 of the local calendar). Both bounds count; a period
// over midnight belongs to the weekday it starts on.
bool scheduledOn(const Channel& channel, int64_t localSecond);

// The first second after from at which the channel's schedule switches,
// looking at most eight days ahead.
std::optional<int64_t> nextSwitch(const Channel& channel, int64_t from);

// The stretches [first, last] in which the channel is on that lie wholly
// between after and before (both excluded), as when local time skips them.
std::vector<std::pair<int64_t, int64_t>> runsBetween(const Channel& channel, int64_t after,
                                                     int64_t before);

class Engine {
public:
    explicit Engine(const std::array<Channel, kChannels>& channels) : m_channels(channels) {}

    // At start: the box's byte as read back. Scheduled channels take their
    // state at once, the others keep theirs.
    Outcome start(uint8_t readBack, int64_t second);
    // Once for every second, in order, with the byte read back before it. The
    // same second again (local time repeating an hour) only reads back.
    Outcome tick(uint8_t readBack, int64_t second);
    // A live command for the channels in mask (bit n-1 = channel n).
    Outcome command(uint8_t mask, uint8_t values, int64_t second);
    // What a new schedule does to the holds of commands.
    enum class Holds {
        // A reload: every hold ends (OverrideEnded, cause "reload").
        EndAll,
        // An edit from the page: a channel whose schedule is as before
        // (scheduled, weekdays, periods; not names, icons or the periods'
        // texts and order) keeps its hold, its commanded state and the next
        // switch that ends it; the others' holds end (cause "schedule
        // changed").
        KeepUnchanged,
    };
    // A new schedule: scheduled channels that hold nothing take their
    // state at once. OverrideEnded tells the state the channel takes.
    Outcome reschedule(const std::array<Channel, kChannels>& channels, int64_t second,
                       Holds holds = Holds::EndAll);
    // The system clock was set: second is the new time. Holds end, as when
    // they would have ended was reckoned on a wrong clock, and the scheduled
    // channels take their state at once.
    Outcome clockSet(uint8_t readBack, int64_t second);

    uint8_t latched() const { return m_latched; }
    bool scheduled(int channel) const { return m_channels[channel - 1].scheduled; }
    bool overridden(int channel) const { return m_overridden[channel - 1]; }
    const Channel& channel(int channel) const { return m_channels[channel - 1]; }

private:
    Outcome settle(Outcome out, const char* cause, bool force);

    std::array<Channel, kChannels> m_channels;
    std::array<bool, kChannels> m_overridden{};
    std::array<bool, kChannels> m_lastScheduled{};
    uint8_t m_wanted = 0;
    uint8_t m_latched = 0;
    bool m_lostSaid = false;
};

// "2026-12-16T17:00:00" of a local second.
std::string isoTime(int64_t localSecond);
// "2026-10-25T02:30:00+01:00" of a local second under a UTC offset.
std::string isoTime(int64_t localSecond, int utcOffset);
// "+01:00", "-03:00", "+10:30".
std::string offsetText(int utcOffset);

} // namespace vantrelod
