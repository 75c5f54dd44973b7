// Light effects: start checks, steps and the timer's period.
#include "fixture.h"

#include "effects/patterns.h"

#include <optional>

namespace {

using Bytes = std::vector<unsigned>;

class LightEffects : public StartedWindow {
protected:
    // The base class comes first because radio() searches the form it creates. The two pattern
    // positions are globals that outlive the form; without setting them back, a test would start
    // where the previous one stopped. The trace is cleared last, so writes caused by the mode
    // click are not counted.
    void SetUp() override {
        StartedWindow::SetUp();
        radio("RadioButton4")->click();
        ChaserIndex = 0; // as at program start
        FlashIndex = 0;
        trace.reset();
    }
    void start(const char* delay) {
        get<QLineEdit>("Edit9")->setText(QString::fromUtf8(delay));
        get<QPushButton>("Button1")->click();
    }
    // Calls the timer's handler directly, so the tests need not wait for real time to pass.
    void steps(int n) {
        for (int i = 0; i < n; ++i) {
            form->Timer2Timer(form->Timer2);
        }
    }
};

// StepPattern returns the entry at index and then advances it. The chaser table has six entries,
// so eight steps wrap once and leave index at 8 - 6 = 2; the flash table has two, so a step from 1
// returns to 0.
TEST(Patterns, StepThroughTheTableAndWrap) {
    int32_t index = 0;
    Bytes chaser;
    for (int i = 0; i < 8; ++i) {
        chaser.push_back(static_cast<unsigned>(effects::StepPattern(ChaserPattern, index)));
    }
    EXPECT_EQ(chaser, (Bytes{0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0xE0, 0x70}));
    EXPECT_EQ(index, 2);
    index = 1;
    EXPECT_EQ(effects::StepPattern(FlashPattern, index), 0xAA);
    EXPECT_EQ(index, 0);
}

TEST_F(LightEffects, RunningLightAndFlashResumeWhereTheyLeftOff) {
    radio("RadioButton1")->click();
    start("200");
    EXPECT_TRUE(latched().empty()) << "start writes nothing";
    steps(3);
    // Three steps leave the chaser position at 3, which is why the first step after stop and start
    // gives 0x1C, the fourth entry.
    EXPECT_EQ(latched(), (Bytes{0xE0, 0x70, 0x38}));

    get<QPushButton>("Button4")->click();
    EXPECT_FALSE(form->Timer2->enabled());
    trace.reset();
    start("200");
    steps(1);
    EXPECT_EQ(latched(), Bytes{0x1C});

    trace.reset();
    radio("RadioButton2")->click(); // a change of pattern while running
    steps(3);
    radio("RadioButton1")->click();
    steps(4);
    // Each pattern keeps its own position. Flash runs 0, 1, 0 and stops at 1; the chaser goes on
    // from 4, wraps after 0x07 and stops at 2. The flash position 1 is what makes the last check
    // of this test expect 0xAA.
    EXPECT_EQ(latched(), (Bytes{0x55, 0xAA, 0x55, 0x0E, 0x07, 0xE0, 0x70}));

    // Another mode and back keeps both positions.
    radio("RadioButton3")->click();
    radio("RadioButton4")->click();
    radio("RadioButton2")->click();
    trace.reset();
    start("300");
    steps(1);
    EXPECT_EQ(latched(), Bytes{0xAA});
}

// A case sets message or error, never both; with neither, the start must succeed and interval is
// compared.
struct StartCase {
    const char* text;
    bool pattern;
    std::optional<const char*> message; // plain message box
    std::optional<const char*> error;   // exception box
    int interval;                       // Timer2's interval after start (0: not started)
};

TEST_F(LightEffects, StartChecksTheDelayAndThePattern) {
    // 199 and 200 sit on either side of the lower limit. 4294967496 is 2^32 + 200, so a conversion
    // that dropped the upper bits would wrongly accept it as 200. 0x12C is hexadecimal for 300,
    // and 2147483647 is the largest 32-bit signed value.
    const StartCase cases[] = {
        {"", true, "输入的时间数非法", {}, 0},
        {"-5", true, "输入的时间数非法", {}, 0},
        {"0", true, "输入的时间数非法", {}, 0},
        {"199", true, "输入的延时数必须大于等于200", {}, 0},
        {"200", false, "请选择彩灯控制方式", {}, 0},
        {"abc", true, {}, "'abc' is not a valid integer value.", 0},
        {"300 ", true, {}, "'300 ' is not a valid integer value.", 0},
        {"4294967496", true, {}, "'4294967496' is not a valid integer value.", 0},
        {"200", true, {}, {}, 200},
        {"0x12C", true, {}, {}, 300},
        {"2147483647", true, {}, {}, 2147483647},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(std::string("delay '") + c.text + "'");
        form->Timer2->setEnabled(false);
        // 20 lies below the accepted minimum, so no successful start can produce it; finding it
        // again proves that a refused start left the interval alone.
        form->Timer2->setInterval(20);
        // Qt ignores setChecked(false) on the checked button of an auto-exclusive group. Without
        // lifting that for a moment, the case with no pattern would keep the selection of the case
        // before it.
        get<QRadioButton>("RadioButton1")->setAutoExclusive(false);
        get<QRadioButton>("RadioButton1")->setChecked(c.pattern);
        get<QRadioButton>("RadioButton1")->setAutoExclusive(true);
        dialogs.boxes.clear();
        trace.reset();
        start(c.text);

        if (c.message || c.error) {
            ASSERT_EQ(dialogs.boxes.size(), 1u);
            const auto& box = dialogs.boxes[0];
            EXPECT_EQ(box.text.toStdString(), c.message ? *c.message : *c.error);
            EXPECT_EQ(box.caption, "Vantrelo");
            EXPECT_EQ(box.icon, c.message ? platform::BoxIcon::None : platform::BoxIcon::Error);
            EXPECT_FALSE(form->Timer2->enabled());
            EXPECT_EQ(form->Timer2->interval(), 20);
        } else {
            EXPECT_TRUE(dialogs.boxes.empty());
            EXPECT_TRUE(form->Timer2->enabled());
            EXPECT_EQ(form->Timer2->interval(), c.interval);
        }
        // Holds for refused and successful starts alike: the first byte goes out with the first
        // timer step.
        EXPECT_TRUE(trace.writes().empty());
    }
}

TEST_F(LightEffects, StartAgainRestartsThePeriodOnlyForAnotherDelay) {
    radio("RadioButton1")->click();
    start("200");
    // The counter shows restarts that enabled() cannot: the same delay adds none, 500 adds one,
    // and the refused text adds none.
    const unsigned started = form->Timer2->startCount();
    start("200");
    EXPECT_EQ(form->Timer2->startCount(), started);
    start("500");
    EXPECT_EQ(form->Timer2->startCount(), started + 1);
    EXPECT_EQ(form->Timer2->interval(), 500);
    // A bad text while running leaves the effect running as it was.
    start("abc");
    EXPECT_TRUE(form->Timer2->enabled());
    EXPECT_EQ(form->Timer2->startCount(), started + 1);
}

TEST_F(LightEffects, StopLeavesTheLastStepAndManualModeWritesZero) {
    radio("RadioButton2")->click();
    start("250");
    steps(1);
    get<QPushButton>("Button4")->click();
    // The flash position starts at 0, so the single step latched 0x55; reading it back after the
    // stop shows that stopping does not clear the relays.
    EXPECT_EQ(port::ReadRelayByte(), 0x55);
    trace.reset();
    // The trace was just cleared, so the 0x00 expected below can come only from this change of
    // mode, made with the timer already stopped.
    radio("RadioButton3")->click();
    EXPECT_FALSE(form->Timer2->enabled());
    EXPECT_EQ(latched(), Bytes{0x00});
}

} // namespace
