// The built program in a real window, driven as a user would.
#include "controls.h"
#include "desktop.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::latchSequence;
using namespace e2e;

const std::string kTitle = "Vantrelo  Ver:1.1";

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display.ok()) << "Xvfb did not start"; }

    std::string start(e2e::Program& program) {
        const std::string window = program.waitWindow(kTitle, 20s);
        EXPECT_FALSE(window.empty()) << "no window " << kTitle;
        std::this_thread::sleep_for(300ms); // let it map and paint
        return window;
    }
    void exitThroughMenu(e2e::Program& program, const std::string& window) {
        program.clickMenuBar(window, 18, 10); // "系统"
        program.key(window, "Down Return");   // "退出"
        auto status = program.waitExit(10s);
        if (!status) {
            program.clickMenuBar(window, 18, 10);
            program.key(window, "Return");
            status = program.waitExit(10s);
        }
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_EQ(*status, 0);
    }
    std::vector<unsigned> waitBytes(e2e::Program& program, size_t count,
                                    std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<unsigned> bytes;
        do {
            bytes = program.trace().dataBytes(0x378);
            if (bytes.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return bytes;
    }

    e2e::Display display;
};

TEST_F(RealWindow, StartsWithOneLatchOfZeroAndExitsWithoutWriting) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    const e2e::Geometry g = program.geometry(window);
    EXPECT_EQ(g.width, 896);
    EXPECT_EQ(program.trace().writes(), latchSequence(0x378, 0x00));

    if (const char* shot = std::getenv("VANTRELO_SCREENSHOT")) {
        display.screenshot(shot);
    }
    program.trace().reset();
    exitThroughMenu(program, window);
    EXPECT_TRUE(program.trace().writes().empty()) << "nothing is written at exit";
}

TEST_F(RealWindow, WithoutTheDriverShowsTheErrorAndEndsWithFailure) {
    e2e::Program program(display, VANTRELO_BIN, {"WINIO_BACKEND=nonexistent"});
    const std::string box = program.waitWindow("错误信息", 20s);
    ASSERT_FALSE(box.empty()) << "no error box";
    program.key(box, "Return");
    const auto status = program.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(program.trace().writes().empty());
}

TEST_F(RealWindow, ManualBoxAndAllOnAllOffLatchTheirBytes) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.trace().reset();

    program.click(window, kManualChannel1.x, kManualChannel1.y);
    EXPECT_EQ(waitBytes(program, 1, 5s), std::vector<unsigned>{0x01});
    program.trace().reset();
    program.click(window, kAllOn.x, kAllOn.y);
    EXPECT_EQ(waitBytes(program, 8, 5s),
              (std::vector<unsigned>{0x81, 0xC1, 0xE1, 0xF1, 0xF9, 0xFD, 0xFF, 0xFF}));
    program.trace().reset();
    program.click(window, kAllOff.x, kAllOff.y);
    EXPECT_EQ(waitBytes(program, 9, 5s),
              (std::vector<unsigned>{0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00, 0x00}));
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, RunningLightStepsOneDelayApart) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.click(window, kEffectsMode.x, kEffectsMode.y);
    program.click(window, kRunningLight.x, kRunningLight.y);
    program.click(window, kDelay.x, kDelay.y);
    program.key(window, "ctrl+a");
    program.type(window, "200");
    program.trace().reset();

    const uint64_t clicked = e2e::monotonicNs();
    program.click(window, kStart.x, kStart.y);
    std::this_thread::sleep_for(1300ms);
    program.click(window, kStop.x, kStop.y);

    std::vector<testsupport::PortWrite> steps;
    for (const auto& w : program.trace().writes()) {
        if (w.port == 0x378) {
            steps.push_back(w);
        }
    }
    ASSERT_GE(steps.size(), 4u);
    const unsigned pattern[] = {0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].value, pattern[i % 6]) << "step " << i;
    }
    // The first step one delay after start (the click's own latency is
    // included), then one delay apart.
    const double firstMs = static_cast<double>(steps[0].ns - clicked) / 1e6;
    EXPECT_GE(firstMs, 190.0);
    EXPECT_LE(firstMs, 600.0);
    for (size_t i = 1; i < steps.size(); ++i) {
        const double gapMs = static_cast<double>(steps[i].ns - steps[i - 1].ns) / 1e6;
        EXPECT_GE(gapMs, 190.0) << "step " << i;
        EXPECT_LE(gapMs, 260.0) << "step " << i;
    }

    // Stopped: no more steps.
    const size_t stopped = program.trace().dataBytes(0x378).size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(program.trace().dataBytes(0x378).size(), stopped);

    // "199" is refused with the message box.
    program.click(window, kDelay.x, kDelay.y);
    program.key(window, "ctrl+a");
    program.type(window, "199");
    program.click(window, kStart.x, kStart.y);
    const std::string box = program.waitWindow("Vantrelo", 10s);
    ASSERT_FALSE(box.empty()) << "no message box";
    program.key(box, "Return");
    exitThroughMenu(program, window);
}

