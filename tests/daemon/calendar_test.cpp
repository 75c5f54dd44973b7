// The days off an iCalendar file gives: what libical reads, turned into
// the box's local dates.
#include "daemon/calendar.h"
#include "daemon/config.h"
#include "daemon/schedulefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantrelod {
namespace {

int64_t day(const char* iso) {
    return *isoDay(iso);
}

std::string calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + events +
           "END:VCALENDAR\r\n";
}

std::string event(const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + std::to_string(std::hash<std::string>{}(lines)) +
           "@test\r\nDTSTAMP:20260101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

// The box in Berlin: UTC+1 in winter, +2 in summer.
class CalendarTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(CalendarTest, EventsGiveTheLocalDatesTheyCover) {
    struct Case {
        const char* what;
        std::string lines;
        std::vector<const char*> days;
    };
    const std::vector<Case> cases = {
        {"an all-day event, its end exclusive",
         "DTSTART;VALUE=DATE:20261224\r\nDTEND;VALUE=DATE:20261227\r\n",
         {"2026-12-24", "2026-12-25", "2026-12-26"}},
        {"an all-day event without an end: one day",
         "DTSTART;VALUE=DATE:20260501\r\n",
         {"2026-05-01"}},
        {"a timed event in New York that is the next day here",
         "DTSTART;TZID=America/New_York:20260704T200000\r\n"
         "DTEND;TZID=America/New_York:20260704T210000\r\n",
         {"2026-07-05"}},
        {"a UTC time late in the evening is the next day here",
         "DTSTART:20261231T233000Z\r\nDTEND:20270101T003000Z\r\n",
         {"2027-01-01"}},
        {"a floating time is the box's own",
         "DTSTART:20260310T233000\r\nDURATION:PT1H\r\n",
         {"2026-03-10", "2026-03-11"}},
        {"a timed event ending at midnight leaves the next day",
         "DTSTART:20260310T200000\r\nDTEND:20260311T000000\r\n",
         {"2026-03-10"}},
        {"a yearly holiday without a date taken out",
         "DTSTART;VALUE=DATE:20251003\r\nRRULE:FREQ=YEARLY\r\nEXDATE;VALUE=DATE:20271003\r\n",
         {"2025-10-03", "2026-10-03", "2028-10-03", "2029-10-03", "2030-10-03", "2031-10-03"}},
        {"a weekly rule with a COUNT and an extra date",
         "DTSTART;VALUE=DATE:20260105\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
         "RDATE;VALUE=DATE:20260301\r\n",
         {"2026-01-05", "2026-01-12", "2026-03-01"}},
        {"a cancelled event is no day off",
         "DTSTART;VALUE=DATE:20260601\r\nSTATUS:CANCELLED\r\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> got;
        std::string error;
        ASSERT_TRUE(calendarDays(calendar(event(c.lines)), day("2025-01-01"), day("2031-12-31"),
                                 &got, &error))
            << error;
        std::vector<int64_t> want;
        for (const char* d : c.days) {
            want.push_back(day(d));
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(CalendarTest, MergesEventsAndEndsRulesAtTheRange) {
    const std::string text =
        calendar(event("DTSTART;VALUE=DATE:20261224\r\nDTEND;VALUE=DATE:20261226\r\n") +
                 event("DTSTART;VALUE=DATE:20261225\r\nRRULE:FREQ=YEARLY\r\n") +
                 // Moved for 2027 to the 27th by an event of its own.
                 "BEGIN:VEVENT\r\nUID:moved@test\r\nDTSTAMP:20260101T000000Z\r\n"
                 "DTSTART;VALUE=DATE:20201231\r\nRRULE:FREQ=YEARLY\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:moved@test\r\nDTSTAMP:20260101T000000Z\r\n"
                 "RECURRENCE-ID;VALUE=DATE:20261231\r\nDTSTART;VALUE=DATE:20261227\r\n"
                 "END:VEVENT\r\n");
    std::vector<int64_t> got;
    std::string error;
    ASSERT_TRUE(calendarDays(text, day("2026-12-01"), day("2027-12-26"), &got, &error)) << error;
    const std::vector<int64_t> want = {day("2026-12-24"), day("2026-12-25"), day("2026-12-27"),
                                       day("2027-12-25")};
    EXPECT_EQ(got, want);
}

TEST_F(CalendarTest, FaultsSayTheirLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no calendar", "hello\n", "not an iCalendar file"},
        {"a date that is none", calendar(event("DTSTART;VALUE=DATE:20261324\r\n")), "line 7: "},
        {"a date libical cannot read",
         calendar(event("SUMMARY:x\r\nDTSTART;VALUE=DATE:tomorrow\r\n")),
         "line 8: Can't parse as DATE value in DTSTART"},
        {"no DTSTART", calendar(event("SUMMARY:x\r\n")), "line 4: an event without DTSTART"},
        {"a zone nobody knows", calendar(event("DTSTART;TZID=Mars/Olympus:20260101T100000\r\n")),
         "line 7: unknown time zone 'Mars/Olympus' in DTSTART"},
        {"an end before the start",
         calendar(event("DTSTART;VALUE=DATE:20260105\r\nDTEND;VALUE=DATE:20260101\r\n")),
         "line 8: the event ends before it starts"},
        {"a rule repeating every second",
         calendar(event("DTSTART:20250101T000000\r\nRRULE:FREQ=SECONDLY\r\n")),
         "line 8: the events repeat too often"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> got = {1};
        std::string error;
        EXPECT_FALSE(calendarDays(c.text, day("2025-01-01"), day("2031-12-31"), &got, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(CalendarTest, ReadsAFile) {
    std::vector<int64_t> got;
    std::string error;
    EXPECT_FALSE(readCalendar("/nonexistent/holidays.ics", day("2026-01-01"), &got, &error));
    EXPECT_EQ(error, "/nonexistent/holidays.ics: No such file or directory");
}

// The page saves the schedule whole: the calendar it names must survive.
TEST_F(CalendarTest, ASavedScheduleKeepsTheCalendar) {
    char dir[] = "/tmp/calendar-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/vantrelod.toml";
    std::ofstream(file) << "[[channel]]\nnumber = 2\nperiods = [[\"18:00\", \"23:00\"]]\n"
                           "except_calendar = \"/etc/vantrelo/holidays.ics\"\n";
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(file, &config, &error)) << error;
    const std::string saved = std::string(dir) + "/saved.toml";
    ASSERT_TRUE(saveScheduleAtomically(saved, scheduleToml(config.channels), &error)) << error;
    config.channels[1].exceptCalendar.clear();
    ASSERT_TRUE(applySavedSchedule(&config, saved, &error)) << error;
    EXPECT_EQ(config.channels[1].exceptCalendar, "/etc/vantrelo/holidays.ics");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vantrelod
