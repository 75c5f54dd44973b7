// Start-up time to the main window shown, idle CPU over 10 s with the lamps
// ticking, and resident memory, each beside a bare Qt window as the floor.
// Runs its own Xvfb:   build/bin/bench_window [runs]
#include "e2e/desktop.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The idle figures stay 0 unless measure() was asked for them and found both the window and its
// process.
struct Figures {
    double startMs = 0;
    double idleCpuPercent = 0;
    long rssKb = 0;
};

// Output that doesn't start with a number becomes 0 through atol, and measure() then skips the
// idle figures.
long pidOf(const std::string& window, const e2e::Display& display) {
    return std::atol(
        e2e::capture("DISPLAY=" + display.name() + " xdotool getwindowpid " + window).c_str());
}

double cpuSeconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // split starts after the last one. The first word read is then field 3, which is why the loop
    // counts from 3 and finds user and system time at 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stoul(f);
        } else if (i == 15) {
            stime = std::stoul(f);
        }
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            // Skips the six characters of the label; atol passes over the blanks and stops before
            // the unit.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

Figures measure(const e2e::Display& display, const std::string& executable,
                const std::string& title, bool idle) {
    Figures f;
    // Taken before the program object exists, so launching the process counts towards the start
    // time.
    const uint64_t t0 = e2e::monotonicNs();
    e2e::Program program(display, executable);
    const std::string window = program.waitWindow(title, 30s);
    f.startMs = static_cast<double>(e2e::monotonicNs() - t0) / 1e6;
    if (window.empty()) {
        std::fprintf(stderr, "%s: no window\n", executable.c_str());
        return f;
    }
    const long pid = pidOf(window, display);
    if (idle && pid > 0) {
        // Lets start-up work settle, so that it doesn't count as idle load.
        std::this_thread::sleep_for(1s);
        const double c0 = cpuSeconds(pid);
        std::this_thread::sleep_for(10s);
        // Seconds used over 10 s, as a percentage, is the difference divided by 10 and times 100:
        // 0.05 s of CPU gives 0.5 %.
        f.idleCpuPercent = (cpuSeconds(pid) - c0) * 10.0;
        f.rssKb = rssKb(pid);
    }
    return f;
}

// Needs at least one value. An even count gives the upper of the two middle values: four runs pick
// the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    e2e::Display display;
    if (!display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    struct Subject {
        const char* name;
        std::string executable;
        std::string title;
    };
    const Subject subjects[] = {{"vantrelo", VANTRELO_BIN, "Vantrelo  Ver:1.1"},
                                {"bare Qt window", BARE_BIN, "Bare window"}};
    for (const Subject& s : subjects) {
        std::vector<double> starts;
        for (int i = 0; i < runs; ++i) {
            starts.push_back(measure(display, s.executable, s.title, false).startMs);
        }
        // A separate launch, so the eleven seconds of waiting fall on one run only; its start time
        // is left out of the median.
        const Figures idle = measure(display, s.executable, s.title, true);
        std::printf("%-15s start to window shown: median %.0f ms over %d runs; idle CPU %.2f %% "
                    "over 10 s; RSS %ld KiB\n",
                    s.name, median(starts), runs, idle.idleCpuPercent, idle.rssKb);
    }
    return 0;
}
