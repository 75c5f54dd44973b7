// The bytes of an .ics file (except_calendar) through libical into days off.
#include "check.h"
#include "daemon/calendar.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// 2026-01-01 and the range the service reads around it.
constexpr int64_t kToday = 20'454;
constexpr int64_t kFrom = kToday - vantrelod::kCalendarDaysBefore;
constexpr int64_t kTo = kToday + vantrelod::kCalendarDaysAfter;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone that moves its offset, the same for every run.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int64_t> days;
    std::string error;
    const bool fine = vantrelod::calendarDays(text, kFrom, kTo, &days, &error);
    if (fine) {
        FUZZ_CHECK(std::is_sorted(days.begin(), days.end()) &&
                       std::adjacent_find(days.begin(), days.end()) == days.end(),
                   "days not sorted and unique for " + fuzz::quoted(text));
        FUZZ_CHECK(days.empty() || (days.front() >= kFrom && days.back() <= kTo),
                   "a day outside the range for " + fuzz::quoted(text));
    } else {
        FUZZ_CHECK(days.empty(), "days given with a fault for " + fuzz::quoted(text));
        FUZZ_CHECK(!error.empty() && std::none_of(error.begin(), error.end(),
                                                  [](unsigned char c) { return c < 0x20; }),
                   "the fault is not one line: " + fuzz::quoted(error));
    }
    // The same bytes, the same days: nothing of one read stays for the next.
    std::vector<int64_t> again;
    std::string errorAgain;
    FUZZ_CHECK(vantrelod::calendarDays(text, kFrom, kTo, &again, &errorAgain) == fine &&
                   again == days && errorAgain == error,
               "a second read differs for " + fuzz::quoted(text));
    return 0;
}
