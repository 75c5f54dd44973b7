// The built program in a real window, driven as a user would. Controls are
// found through the form file; bytes and their times come from the trace.
#include "desktop.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::latchSequence;
using testsupport::PortWrite;

const std::string kTitle = "Vantrelo  Ver:1.1";
// Lamp colours are compared for exact equality in waitPixel, with no tolerance, so a lamp drawn in
// another shade of red or green fails the test.
const e2e::Rgb kLampOn{255, 0, 0};
const e2e::Rgb kLampOff{0, 128, 0};

// GoogleTest builds a new fixture for each test, so each one gets an X server of its own. The
// Program in a test body holds a reference to display and is destroyed before it, when the body
// ends.
class RealWindow : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no program is started without a
    // screen.
    void SetUp() override { ASSERT_TRUE(display.ok()) << "Xvfb did not start"; }

    // Only EXPECT is possible here, because a fatal assertion cannot stand in a function that
    // returns a value. The caller must therefore check for an empty id itself before using the
    // window.
    std::string start(e2e::Program& program) {
        const std::string window = program.waitMainWindow(kTitle, 30s);
        EXPECT_FALSE(window.empty()) << "no window " << kTitle;
        return window;
    }
    // The ASSERTs end only this helper, not the test that called it. The program must end by
    // itself within ten seconds and with status 0.
    void exitThroughMenu(e2e::Program& program, const std::string& window) {
        ASSERT_FALSE(program.openMenuBar(window, 18, 10).empty()) << "系统 did not open";
        // No window is named, so the keys go to whatever holds the keyboard, which is the popup
        // that openMenuBar has just waited for.
        program.key("Down Return"); // "退出"
        const auto status = program.waitExit(10s);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_EQ(*status, 0);
    }
    // Waits until at least count bytes are latched on the base; returns them.
    std::vector<unsigned> waitLatched(e2e::Program& program, size_t count,
                                      std::chrono::milliseconds timeout, unsigned base = 0x378) {
        // Filled afresh by each poll and returned even after a timeout, so the caller's comparison
        // prints what did arrive. It may hold more than count bytes, and it covers everything
        // since the trace was last reset.
        std::vector<unsigned> bytes;
        e2e::waitFor(
            [&] {
                bytes = program.trace().latched(base);
                return bytes.size() >= count;
            },
            timeout);
        return bytes;
    }
    // Polls because the lamp is repainted some time after the byte is latched. The test point is
    // the centre of the control's rectangle in the form.
    bool waitPixel(e2e::Program& program, const std::string& window, const std::string& control,
                   const e2e::Rgb& colour) {
        const e2e::Rect r = e2e::Form::main().control(control);
        return e2e::waitFor(
            [&] { return program.pixel(window, r.centreX(), r.centreY()) == colour; }, 5s);
    }

    e2e::Display display;
};

