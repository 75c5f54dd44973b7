/*
 * Turns an iCalendar file into a sorted list of distinct local day numbers, counted from
 * 1970-01-01, and stores it in the channels that name the file. loadCalendars reads a path through
 * readCalendar, which passes the text to calendarDays; there libical parses it and readEvent turns
 * occurrences into day spans, which are then merged. A second scan of the raw text records line
 * numbers, and Calendar::event must point at the event in hand before anything can fail, or
 * messages name the wrong line. Problems inside events travel as thrown Fault objects, caught in
 * calendarDays and turned into a one-line error.
 */
#include "daemon/calendar.h"

#include "daemon/config.h"
#include "platform/clock.h"
#include "timers/seconds.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace vantrelod {
namespace {

// A calendar bigger than this is no holiday list.
constexpr size_t kMaxCalendarBytes = 4 * 1024 * 1024;
// Repeats looked at per file: a rule repeating every second stops here.
constexpr int kMaxRepeats = 200'000;

struct Fault {
    int line = 0;
    std::string what;
};

// The lines of each event as written, to name the line of a fault.
struct EventLines {
    // Line of BEGIN:VEVENT, which lineOf falls back on when a property is missing.
    int begin = 0;
    std::vector<std::pair<std::string, int>> properties; // upper-case name, line
};

// Events are listed in the order of their BEGIN lines, the order collectEvents also yields, so one
// index serves both lists.
std::vector<EventLines> eventLines(const std::string& text) {
    std::vector<EventLines> events;
    // Works as a stack, so that properties of a component nested in an event, such as the DURATION
    // of a VALARM, are not taken for the event's own.
    std::vector<bool> open; // of each BEGIN: whether it is an event
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Skipped lines have already been counted, so later line numbers stay true to the file.
        if (line.empty() || line[0] == ' ' || line[0] == '\t') {
            continue; // folded onto the line before
        }
        // Parameters end the name too: "DTSTART;TZID=X:2024..." gives DTSTART.
        const size_t end = line.find_first_of(";:");
        std::string name = line.substr(0, end);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        std::string value = end == std::string::npos ? "" : line.substr(end + 1);
        // With CRLF line ends getline leaves the '\r', and "VEVENT\r" would not match VEVENT.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
            value.pop_back();
        }
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        if (name == "BEGIN") {
            open.push_back(value == "VEVENT");
            if (open.back()) {
                events.push_back(EventLines{number, {}});
            }
        } else if (name == "END") {
            if (!open.empty()) {
                open.pop_back();
            }
        } else if (!open.empty() && open.back()) {
            events.back().properties.emplace_back(name, number);
        }
    }
    return events;
}

struct Calendar {
    std::vector<EventLines> lines;
    size_t event = 0; // the event being read, in the order of the file
    // False when this scan and libical count different numbers of events; no line is named then,
    // rather than a wrong one.
    bool linesMatch = true;

    // The property must be given in upper case, as eventLines stores it. Null asks for the event's
    // BEGIN line, and 0 means unknown.
    int lineOf(const char* property) const {
        if (!linesMatch || event >= lines.size()) {
            return 0;
        }
        for (const auto& [name, line] : lines[event].properties) {
            if (property != nullptr && name == property) {
                return line;
            }
        }
        return lines[event].begin;
    }
};

using ComponentPtr = std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)>;

// A moment: a local date for a date or a floating time, else an instant.
struct Moment {
    bool instant = false;
    int64_t seconds = 0; // since 1970-01-01: UTC for an instant, else of the wall clock
};

// Dates and floating times are counted as if the wall clock were UTC: 1970-01-02 gives 86400, and
// 01:00 on that day gives 90000. Such values must not be passed to localtime_r, which would shift
// them by the zone offset.
Moment momentOf(const icaltimetype& t) {
    if (t.is_date == 0 && t.zone != nullptr) {
        return {true, static_cast<int64_t>(icaltime_as_timet_with_zone(t, t.zone))};
    }
    int64_t s = timers::daysFromCivil(t.year, t.month, t.day) * 86'400;
    if (t.is_date == 0) {
        s += t.hour * 3600 + t.minute * 60 + t.second;
    }
    return {false, s};
}

