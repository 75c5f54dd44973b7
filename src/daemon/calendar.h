// The days off an iCalendar file gives a channel (except_calendar): every
// local date one of its events covers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrelod {

// How far around today a repeating event is expanded: a rule without an end
// stops there.
inline constexpr int64_t kCalendarDaysBefore = 366;
inline constexpr int64_t kCalendarDaysAfter = 5 * 366;

// The local dates (days since 1970-01-01, sorted, each once) from fromDay to
// toDay that the events of an iCalendar text cover: all-day events from
// DTSTART to DTEND (exclusive), timed ones on the box's local dates they
// touch, repeats (RRULE, RDATE) without their EXDATEs. On a fault: false and
// one line, "line N: what is wrong" when it has a line.
bool calendarDays(const std::string& text, int64_t fromDay, int64_t toDay,
                  std::vector<int64_t>* days, std::string* error);

// The same from a file, around today (local days since 1970-01-01). A fault
// reads "PATH: [line N: ]what is wrong".
bool readCalendar(const std::string& path, int64_t today, std::vector<int64_t>* days,
                  std::string* error);

struct Config;

// Today on the box's clock, in local days since 1970-01-01.
int64_t localToday();

// Reads the calendar of each channel (each file once) into its calendarDays.
// One that cannot be used keeps the dates previous had from the same file,
// or none, and adds a line to *faults: "cannot use the calendar PATH: ...".
void loadCalendars(Config* config, const Config* previous, int64_t today,
                   std::vector<std::string>* faults);

} // namespace vantrelod
