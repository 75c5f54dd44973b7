// The one-second timer against the real clock: which wall-clock seconds the
// time-point rows get compared with, and how long after each second begins.
// Two timers run side by side, both started just before a second boundary,
// the worst phase for a free-running period:
//   aligned: the second-aligned timer with the catch-up the rows use;
//   free:    a plain 1000 ms period comparing the current second only.
// build/bin/bench_seconds [seconds]   (default 600)
#include "platform/timer.h"
#include "timers/seconds.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

namespace {

int64_t realNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct Tally {
    const char* name;
    std::map<int64_t, int> compared; // local second -> times compared
    std::vector<double> delayMs;     // from the second's start to its comparison
    void compare(int64_t second, int64_t nowNs) {
        ++compared[second];
        delayMs.push_back(static_cast<double>(nowNs - second * 1'000'000'000LL) / 1e6);
    }
    void report(int64_t first, int64_t last) const {
        int skipped = 0, repeated = 0;
        for (int64_t s = first; s <= last; ++s) {
            const auto it = compared.find(s);
            if (it == compared.end()) {
                ++skipped;
            } else if (it->second > 1) {
                repeated += it->second - 1;
            }
        }
        std::vector<double> d = delayMs;
        std::sort(d.begin(), d.end());
        auto at = [&d](double q) {
            return d.empty() ? 0.0 : d[static_cast<size_t>(q * (d.size() - 1))];
        };
        std::printf("%-8s seconds %lld, compared %lld, skipped %d, repeated %d; delay after the "
                    "second began: median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
                    name, static_cast<long long>(last - first + 1),
                    static_cast<long long>(last - first + 1 - skipped), skipped, repeated, at(0.5),
                    at(0.99), d.empty() ? 0.0 : d.back());
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;

    // Start 10 ms before a second boundary.
    for (;;) {
        const int ms = static_cast<int>(realNs() / 1'000'000 % 1000);
        if (ms >= 990) {
            break;
        }
        struct timespec pause {
            0, 1'000'000
        };
        nanosleep(&pause, nullptr);
    }

    Tally aligned{"aligned", {}, {}};
    Tally free{"free", {}, {}};
    platform::Timer alignedTimer(nullptr, 1000, false);
    alignedTimer.setSecondAligned(true);
    platform::Timer freeTimer(nullptr, 1000, false);

    // Seconds of the real clock (their boundaries are the local clock's); the
    // one the timers start in is not counted.
    int64_t last = realNs() / 1'000'000'000LL;
    const int64_t first = last + 1;
    alignedTimer.setEnabled(true);
    freeTimer.setEnabled(true);

    QObject::connect(&alignedTimer, &platform::Timer::timer, [&] {
        const int64_t ns = realNs();
        const int64_t now = ns / 1'000'000'000LL;
        for (int64_t s : timers::secondsToCompare(last, now)) {
            aligned.compare(s, ns);
        }
        last = now;
    });
    QObject::connect(&freeTimer, &platform::Timer::timer, [&] {
        const int64_t ns = realNs();
        free.compare(ns / 1'000'000'000LL, ns);
    });
    QTimer::singleShot(seconds * 1000 + 500, &app, &QCoreApplication::quit);
    app.exec();

    const int64_t end = realNs() / 1'000'000'000LL - 1;
    aligned.report(first, end);
    free.report(first, end);
    return 0;
}
