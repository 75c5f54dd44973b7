// Which seconds a time-point tick compares, and the local second numbers.
#include "timers/seconds.h"

#include <gtest/gtest.h>

namespace {

using timers::secondsToCompare;
using Seconds = std::vector<int64_t>;

// Milliseconds and weekday keep DateTime's defaults; the sums below depend on the six fields set
// here.
platform::DateTime at(int y, int mo, int d, int h, int mi, int s) {
    platform::DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

TEST(LocalSecond, CountsAcrossMinutesDaysMonthsAndLeapDays) {
    EXPECT_EQ(timers::localSecond(at(1970, 1, 1, 0, 0, 0)), 0);
    // One whole day plus 1:02:03, which is 3600 + 120 + 3 = 3723 seconds.
    EXPECT_EQ(timers::localSecond(at(1970, 1, 2, 1, 2, 3)), 86400 + 3723);
    // Each pair lies one second apart across a boundary. 2028 is a leap year and 2027 is not, so
    // February 28 is followed by February 29 in one and by March 1 in the other.
    const struct {
        platform::DateTime before, after;
    } steps[] = {
        {at(2026, 12, 15, 8, 59, 59), at(2026, 12, 15, 9, 0, 0)},
        {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 0)},
        {at(2028, 2, 28, 23, 59, 59), at(2028, 2, 29, 0, 0, 0)},
        {at(2028, 2, 29, 23, 59, 59), at(2028, 3, 1, 0, 0, 0)},
        {at(2027, 2, 28, 23, 59, 59), at(2027, 3, 1, 0, 0, 0)},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(timers::localSecond(s.after) - timers::localSecond(s.before), 1)
            << s.after.year << "-" << s.after.month << "-" << s.after.day;
        // The way back is checked on the time of day alone, folded into one number of seconds.
        const platform::DateTime t = timers::timeOfDay(timers::localSecond(s.before));
        EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second,
                  s.before.hour * 3600 + s.before.minute * 60 + s.before.second);
    }
}

TEST(SecondsToCompare, EverySecondSinceTheLastUpToNowWithinFiveElseOnlyNow) {
    // The last second itself is left out, since an earlier tick has compared it. 105 - 100 = 5
    // still gives all five seconds; 106 - 100 = 6 gives just 106, and so does any step backwards.
    const struct {
        const char* name;
        int64_t last, now;
        Seconds expected;
    } cases[] = {
        {"on time", 100, 101, {101}},
        {"two ticks in one second", 101, 101, {}},
        {"late by two seconds", 100, 103, {101, 102, 103}},
        {"late by five", 100, 105, {101, 102, 103, 104, 105}},
        {"a jump of six", 100, 106, {106}},
        {"a jump of an hour", 100, 3700, {3700}},
        {"the clock set back a second", 100, 99, {99}},
        {"the clock set back an hour", 3700, 100, {100}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsToCompare(c.last, c.now), c.expected) << c.name;
    }
}

} // namespace
