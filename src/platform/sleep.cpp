#include "sleep.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

namespace platform {

namespace {

std::atomic<Sleeper*> g_sleeper{nullptr};

// The kernel may defer a sleeper's wake-up by the thread's timer slack
// (50 us by default) to batch wake-ups; on the latch's 2 ms pauses that is
// most of the excess. For the pause only, the thread asks for the nearest
// wake-up and then gets its own slack back.
class NoTimerSlack {
public:
    NoTimerSlack() : m_previous(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    ~NoTimerSlack() {
        // 0 would mean "the default", so a failed read keeps the new value.
        if (m_previous > 0) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_previous), 0, 0, 0);
        }
    }
    NoTimerSlack(const NoTimerSlack&) = delete;
    NoTimerSlack& operator=(const NoTimerSlack&) = delete;

private:
    int m_previous;
};
} // namespace

void setSleeper(Sleeper* sleeper) {
    g_sleeper.store(sleeper);
}

void sleepMs(unsigned ms) {
    if (Sleeper* sleeper = g_sleeper.load()) {
        sleeper->sleepMs(ms);
        return;
    }
    const NoTimerSlack slack;
    // An absolute deadline on the monotonic clock: a signal that interrupts the
    // pause resumes it towards the same end, and a change of wall time does
    // not stretch or cut it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace platform
