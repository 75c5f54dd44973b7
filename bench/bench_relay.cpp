// Cost of the relay latch through the whole path (library, simulator):
// median and 99th percentile of one WriteRelayByte against the 4 ms floor of
// its two strobe pauses, and the cost of one ReadRelayByte.
//   WINIO_BACKEND=sim WINIO_SIM_FILE=/tmp/bench.box ./bench_relay [writes]
#include "port/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    if (!port::PortLibrary.IsLoaded()) {
        std::fprintf(stderr, "port library not loaded (set WINIO_BACKEND=sim)\n");
        return 1;
    }
    const int writes = argc > 1 ? std::atoi(argv[1]) : 500;
    std::vector<double> writeUs;
    writeUs.reserve(static_cast<size_t>(writes));
    for (int i = 0; i < writes; ++i) {
        const auto t0 = Clock::now();
        port::WriteRelayByte(i);
        writeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    constexpr int kReads = 1'000'000;
    unsigned sink = 0;
    const auto r0 = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        sink += port::ReadRelayByte();
    }
    const double readNs =
        std::chrono::duration<double, std::nano>(Clock::now() - r0).count() / kReads;

    std::printf(
        "WriteRelayByte: %d calls, median %.1f us, p99 %.1f us, max %.1f us (floor 4000 us)\n",
        writes, percentile(writeUs, 0.5), percentile(writeUs, 0.99),
        *std::max_element(writeUs.begin(), writeUs.end()));
    std::printf("ReadRelayByte: %.1f ns per call (%u)\n", readNs, sink & 1);
    return 0;
}
