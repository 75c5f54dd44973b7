/*
 * Answers time queries from an installed clock or, when none is installed, from the system. Local
 * time and UTC each go through their own atomic pointer, so replacing one clock leaves the other
 * as it was.
 */
#include "clock.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

std::atomic<const Clock*> g_clock{nullptr};
std::atomic<const UtcClock*> g_utcClock{nullptr};

class SystemUtcClock : public UtcClock {
public:
    Instant now() const override {
        timespec real{};
        timespec boot{};
        clock_gettime(CLOCK_REALTIME, &real);
        // Boot time goes on while the machine sleeps: a resume is time that
        // passed, not a clock that was set.
        clock_gettime(CLOCK_BOOTTIME, &boot);
        // Both readings are cut to whole milliseconds: 5 s and 1,999,999 ns give 5001.
        return {real.tv_sec * 1000LL + real.tv_nsec / 1'000'000,
                boot.tv_sec * 1000LL + boot.tv_nsec / 1'000'000};
    }
};

const SystemUtcClock g_systemUtcClock;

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
    // Loaded once, so the null test and the call use the same pointer even if setClock runs in
    // between. The installed clock must outlive such a call.
    const Clock* clock = g_clock.load();
    return clock != nullptr ? clock->now() : systemNow();
}

void setClock(const Clock* clock) {
    g_clock.store(clock);
}

// The offset is the one in force at the given second, not at present, so summer time counts if it
// applies then.
int UtcClock::utcOffset(int64_t utcSecond) const {
    const time_t t = static_cast<time_t>(utcSecond);
    tm local{};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff);
}

Instant utcNow() {
    const UtcClock* clock = g_utcClock.load();
    return (clock != nullptr ? clock : &g_systemUtcClock)->now();
}

int utcOffset(int64_t utcSecond) {
    const UtcClock* clock = g_utcClock.load();
    return (clock != nullptr ? clock : &g_systemUtcClock)->utcOffset(utcSecond);
}

void setUtcClock(const UtcClock* clock) {
    g_utcClock.store(clock);
}

} // namespace platform