// Wall-clock nanoseconds of a trace time (the trace keeps monotonic ones).
struct ClockPair {
    // The same instant read from both clocks, which gives the offset between them. The two reads
    // follow each other directly to keep that offset close.
    int64_t realNs, monoNs;
    static ClockPair now() {
        timespec r{}, m{};
        clock_gettime(CLOCK_REALTIME, &r);
        clock_gettime(CLOCK_MONOTONIC, &m);
        return {r.tv_sec * 1'000'000'000LL + r.tv_nsec, m.tv_sec * 1'000'000'000LL + m.tv_nsec};
    }
    int64_t toReal(uint64_t monoNs) const {
        // The cast to signed comes first because trace times usually lie before the pair was
        // taken. With monoNs 400 and realNs 1000 in the pair, a trace time of 350 gives 350 - 400
        // + 1000 = 950. The parameter hides the member, hence this->.
        return static_cast<int64_t>(monoNs) - this->monoNs + realNs;
    }
    // Milliseconds from the start of the wall-clock second to a trace time.
    double msAfter(time_t second, uint64_t monoNs) const {
        // Negative when the trace time lies before the second, which the tests use to catch an
        // early switch. The subtraction is done in integers, since nanoseconds since 1970 are too
        // large for a double to hold exactly.
        return static_cast<double>(toReal(monoNs) - second * 1'000'000'000LL) / 1e6;
    }
};

// Local time as HH:MM:SS, the form in which the tests type times into the edit fields.
std::string clockText(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

TEST_F(RealWindow, StartsWithOneLatchOfZeroAndExitsWithoutWriting) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    // The whole list of port writes is compared, not just the latched bytes, so one stray write at
    // the start fails the test.
    EXPECT_EQ(program.trace().writes(), latchSequence(0x378, 0x00));
    EXPECT_EQ(program.shownTitle(window), kTitle) << "nothing appended to the title";

    if (const char* shot = std::getenv("VANTRELO_SCREENSHOT")) {
        display.screenshot(shot);
    }
    // Drops the writes of the start, so that the check after the exit sees only what came later.
    program.trace().reset();
    // 说明 → 关于: from 系统 four menus to the right.
    ASSERT_FALSE(program.openMenuBar(window, 18, 10).empty()) << "系统 did not open";
    program.key("Right Right Right Right Return");
    const std::string about = program.waitWindow("关于", 10s);
    ASSERT_FALSE(about.empty()) << "no About window";
    EXPECT_EQ(program.shownTitle(about), "关于");

    // Nothing here closes the About window, so the main window must still take the menu click
    // beside it.
    exitThroughMenu(program, window);
    EXPECT_TRUE(program.trace().writes().empty()) << "nothing is written at exit";
}

// The main window is not waited for: with a backend that does not exist, the error box is the
// window to expect. Closing it must end the program with a non-zero status and leave the port
// unwritten.
TEST_F(RealWindow, WithoutTheDriverShowsTheErrorAndEndsWithFailure) {
    e2e::Program program(display, VANTRELO_BIN, {"WINIO_BACKEND=nonexistent"});
    const std::string box = program.waitWindow("错误信息", 20s);
    ASSERT_FALSE(box.empty()) << "no error box";
    EXPECT_EQ(program.shownTitle(box), "错误信息");
    program.key(box, "Return");
    const auto status = program.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(program.trace().writes().empty());
}

TEST_F(RealWindow, ManualBoxAndAllOnAllOffLatchTheirBytesAndTheLampsFollow) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    // Lamp numbers run against the channels: Shape8 belongs to channel 1, Shape7 to channel 2 and
    // Shape1 to channel 8.
    EXPECT_TRUE(waitPixel(program, window, "Shape8", kLampOff)) << "channel 1's lamp";
    program.trace().reset();