int64_t localDay(const Moment& m) {
    if (!m.instant) {
        // Rounds down, where plain division rounds towards zero: -1 second is day -1, not day 0,
        // and -86400 is day -1 as well.
        return m.seconds >= 0 ? m.seconds / 86'400 : -((-m.seconds + 86'399) / 86'400);
    }
    // An instant falls on a day only in some zone, here that of the process: 23:30 UTC is already
    // the next day one hour east.
    const time_t t = static_cast<time_t>(m.seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return timers::daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The time of a date-time property with its zone; a TZID that neither the
// file nor the system knows is a fault, as its dates could be a day out.
std::optional<icaltimetype> timeOf(icalcomponent* event, icalproperty* p, const Calendar& cal,
                                   const char* name) {
    // Either a time is returned or a Fault is thrown, so callers dereference the result without a
    // test. The name goes into the message and also finds the line.
    icaltimetype t = icalproperty_get_datetime_with_component(p, event);
    // libical takes a month 13 and rolls it on.
    const bool fields = t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                        t.day <= icaltime_days_in_month(t.month, t.year) && t.hour < 24 &&
                        t.minute < 60 && t.second <= 60;
    if (icaltime_is_null_time(t) || icaltime_is_valid_time(t) == 0 || !fields) {
        throw Fault{cal.lineOf(name), std::string(name) + " is no date or time"};
    }
    icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    // Without this check a time whose zone was not found would pass for a floating one. A plain
    // date needs no zone, so its TZID is ignored.
    if (tzid != nullptr && t.zone == nullptr && t.is_date == 0) {
        const char* zone = icalparameter_get_tzid(tzid);
        throw Fault{cal.lineOf(name), std::string("unknown time zone '") +
                                          (zone != nullptr ? zone : "") + "' in " + name};
    }
    return t;
}

struct Span {
    int64_t first, last; // local days, both included
};

// Appends the event's days within fromDay..toDay to spans, unsorted and possibly overlapping. The
// repeats counter is shared by all events of the file, and moved must be complete before the first
// call.
void readEvent(icalcomponent* event, Calendar* cal, int64_t fromDay, int64_t toDay,
               std::vector<Span>* spans, int* repeats,
               const std::multimap<std::string, icaltimetype>& moved) {
    // A cancelled event adds no days, but its RECURRENCE-ID is already in moved, so cancelling one
    // occurrence also removes it from the series.
    if (icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED) {
        return;
    }
    icalproperty* startProperty = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    if (startProperty == nullptr) {
        throw Fault{cal->lineOf(nullptr), "an event without DTSTART"};
    }
    const icaltimetype start = *timeOf(event, startProperty, *cal, "DTSTART");
    const Moment startMoment = momentOf(start);
    // How long each occurrence lasts; an all-day event without an end, one day.
    int64_t length = 0;
    // DTEND wins over DURATION. A timed event with neither keeps length 0 and takes up just the
    // day it starts on.
    if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        const icaltimetype end = *timeOf(event, p, *cal, "DTEND");
        if ((end.is_date != 0) != (start.is_date != 0)) {
            throw Fault{cal->lineOf("DTEND"), "DTEND is a date and DTSTART a time, or the reverse"};
        }
        // DTEND is exclusive: 24 to 27 December gives 3 * 86400 seconds, which add turns into the
        // 24th, 25th and 26th.
        length = momentOf(end).seconds - startMoment.seconds;
    } else if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype d = icalproperty_get_duration(p);
        if (icaldurationtype_is_bad_duration(d) != 0) {
            throw Fault{cal->lineOf("DURATION"), "DURATION is no duration"};
        }
        length = icaldurationtype_as_int(d);
    } else if (start.is_date != 0) {
        length = 86'400;
    }
    // A negative DURATION ends up here too; with no DTEND line to name, lineOf gives the event's
    // BEGIN line.
    if (length < 0) {
        throw Fault{cal->lineOf("DTEND"), "the event ends before it starts"};
    }

    std::vector<icaltimetype> excluded;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        excluded.push_back(*timeOf(event, p, *cal, "EXDATE"));
    }
    const char* uidText = icalcomponent_get_uid(event);
    const std::string uid = uidText != nullptr ? uidText : "";
    // Only the series itself gives way to moved occurrences. An event with a RECURRENCE-ID must
    // not, or one that keeps its original start time would drop itself.
    const bool master =
        icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) == nullptr;
    const auto skipped = [&](const icaltimetype& t) {
        for (const icaltimetype& x : excluded) {
            // An EXDATE that is a plain date is compared by date alone; one with a time must match
            // the occurrence's moment.
            if (x.is_date != 0 ? icaltime_compare_date_only(t, x) == 0
                               : icaltime_compare(t, x) == 0) {
                return true;
            }
        }
        // An occurrence moved by an event of its own is that event's.
        if (master && !uid.empty()) {
            // One UID can have several moved occurrences, hence the range. Events without a UID
            // are not matched, as nothing ties them to a series.
            const auto [from, to] = moved.equal_range(uid);
            for (auto it = from; it != to; ++it) {
                if (icaltime_compare(t, it->second) == 0) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto add = [&](const icaltimetype& t) {
        if (skipped(t)) {
            return;
        }
        // For an all-day event on day 10 the last second is 864000 + 86400 - 1 = 950399, still day
        // 10; without the - 1 it would spill into day 11.
        const Moment m = momentOf(t);
        const int64_t first = localDay(m);
        // The end is exclusive: an event to midnight ends the day before.
        const int64_t last =
            length > 0 ? localDay(Moment{m.instant, m.seconds + length - 1}) : first;
        // Any overlap with the window counts, and the rest is cut off: days 98 to 101 with fromDay
        // 100 become 100 to 101.
        if (last >= fromDay && first <= toDay) {
            spans->push_back(Span{std::max(first, fromDay), std::min(last, toDay)});
        }
    };

    // DTSTART counts as an occurrence even if no rule yields it. A rule that yields it again does
    // no harm, since calendarDays merges duplicate days.
    add(start);
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype r = icalproperty_get_rdate(p);
        if (icaltime_is_null_time(r.time)) {
            continue; // a period: no repeat of this event's length
        }
        icaltimetype t = r.time;
        // An RDATE without a zone is read in that of DTSTART, so that it compares with EXDATE and
        // RECURRENCE-ID times as the other occurrences do.
        if (t.zone == nullptr) {
            t.zone = start.zone;
        }
        add(t);
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        if (rule.freq == ICAL_NO_RECURRENCE) {
            throw Fault{cal->lineOf("RRULE"), "RRULE is no repeat rule"};
        }
        // Owned by a unique_ptr because the loop below can throw.
        std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(
            icalrecur_iterator_new(rule, start), &icalrecur_iterator_free);
        if (!it) {
            throw Fault{cal->lineOf("RRULE"), "RRULE cannot repeat this event"};
        }
        for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t);
             t = icalrecur_iterator_next(it.get())) {
            // Occurrences before the window count as well, since the iterator has to step through
            // them from DTSTART.
            if (++*repeats > kMaxRepeats) {
                throw Fault{cal->lineOf("RRULE"), "the events repeat too often to be days off"};
            }
            if (t.zone == nullptr) {
                t.zone = start.zone;
            }
            // Occurrences come in ascending order, so nothing later can fall in the window. This
            // is also what ends a rule without COUNT or UNTIL. Those before fromDay still go to
            // add, as a long one may reach into the window.
            if (localDay(momentOf(t)) > toDay) {
                break;
            }
            add(t);
        }
    }
}

