#include "seconds.h"

namespace timers {

namespace {
// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
} // namespace

int64_t localSecond(const platform::DateTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

platform::DateTime timeOfDay(int64_t localSecond) {
    int64_t s = localSecond % 86400;
    if (s < 0) {
        s += 86400;
    }
    platform::DateTime t;
    t.hour = static_cast<int>(s / 3600);
    t.minute = static_cast<int>(s / 60 % 60);
    t.second = static_cast<int>(s % 60);
    t.millisecond = 0;
    return t;
}

std::vector<int64_t> secondsToCompare(int64_t lastCompared, int64_t now) {
    const int64_t late = now - lastCompared;
    if (late == 0) {
        return {}; // a second tick in the same second
    }
    if (late < 0 || late > kMaxCatchUpSeconds) {
        return {now};
    }
    std::vector<int64_t> out;
    for (int64_t s = lastCompared + 1; s <= now; ++s) {
        out.push_back(s);
    }
    return out;
}

} // namespace timers
