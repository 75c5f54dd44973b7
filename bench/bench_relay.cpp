// Cost of the relay latch through the whole path (library, simulator):
// median and 99th percentile of one WriteRelayByte against the 4 ms floor of
// its two strobe pauses, and the cost of one ReadRelayByte. Beside it, taken
// in turn with it so that both see the same load: the same two pauses slept
// at the thread's default timer slack (50 us), as the latch did before.
//   WINIO_BACKEND=sim WINIO_SIM_FILE=/tmp/bench.box ./bench_relay [writes]
#include "port/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/prctl.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Two 2 ms pauses on absolute monotonic deadlines, without touching the slack.
void defaultSlackPauses() {
    for (int i = 0; i < 2; ++i) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 2'000'000L;
        if (deadline.tv_nsec >= 1'000'000'000L) {
            deadline.tv_nsec -= 1'000'000'000L;
            ++deadline.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    }
}

template <typename F> double microseconds(F f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(const char* what, const std::vector<double>& us) {
    const double median = percentile(us, 0.5);
    const double p99 = percentile(us, 0.99);
    std::printf("%-36s median %7.1f us (%.3fx), p99 %7.1f us (%.3fx), max %7.1f us\n", what, median,
                median / 4000.0, p99, p99 / 4000.0, *std::max_element(us.begin(), us.end()));
}

} // namespace

int main(int argc, char** argv) {
    if (!port::PortLibrary.IsLoaded()) {
        std::fprintf(stderr, "port library not loaded (set WINIO_BACKEND=sim)\n");
        return 1;
    }
    const int writes = argc > 1 ? std::atoi(argv[1]) : 500;
    std::printf("timer slack of this thread: %d ns; ratios against the 4000 us floor\n",
                prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    std::vector<double> writeUs;
    std::vector<double> referenceUs;
    for (int i = 0; i < writes; ++i) {
        writeUs.push_back(microseconds([i] { port::WriteRelayByte(i); }));
        referenceUs.push_back(microseconds(defaultSlackPauses));
    }
    constexpr int kReads = 1'000'000;
    unsigned sink = 0;
    const double readNs = microseconds([&] {
                              for (int i = 0; i < kReads; ++i) {
                                  sink += port::ReadRelayByte();
                              }
                          }) *
                          1000.0 / kReads;

    report("WriteRelayByte", writeUs);
    report("two pauses at the default slack", referenceUs);
    std::printf("ReadRelayByte: %.1f ns per call (%u)\n", readNs, sink & 1);
    return 0;
}