// The first fault libical noted while reading, anywhere in the tree.
icalproperty* firstError(icalcomponent* c) {
    // libical does not fail on a bad property but leaves an X-LIC-ERROR property in its component.
    // A component's own error is returned before those of its children.
    if (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY)) {
        return p;
    }
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k != nullptr;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        if (icalproperty* p = firstError(k)) {
            return p;
        }
    }
    return nullptr;
}

// Does not look at c itself and does not descend into an event. The pointers belong to the parsed
// tree and are valid only while its root lives.
void collectEvents(icalcomponent* c, std::vector<icalcomponent*>* events) {
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k != nullptr;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        if (icalcomponent_isa(k) == ICAL_VEVENT_COMPONENT) {
            events->push_back(k);
        } else {
            collectEvents(k, events);
        }
    }
}

// Keeps text taken from a calendar from breaking a message into several lines or making it very
// long. The unsigned char matters: as signed values, UTF-8 bytes would be below 0x20 and be
// blanked.
std::string oneLine(std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }, ' ');
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

} // namespace

// On success days is ascending, without duplicates and within fromDay..toDay, both included. On
// failure it is empty and error says why; one bad event refuses the whole file.
bool calendarDays(const std::string& text, int64_t fromDay, int64_t toDay,
                  std::vector<int64_t>* days, std::string* error) {
    days->clear();
    // The parser takes a C string and would silently stop at the NUL, losing the events after it.
    if (text.find('\0') != std::string::npos) {
        *error = "not an iCalendar file (it holds a NUL byte)";
        return false;
    }
    // libical can be set to abort the process on an error; a malformed calendar has to come back
    // as an error text instead.
    icalerror_set_errors_are_fatal(0);
    ComponentPtr root(icalparser_parse_string(text.c_str()), &icalcomponent_free);
    icalerror_clear_errno();
    // Several VCALENDAR objects in one file are parsed under a common root, so a calendar one
    // level down is accepted too.
    if (!root ||
        (icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT &&
         icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT) == nullptr)) {
        *error = "not an iCalendar file (no BEGIN:VCALENDAR)";
        return false;
    }
    Calendar cal;
    cal.lines = eventLines(text);
    std::vector<icalcomponent*> events;
    if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
        events.push_back(root.get());
    }
    collectEvents(root.get(), &events);
    cal.linesMatch = events.size() == cal.lines.size();
    try {
        // Checked before any event is read, so that a property libical rejected does not just
        // leave days missing.
        if (icalproperty* p = firstError(root.get())) {
            const char* what = icalproperty_get_xlicerror(p);
            icalcomponent* owner = icalproperty_get_parent(p);
            const auto at = std::find(events.begin(), events.end(), owner);
            cal.event = static_cast<size_t>(at - events.begin());
            // libical names the property: "... in DTSTART property. ..."
            const std::string text = what != nullptr ? what : "";
            std::string name;
            // For "x in DTSTART property" end is 12 and the space before the name is at 4, so 7
            // characters from 5 are taken: DTSTART. If nothing is found the name stays empty and
            // lineOf gives the BEGIN line.
            if (const size_t end = text.find(" property"); end != std::string::npos) {
                const size_t begin = text.rfind(' ', end - 1);
                name = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                   end - (begin == std::string::npos ? 0 : begin + 1));
            }
            // The owner may be the calendar or an alarm rather than an event; no line is known for
            // those.
            const int line = at == events.end() ? 0 : cal.lineOf(name.c_str());
            throw Fault{line, oneLine(what != nullptr ? what : "unreadable")};
        }
        // Occurrences that an event of their own (RECURRENCE-ID) moved.
        std::multimap<std::string, icaltimetype> moved;
        // Needs a pass of its own, since a moved occurrence may stand before or after its series
        // in the file.
        for (size_t i = 0; i < events.size(); ++i) {
            cal.event = i;
            if (icalproperty* p =
                    icalcomponent_get_first_property(events[i], ICAL_RECURRENCEID_PROPERTY)) {
                const char* uid = icalcomponent_get_uid(events[i]);
                moved.emplace(uid != nullptr ? uid : "",
                              *timeOf(events[i], p, cal, "RECURRENCE-ID"));
            }
        }
        std::vector<Span> spans;
        int repeats = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            cal.event = i;
            readEvent(events[i], &cal, fromDay, toDay, &spans, &repeats, moved);
        }
        std::sort(spans.begin(), spans.end(),
                  [](const Span& a, const Span& b) { return a.first < b.first; });
        // The first day not yet written. Spans 5-7, 6-6 and 7-9 give 5, 6, 7, then nothing, then 8
        // and 9. The max below keeps the short second span from moving it back from 8 to 7.
        int64_t next = fromDay;
        for (const Span& s : spans) {
            for (int64_t d = std::max(s.first, next); d <= s.last; ++d) {
                days->push_back(d);
            }
            next = std::max(next, s.last + 1);
        }
    } catch (const Fault& f) {
        days->clear();
        // What the file wrote goes into the text: one line of it.
        *error = oneLine((f.line > 0 ? "line " + std::to_string(f.line) + ": " : std::string()) +
                         f.what);
        return false;
    }
    return true;
}

