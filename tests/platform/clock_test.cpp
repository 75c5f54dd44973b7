/*
 * Checks that now() reads the system clock in local time until setClock() installs another one,
 * and that nullptr brings the system clock back. The installed clock is shared state, so the
 * second test removes it before its own ManualClock goes out of scope.
 */
#include "platform/clock.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(Clock, SystemClockGivesTheLocalDateAndWeekday) {
    const DateTime t = now();
    EXPECT_GE(t.year, 2020);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12);
    EXPECT_TRUE(t.day >= 1 && t.day <= 31);
    EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
    EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
    EXPECT_TRUE(t.second >= 0 && t.second <= 59);
    EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);

    // The weekday follows from the date (1 = Sunday); mktime works it out.
    std::tm date{};
    date.tm_year = t.year - 1900;
    date.tm_mon = t.month - 1;
    date.tm_mday = t.day;
    // Noon keeps the date clear of a daylight saving change near midnight, and a tm_isdst of -1
    // leaves it to mktime to find out whether such time applies.
    date.tm_hour = 12;
    date.tm_isdst = -1;
    ASSERT_NE(std::mktime(&date), static_cast<std::time_t>(-1));
    EXPECT_EQ(t.dayOfWeek, date.tm_wday + 1);
}

TEST(Clock, InstalledClockReplacesTheSystemClock) {
    ManualClock manual;
    DateTime set;
    set.year = 1999;
    set.month = 12;
    set.day = 31;
    set.hour = 23;
    set.minute = 59;
    set.second = 58;
    set.millisecond = 999;
    set.dayOfWeek = 5;
    manual.set(set);
    setClock(&manual);
    const DateTime t = now();
    setClock(nullptr);
    EXPECT_EQ(t.year, 1999);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.second, 58);
    EXPECT_EQ(t.millisecond, 999);
    EXPECT_EQ(t.dayOfWeek, 5);
    EXPECT_GE(now().year, 2020); // back on the system clock
}

} // namespace
