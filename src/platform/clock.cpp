#include "clock.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

std::atomic<const Clock*> g_clock{nullptr};

DateTime systemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    DateTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    // A leap second (60) is shown as the last second of its minute.
    t.second = local.tm_sec < 60 ? local.tm_sec : 59;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000L);
    t.dayOfWeek = local.tm_wday + 1;
    return t;
}

} // namespace

DateTime now() {
    const Clock* clock = g_clock.load();
    return clock != nullptr ? clock->now() : systemNow();
}

void setClock(const Clock* clock) {
    g_clock.store(clock);
}

} // namespace platform
