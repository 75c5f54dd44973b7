// Which local seconds the schedule plays, from UTC and the zone's offset:
// each local second at most once, and none left out because the wall clock
// moved. Pure: the readings, the zone, the port and the log come from the
// caller.
#pragma once

#include "engine.h"

#include "platform/clock.h"

#include <functional>
#include <optional>
#include <string>

namespace vantrelod {

// A local second and the UTC offset it falls under.
struct ZonedSecond {
    int64_t local = 0;
    int offset = 0;
    bool operator==(const ZonedSecond&) const = default;
};

class Timeline {
public:
    // The zone's offset east of UTC, in seconds, at a UTC second.
    using OffsetAt = std::function<int(int64_t utcSecond)>;
    // What a tick does to the box and the log.
    struct Io {
        std::function<uint8_t()> readBack;
        std::function<void(const Outcome&)> apply;
        std::function<void(const std::string&)> say;
    };

    Timeline(Engine& engine, OffsetAt offsetAt)
        : m_engine(engine), m_offsetAt(std::move(offsetAt)) {}

    // The first reading; returns the local second to start the engine at.
    int64_t start(const platform::Instant& now);
    // A second tick: the engine plays every local second that came since the
    // last tick, in order. While local time is behind the latest second
    // played (the zone's offset fell), it only reads back; seconds that a
    // rising offset skips do not exist; a step of the clock itself takes the
    // schedule's state for the new time at once.
    void tick(const platform::Instant& now, const Io& io);

    // The latest local second played: commands and reloads reckon from it.
    int64_t latest() const { return m_latest; }
    // A channel's next switch as it will come: one that falls in a skipped
    // stretch comes at the first second after it, if the state there
    // differs.
    std::optional<ZonedSecond> nextSwitch(const Channel& channel) const;
    // When a local second comes: its first occurrence, or for one that does
    // not exist, the first second after the skipped stretch.
    ZonedSecond zoned(int64_t local) const;

    // UTC that moves this much against the steady clock between two ticks
    // was set; less is the timer's own jitter and slewing, which the
    // catch-up and the hold already absorb.
    static constexpr int64_t kStepMs = 1000;

private:
    void offsetChanged(int64_t lastUtc, int64_t utc, int offset, const Io& io);

    Engine& m_engine;
    OffsetAt m_offsetAt;
    int64_t m_utcMs = 0;
    int64_t m_steadyMs = 0;
    int64_t m_utc = 0;    // the latest UTC second ticked
    int m_offset = 0;     // the offset at m_utc
    int64_t m_latest = 0; // the latest local second played
};

} // namespace vantrelod
