// Local date and time, through one replaceable clock; and UTC with the
// zone's offset, through another, for code that must tell a change of the
// offset from a step of the clock.
#pragma once

#include <cstdint>

namespace platform {

struct DateTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfWeek = 5; // 1 = Sunday ... 7 = Saturday
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual DateTime now() const = 0;
};

// The local time of the system clock, or the clock that a test installed.
DateTime now();

// Installs a clock (not owned); null goes back to the system clock.
void setClock(const Clock* clock);

// A clock that tests set by hand.
class ManualClock : public Clock {
public:
    DateTime now() const override { return m_now; }
    void set(const DateTime& t) { m_now = t; }

private:
    DateTime m_now;
};

// One reading of the time. Local time alone cannot tell summer time ending
// from the clock being set back; UTC against a clock that nobody sets can.
struct Instant {
    int64_t utcMs = 0;    // since 1970-01-01 00:00:00 UTC
    int64_t steadyMs = 0; // since boot, suspend included; never set
};

class UtcClock {
public:
    virtual ~UtcClock() = default;
    virtual Instant now() const = 0;
    // The zone's offset east of UTC in seconds at a UTC second; by default
    // the process's zone (TZ, else /etc/localtime).
    virtual int utcOffset(int64_t utcSecond) const;
};

// The system's UTC clock, or the one a test installed.
Instant utcNow();
int utcOffset(int64_t utcSecond);

// Installs a UTC clock (not owned); null goes back to the system clock.
void setUtcClock(const UtcClock* clock);

// A UTC clock that tests set by hand, in the process's zone.
class ManualUtcClock : public UtcClock {
public:
    Instant now() const override { return m_now; }
    void set(const Instant& t) { m_now = t; }

private:
    Instant m_now;
};

} // namespace platform
