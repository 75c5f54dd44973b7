#include "sleep.h"

#include <cerrno>
#include <ctime>

namespace platform {

void sleepMs(unsigned ms) {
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