    program.click(window, "CheckBox32"); // channel 1
    EXPECT_EQ(waitLatched(program, 1, 5s), std::vector<unsigned>{0x01});
    EXPECT_TRUE(waitPixel(program, window, "Shape8", kLampOn)) << "channel 1's lamp";
    EXPECT_TRUE(waitPixel(program, window, "Shape7", kLampOff)) << "channel 2's lamp";
    program.trace().reset();
    program.click(window, "Button2"); // 全开
    // Channel 1 is already on, and the channels are added from 8 down to 1, one latch each: 0x01 |
    // 0x80 = 0x81, then | 0x40 = 0xC1, and so on. Channel 1 comes last and changes nothing, so
    // 0xFF appears twice.
    EXPECT_EQ(waitLatched(program, 8, 5s),
              (std::vector<unsigned>{0x81, 0xC1, 0xE1, 0xF1, 0xF9, 0xFD, 0xFF, 0xFF}));
    EXPECT_TRUE(waitPixel(program, window, "Shape1", kLampOn)) << "channel 8's lamp";
    program.trace().reset();
    program.click(window, "Button3"); // 全关
    // The bits are cleared from channel 8 down, 0xFF to 0x7F to 0x3F, until the eighth latch is
    // 0x00. A ninth latch repeats 0x00, so waiting for eight would return too early.
    EXPECT_EQ(waitLatched(program, 9, 5s),
              (std::vector<unsigned>{0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(waitPixel(program, window, "Shape8", kLampOff)) << "channel 1's lamp";
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, TheClockChangesEverySecond) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    const e2e::Rect label = e2e::Form::main().control("Label28");
    std::string previous = program.pixels(window, label);
    for (int i = 0; i < 4; ++i) {
        // Look 300 ms into each new second.
        const ClockPair now = ClockPair::now();
        // The start of the next wall-clock second. From 12.7 s this is 13 s, so the sleep lasts
        // 0.3 s plus the 300 ms that leave the label time to redraw. Successive looks are then
        // about one second apart and never close to a change of second.
        const int64_t next = (now.realNs / 1'000'000'000LL + 1) * 1'000'000'000LL;
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - now.realNs) + 300ms);
        const std::string shown = program.pixels(window, label);
        ASSERT_FALSE(shown.empty());
        EXPECT_NE(shown, previous) << "the clock did not change in second " << i;
        previous = shown;
    }
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, ThePortChosenInTheSelectorTakesTheNextLatch) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    const std::string list = program.openPopup(window, "ComboBox1");
    ASSERT_FALSE(list.empty()) << "the port list did not open";
    // The click below goes to the popup's own window. A sixth of its height is the middle of the
    // first of three equal rows: in a list 60 pixels high, y = 10 lies in the row from 0 to 20.
    const e2e::Geometry g = program.geometry(list);
    // Three entries, 0x278 first.
    e2e::capture("DISPLAY=" + display.name() + " xdotool mousemove --window " + list + " " +
                 std::to_string(g.width / 2) + " " + std::to_string(g.height / 6) + " click 1");
    program.trace().reset();
    program.click(window, "CheckBox32");
    EXPECT_EQ(waitLatched(program, 1, 5s, 0x278), std::vector<unsigned>{0x01});
    // Nothing may reach the former port either, so the choice must move the output, not copy it to
    // a second port.
    EXPECT_TRUE(program.trace().latched(0x378).empty());
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, RunningLightStepsOneDelayApart) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.click(window, "RadioButton4"); // light effects
    program.click(window, "RadioButton1"); // running light
    program.click(window, "Edit9");
    // Selects the old delay so that the typed one replaces it rather than being added to it.
    program.key(window, "ctrl+a");
    program.type(window, "200");
    program.trace().reset();
    program.click(window, "Button1"); // 开始
    // Twelve steps are two full rounds of the six patterns, so the wrap from 0x07 back to 0xE0 is
    // seen as well.
    ASSERT_GE(waitLatched(program, 12, 10s).size(), 12u);
    program.click(window, "Button4"); // 停止

    // Stopped once no step comes for three delays.
    size_t count = 0;
    // Restarted whenever the count changes. Steps can still arrive after the stop click, so the
    // list is read only after 600 ms of silence, three delays of 200 ms.
    auto lastStep = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::waitFor(
        [&] {
            const size_t n = program.trace().latched(0x378).size();
            if (n != count) {
                count = n;
                lastStep = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastStep > 600ms;
        },
        10s))
        << "the steps did not stop";

    const std::vector<PortWrite> steps = program.trace().latches(0x378);
    // Three neighbouring channels are lit and move down by one at each step: 0xE0 is channels 8 to
    // 6, 0x70 is 7 to 5, and 0x07 is 3 to 1. Step 6 starts again at 0xE0.
    const unsigned pattern[] = {0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].value, pattern[i % 6]) << "step " << i;
    }
    // The timer keeps its schedule: a late step is followed by a shorter
    // gap, so the mean holds and no step drifts from its place.
    const double n = static_cast<double>(steps.size() - 1);
    // Thirteen steps have twelve gaps, so 2400 ms from first to last gives a mean of 200. The
    // earlier check for twelve steps keeps n from being zero.
    const double meanMs = static_cast<double>(steps.back().ns - steps.front().ns) / 1e6 / n;
    EXPECT_GE(meanMs, 195.0);
    EXPECT_LE(meanMs, 215.0);
    for (size_t i = 1; i < steps.size(); ++i) {
        // Measured from the first step, not the one before, so small delays that add up are
        // noticed. Step 5 belongs at 1000 ms and may lie between 850 and 1150.
        const double placeMs = static_cast<double>(steps[i].ns - steps.front().ns) / 1e6;
        EXPECT_LE(std::abs(placeMs - 200.0 * static_cast<double>(i)), 150.0) << "step " << i;
        EXPECT_LE(static_cast<double>(steps[i].ns - steps[i - 1].ns) / 1e6, 500.0) << "step " << i;
    }

    // "199" is refused with the message box.
    program.click(window, "Edit9");
    program.key(window, "ctrl+a");
    // One below the 200 that was accepted above, so the two values mark the boundary from both
    // sides.
    program.type(window, "199");
    program.click(window, "Button1");
    const std::string box = program.waitWindow("Vantrelo", 10s);
    ASSERT_FALSE(box.empty()) << "no message box";
    EXPECT_EQ(program.shownTitle(box), "Vantrelo");
    program.key(box, "Return");
    // With 0ms each call asks only whether the box is there now. Titles must match exactly, so the
    // main window's longer title is not taken for the box, which has to be gone before the menu is
    // used.
    ASSERT_TRUE(e2e::waitFor([&] { return program.waitWindow("Vantrelo", 0ms).empty(); }, 10s));
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, TimePointRowsSwitchTheirChannelsAtTheirSecond) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.trace().reset();
    program.click(window, "RadioButton5"); // the time-point mode
    ASSERT_EQ(waitLatched(program, 1, 5s), std::vector<unsigned>{0x00});

    // Eight seconds leave time to fill in both rows. The value is fixed once, so both rows name
    // the same second however long the typing takes.
    const time_t target = time(nullptr) + 8;
    program.trace().reset();
    // "开" in channel 1's row, then in channel 8's, both for the same second.
    for (const auto& [edit, on] : {std::pair{"Edit8", "CheckBox16"}, {"Edit1", "CheckBox9"}}) {
        program.click(window, edit);
        program.key(window, "ctrl+a");
        program.type(window, clockText(target));
        program.click(window, on);
    }
    // Ticking each row latches the current state once, still 0x00 because the time has not come.
    ASSERT_EQ(waitLatched(program, 2, 5s), (std::vector<unsigned>{0x00, 0x00}));
    ASSERT_LT(time(nullptr), target) << "armed too late to see the second";
    // At the time both go on, channel 8's row first.
    ASSERT_EQ(waitLatched(program, 4, 15s), (std::vector<unsigned>{0x00, 0x00, 0x80, 0x81}));

    // Taken after the switches, which is enough: the offset between the clocks turns the earlier
    // trace times into wall-clock times.
    const ClockPair clocks = ClockPair::now();
    const std::vector<PortWrite> latches = program.trace().latches(0x378);
    // The first two latches are the zeros from arming the rows, so the switches start at index 2.
    for (size_t i = 2; i < latches.size(); ++i) {
        const double ms = clocks.msAfter(target, latches[i].ns);
        EXPECT_GE(ms, 0.0) << "switched before its second";
        EXPECT_LT(ms, 1000.0) << "switched outside its second";
    }
    exitThroughMenu(program, window);
}

