// The weekly runner on the virtual relay box: how long one tick blocks the
// message thread against its writes x 4 ms (the two 2 ms pauses of each
// latch), and how long after each second begins the tick comes.
//   WINIO_BACKEND=sim WINIO_SIM_FILE=/tmp/bench.box build/bin/bench_weekly [seconds per case]
#include "app/Unit1.h"
#include "platform/events.h"
#include "platform/timer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Gives one clock's time as a single count of nanoseconds. The callers pick the clock by need:
// CLOCK_REALTIME for the position within the wall-clock second, CLOCK_MONOTONIC for durations,
// which a clock adjustment must not distort.
int64_t ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// Sorts its own copy, so the caller's samples keep their order. q runs from 0 to 1 and the index
// is cut down, not rounded: with 20 samples, 0.99 gives 18.81 and so index 18, the second largest.
// No samples give 0.
double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Check box numbers by channel, then row. A table is needed because the first channel breaks the
// run of consecutive numbers.
constexpr int kRowBox[8][3] = {{24, 33, 34}, {42, 43, 44}, {52, 53, 54}, {62, 63, 64},
                               {72, 73, 74}, {82, 83, 84}, {92, 93, 94}, {102, 103, 104}};

} // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, which is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    TForm1 form;
    if (form.Terminated()) {
        std::fprintf(stderr, "no port library: run with WINIO_BACKEND=sim\n");
        return 1;
    }
    form.FormCreate(&form);
    form.findChild<QRadioButton*>("RadioButton14")->setChecked(true);

    // Measure around the runner: one slot before it, one after.
    std::vector<double> blockedMs, delayMs;
    int64_t started = 0;
    // Qt calls directly connected slots in the order they were connected, so the signal is emptied
    // and rebuilt as start stamp, handler, end stamp.
    QObject::disconnect(form.Timer5, &platform::Timer::timer, nullptr, nullptr);
    QObject::connect(form.Timer5, &platform::Timer::timer, &form, [&] {
        const int64_t real = ns(CLOCK_REALTIME);
        // The remainder is the time since the second began: a clock ending in .003500000 gives 3.5
        // ms.
        delayMs.push_back(static_cast<double>(real % 1'000'000'000LL) / 1e6);
        started = ns(CLOCK_MONOTONIC);
    });
    platform::onTimer(form.Timer5, &form, &TForm1::Timer5Timer);
    QObject::connect(form.Timer5, &platform::Timer::timer, &form, [&] {
        blockedMs.push_back(static_cast<double>(ns(CLOCK_MONOTONIC) - started) / 1e6);
    });

    for (int rowsPerChannel : {0, 1, 2, 3}) {
        for (int c = 0; c < 8; ++c) {
            for (int r = 0; r < 3; ++r) {
                // Each channel takes six edits, a start and end pair per row: c = 7, r = 2 gives
                // Edit56 and Edit57.
                const int start = 10 + 6 * c + 2 * r; // the end edit follows it
                form.findChild<QCheckBox*>(QStringLiteral("CheckBox%1").arg(kRowBox[c][r]))
                    ->setChecked(r < rowsPerChannel);
                form.findChild<QLineEdit*>(QStringLiteral("Edit%1").arg(start))
                    ->setText(QStringLiteral("00:00:00"));
                form.findChild<QLineEdit*>(QStringLiteral("Edit%1").arg(start + 1))
                    ->setText(QStringLiteral("23:59:59.999"));
            }
        }
        blockedMs.clear();
        delayMs.clear();
        form.Button5Click(&form);
        QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
        app.exec();
        form.Button6Click(&form);
        // No checked rows still count as one write per channel, so the floor is 32 ms there and
        // the ratio below never divides by zero. Three rows make 24 writes and 96 ms.
        const int writes = 8 * std::max(rowsPerChannel, 1);
        std::printf("%d rows/channel, %2d writes/tick (floor %d ms): %zu ticks, blocked median "
                    "%.2f ms (%.3fx), "
                    "p99 %.2f ms, worst %.2f ms; tick after the second began: median %.2f ms, "
                    "worst %.2f ms\n",
                    rowsPerChannel, writes, writes * 4, blockedMs.size(), at(blockedMs, 0.5),
                    at(blockedMs, 0.5) / (writes * 4), at(blockedMs, 0.99), at(blockedMs, 1.0),
                    at(delayMs, 0.5), at(delayMs, 1.0));
    }
    return 0;
}