// Reads the file in full and keeps the days in a fixed window around today. Each error text starts
// with the path.
bool readCalendar(const std::string& path, int64_t today, std::vector<int64_t>* days,
                  std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[65536];
    // The last chunk is usually short, which makes read fail although bytes arrived; gcount lets
    // them through.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Tested per chunk, so an endless source stops after at most one chunk beyond the limit.
        if (text.size() > kMaxCalendarBytes) {
            *error =
                path + ": bigger than " + std::to_string(kMaxCalendarBytes / 1024 / 1024) + " MiB";
            return false;
        }
    }
    // Reaching the end of the file sets eof and fail but not bad, so this catches real read errors
    // alone.
    if (in.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    if (!calendarDays(text, today - kCalendarDaysBefore, today + kCalendarDaysAfter, days, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Adding the offset before dividing gives the local date: half an hour before UTC midnight, at an
// offset of 3600, is already the next day. Rounds down as localDay does, so the two day numbers
// compare.
int64_t localToday() {
    const int64_t utc = platform::utcNow().utcMs / 1000;
    const int64_t local = utc + platform::utcOffset(utc);
    return local >= 0 ? local / 86'400 : -((-local + 86'399) / 86'400);
}

// A calendar that cannot be used does not stop the load: it adds one entry to faults, and its
// channels keep the days of the previous configuration, or none if there is no match.
void loadCalendars(Config* config, const Config* previous, int64_t today,
                   std::vector<std::string>* faults) {
    // Results by path, failed ones included, so a file shared by several channels is read, and
    // complained about, once per call.
    std::map<std::string, std::vector<int64_t>> read;
    for (Channel& c : config->channels) {
        if (c.exceptCalendar.empty()) {
            c.calendarDays.clear();
            continue;
        }
        auto known = read.find(c.exceptCalendar);
        if (known == read.end()) {
            std::vector<int64_t> days;
            std::string error;
            if (!readCalendar(c.exceptCalendar, today, &days, &error)) {
                faults->push_back("cannot use the calendar " + error);
                days.clear();
                if (previous != nullptr) {
                    for (const Channel& p : previous->channels) {
                        // Matched by path and not by channel, so a renamed or new channel using
                        // the same file gets the old days too. They still cover the window of the
                        // day they were read.
                        if (p.exceptCalendar == c.exceptCalendar) {
                            days = p.calendarDays;
                            break;
                        }
                    }
                }
            }
            known = read.emplace(c.exceptCalendar, std::move(days)).first;
        }
        c.calendarDays = known->second;
    }
}

} // namespace vantrelod