TEST_F(RealWindow, WeeklyPeriodSwitchesItsChannelOnAndOffAtItsSeconds) {
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = start(program);
    ASSERT_FALSE(window.empty());
    program.trace().reset();
    program.click(window, "RadioButton14"); // the weekly mode
    ASSERT_EQ(waitLatched(program, 1, 5s), std::vector<unsigned>{0x00});

    // Channel 8's tab is the one shown: its first period, two seconds long.
    const time_t from = time(nullptr) + 7;
    // The period is short enough for the test to see both ends: with a start at 12:00:07, it ends
    // at 12:00:09.
    const time_t to = from + 2;
    program.click(window, "CheckBox102");
    program.click(window, "Edit52");
    program.type(window, clockText(from));
    program.click(window, "Edit53");
    program.type(window, clockText(to));
    program.click(window, "Button5"); // 设定
    ASSERT_TRUE(e2e::waitFor([&] { return !program.trace().latched(0x378).empty(); }, 5s))
        << "not armed";
    ASSERT_LT(time(nullptr), from) << "armed too late to see the start";

    // Every tick writes each channel; wait for channel 8 on, then off again.
    std::optional<PortWrite> on, off;
    e2e::waitFor(
        [&] {
            // Each poll reads the whole trace again from its beginning, so a start found by the
            // previous poll must be forgotten. For 0x00, 0x80, 0x80, 0x00 the second latch becomes
            // on and the fourth off; the leading zero is skipped because on is still empty.
            on.reset();
            for (const PortWrite& w : program.trace().latches(0x378)) {
                if (!on && (w.value & 0x80) != 0) {
                    on = w;
                } else if (on && (w.value & 0x80) == 0) {
                    off = w;
                    return true;
                }
            }
            return false;
        },
        25s);
    ASSERT_TRUE(on.has_value()) << "channel 8 never switched on";
    ASSERT_TRUE(off.has_value()) << "channel 8 never switched off";
    // The search looks only at bit 0x80; this also rules out that another channel was on in the
    // same byte.
    EXPECT_EQ(on->value, 0x80u) << "only channel 8";
    const ClockPair clocks = ClockPair::now();
    EXPECT_GE(clocks.msAfter(from, on->ns), 0.0);
    EXPECT_LT(clocks.msAfter(from, on->ns), 1000.0) << "on within its first second";
    // The end counts to the millisecond: the tick just after it ends the period.
    EXPECT_GE(clocks.msAfter(to, off->ns), 0.0);
    EXPECT_LT(clocks.msAfter(to, off->ns), 1000.0) << "off within the second after the period";
    exitThroughMenu(program, window);
}

} // namespace
