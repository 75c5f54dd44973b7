// Seconds of local time, and which of them a time-point tick compares.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <vector>

namespace timers {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t year, int month, int day);
struct CivilDate {
    int64_t year = 1970;
    int month = 1;
    int day = 1;
};
CivilDate civilFromDays(int64_t days);

// Seconds since 1970-01-01 00:00:00 of the local calendar (not UTC): one
// number per second the clock label can show.
int64_t localSecond(const platform::DateTime& t);

// The time of day of such a second (the date fields are left as they are).
platform::DateTime timeOfDay(int64_t localSecond);

// A tick catches up on at most this many seconds that it came late for.
inline constexpr int kMaxCatchUpSeconds = 5;

// The seconds a tick at now must compare, in order, when every second up to
// lastCompared has been compared: each one after it, up to now. A jump of
// the clock (backwards, or forwards by more than kMaxCatchUpSeconds, as when
// the system time is set) compares only now.
std::vector<int64_t> secondsToCompare(int64_t lastCompared, int64_t now);

} // namespace timers