// Wall-clock nanoseconds of a trace time (the trace keeps monotonic ones).
struct ClockPair {
    int64_t realNs, monoNs;
    static ClockPair now() {
        timespec r{}, m{};
        clock_gettime(CLOCK_REALTIME, &r);
        clock_gettime(CLOCK_MONOTONIC, &m);
        return {r.tv_sec * 1'000'000'000LL + r.tv_nsec, m.tv_sec * 1'000'000'000LL + m.tv_nsec};
    }
    int64_t toReal(uint64_t monoNs) const {
        return static_cast<int64_t>(monoNs) - this->monoNs + realNs;
    }
};

TEST_F(RealWindow, TimePointRowsSwitchTheirChannelsAtTheirSecond) {
    // The C locale's clock writes 24 hours with a leading zero.
    e2e::Program program(display, VANTRELO_BIN, {"LC_ALL=C.UTF-8"});
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.trace().reset();
    program.click(window, kTimePointMode.x, kTimePointMode.y);
    ASSERT_EQ(waitBytes(program, 1, 5s), std::vector<unsigned>{0x00});

    const time_t target = time(nullptr) + 8;
    tm local{};
    localtime_r(&target, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    program.trace().reset();
    for (const auto& [edit, on] : {std::pair{kTimeEditChannel1, kOnBoxChannel1},
                                   std::pair{kTimeEditChannel8, kOnBoxChannel8}}) {
        program.click(window, edit.x, edit.y);
        program.key(window, "ctrl+a");
        program.type(window, text);
        program.click(window, on.x, on.y);
    }
    ASSERT_LT(time(nullptr), target) << "armed too late to see the second";
    // Armed: both channels off now; at the time both on, channel 8's row first.
    ASSERT_EQ(waitBytes(program, 4, 15s), (std::vector<unsigned>{0x00, 0x00, 0x80, 0x81}));

    const ClockPair clocks = ClockPair::now();
    std::vector<testsupport::PortWrite> data;
    for (const auto& w : program.trace().writes()) {
        if (w.port == 0x378) {
            data.push_back(w);
        }
    }
    for (size_t i = 2; i < data.size(); ++i) {
        const double afterSecondMs =
            static_cast<double>(clocks.toReal(data[i].ns) - target * 1'000'000'000LL) / 1e6;
        EXPECT_GE(afterSecondMs, 0.0) << "switched before its second";
        EXPECT_LT(afterSecondMs, 1000.0) << "switched outside its second";
    }
    exitThroughMenu(program, window);
}

std::string clockText(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

TEST_F(RealWindow, WeeklyPeriodSwitchesItsChannelOnAndOffAtItsSeconds) {
    e2e::Program program(display, VANTRELO_BIN, {"LC_ALL=C.UTF-8"});
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.trace().reset();
    program.click(window, kWeeklyMode.x, kWeeklyMode.y);
    ASSERT_EQ(waitBytes(program, 1, 5s), std::vector<unsigned>{0x00});

    const time_t from = time(nullptr) + 7;
    const time_t to = from + 2;
    program.click(window, kRow1BoxChannel8.x, kRow1BoxChannel8.y);
    program.click(window, kRow1StartChannel8.x, kRow1StartChannel8.y);
    program.type(window, clockText(from));
    program.click(window, kRow1EndChannel8.x, kRow1EndChannel8.y);
    program.type(window, clockText(to));
    program.click(window, kArm.x, kArm.y);
    ASSERT_LT(time(nullptr), from) << "armed too late to see the start";

    // Every tick writes each channel; wait for channel 8 on, then off again.
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    std::optional<testsupport::PortWrite> on, off;
    while (!off && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        on.reset();
        for (const auto& w : program.trace().writes()) {
            if (w.port != 0x378) {
                continue;
            }
            if (!on && (w.value & 0x80) != 0) {
                on = w;
            } else if (on && (w.value & 0x80) == 0) {
                off = w;
                break;
            }
        }
    }
    ASSERT_TRUE(on.has_value()) << "channel 8 never switched on";
    ASSERT_TRUE(off.has_value()) << "channel 8 never switched off";
    EXPECT_EQ(on->value, 0x80u) << "only channel 8";
    const ClockPair clocks = ClockPair::now();
    const double onMs = static_cast<double>(clocks.toReal(on->ns) - from * 1'000'000'000LL) / 1e6;
    const double offMs = static_cast<double>(clocks.toReal(off->ns) - to * 1'000'000'000LL) / 1e6;
    EXPECT_GE(onMs, 0.0);
    EXPECT_LT(onMs, 1000.0) << "on within its first second";
    // The end is inclusive to the millisecond: the tick just after it ends the period.
    EXPECT_GE(offMs, 0.0);
    EXPECT_LT(offMs, 1000.0) << "off within the second after the period";
    exitThroughMenu(program, window);
}

} // namespace
