#include "seconds.h"

namespace timers {

int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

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
