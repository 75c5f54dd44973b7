// The light-effect step period as latched on the virtual relay box, against
// the delay typed: mean and worst deviation over a minute for each delay.
// Runs its own Xvfb:   build/bin/bench_effects [seconds]
#include "e2e/desktop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

// Runs the program on a private X display once per delay, sets up the running light by mouse and
// keyboard, and lets it step for the given time. The stamps of its writes to port 0x378 are then
// read from the trace and turned into periods, which are compared with the delay. A fresh program
// for each delay means that no setting carries over.
int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    e2e::Display display;
    if (!display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    for (int delay : {200, 1000}) {
        e2e::Program program(display, VANTRELO_BIN);
        const std::string window = program.waitMainWindow("Vantrelo  Ver:1.1", 30s);
        if (window.empty()) {
            std::fprintf(stderr, "no window\n");
            return 1;
        }
        program.click(window, "RadioButton4"); // light effects
        program.click(window, "RadioButton1"); // running light
        program.click(window, "Edit9");
        program.key(window, "ctrl+a");
        program.type(window, std::to_string(delay));
        // Comes after the controls are set and right before the start click, so that only the
        // effect's own writes count as steps.
        program.trace().reset();
        program.click(window, "Button1");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        program.click(window, "Button4");

        std::vector<uint64_t> times;
        for (const auto& w : program.trace().writes()) {
            if (w.port == 0x378) {
                times.push_back(w.ns);
            }
        }
        double sum = 0, worst = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const double period = static_cast<double>(times[i] - times[i - 1]) / 1e6;
            sum += period - delay;
            worst = std::max(worst, std::abs(period - delay));
        }
        // Five stamps make four periods; with one stamp or none the divisor 1 avoids a division by
        // zero.
        const size_t n = times.size() > 1 ? times.size() - 1 : 1;
        std::printf("delay %4d ms: %zu steps, mean deviation %+.2f ms, worst %.2f ms\n", delay,
                    times.size(), sum / static_cast<double>(n), worst);
    }
    return 0;
}
