// Local date and time, through one replaceable clock.
#pragma once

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

} // namespace platform
