// The choice of control mode: one table of what each mode leaves behind.
#include "fixture.h"

namespace {

using Bytes = std::vector<unsigned>;

// The four modes count from 0 in this order, because their values index kRadio, kEntry, kModeName
// and kColumns, and the tests loop from Manual to Weekly. A mode added or moved here needs the
// same change in the four tables.
enum Mode { Manual, Effects, TimePoint, Weekly };
const char* const kRadio[] = {"RadioButton3", "RadioButton4", "RadioButton5", "RadioButton14"};
const char* const kEntry[] = {"N4", "N5", "N6", "N20"};
const char* const kModeName[] = {"manual", "light effects", "time point", "weekly period"};

// A row of kColumns fills these nine flags by position. As they share one type, a field inserted
// in the middle shifts the rest of a row without any compile error.
struct Column {
    bool timer2, timer3, timer5;
    bool manualGroup; // GroupBox3 and N7
    bool allOnOff;    // Button2, Button3 and N16
    bool timePointGroup, effectsGroup, pages, button5;
};

const Column kColumns[] = {
    /* manual */ {false, false, false, true, true, false, false, false, false},
    /* effects */ {false, false, false, false, false, false, true, false, false},
    /* time point */ {false, true, false, false, false, true, false, false, false},
    /* weekly */ {false, false, false, false, true, false, false, true, true},
};

class ModeSelection : public StartedWindow {
protected:
    // Two routes lead to one mode, the menu entry and the radio button. Callers pass fromMenu to
    // show that both have the same effect.
    void choose(Mode mode, bool fromMenu) {
        if (fromMenu) {
            action(kEntry[mode])->trigger();
        } else {
            radio(kRadio[mode])->click();
        }
    }
    // Compares the window with the row for mode. Exactly one menu entry and one radio button may
    // be checked, and Button6 must be disabled whatever the mode.
    void expectColumn(Mode mode) {
        const Column& c = kColumns[mode];
        for (int m = Manual; m <= Weekly; ++m) {
            EXPECT_EQ(action(kEntry[m])->isChecked(), m == mode) << kEntry[m];
            EXPECT_EQ(radio(kRadio[m])->isChecked(), m == mode) << kRadio[m];
        }
        EXPECT_EQ(form->Timer2->enabled(), c.timer2);
        EXPECT_EQ(form->Timer3->enabled(), c.timer3);
        EXPECT_EQ(form->Timer5->enabled(), c.timer5);
        EXPECT_EQ(get<QGroupBox>("GroupBox3")->isEnabled(), c.manualGroup);
        EXPECT_EQ(get<QMenu>("N7")->menuAction()->isEnabled(), c.manualGroup);
        EXPECT_EQ(get<QPushButton>("Button2")->isEnabled(), c.allOnOff);
        EXPECT_EQ(get<QPushButton>("Button3")->isEnabled(), c.allOnOff);
        EXPECT_EQ(get<QMenu>("N16")->menuAction()->isEnabled(), c.allOnOff);
        EXPECT_EQ(get<QGroupBox>("GroupBox2")->isEnabled(), c.timePointGroup);
        EXPECT_EQ(get<QGroupBox>("GroupBox4")->isEnabled(), c.effectsGroup);
        EXPECT_EQ(get<QTabWidget>("PageControl1")->isEnabled(), c.pages);
        EXPECT_EQ(get<QPushButton>("Button5")->isEnabled(), c.button5);
        EXPECT_FALSE(get<QPushButton>("Button6")->isEnabled());
        // isEnabled() in Qt is false as soon as a parent is disabled, so these checks also prove
        // that nothing around the boxes blocks them.
        if (mode == Weekly) {
            for (int g = 6; g <= 13; ++g) {
                EXPECT_TRUE(get<QGroupBox>(("GroupBox" + std::to_string(g)).c_str())->isEnabled());
            }
            EXPECT_TRUE(get<QWidget>("TabSheet1")->isEnabled());
        }
    }
};

TEST_F(ModeSelection, EachModeSetsItsColumnFromEveryOtherModeAndWritesZeroLast) {
    for (bool fromMenu : {false, true}) {
        for (int to = Manual; to <= Weekly; ++to) {
            for (int from = Manual; from <= Weekly; ++from) {
                if (from == to) {
                    continue;
                }
                SCOPED_TRACE(std::string(kModeName[from]) + " -> " + kModeName[to] +
                             (fromMenu ? " (menu)" : " (radio)"));
                // The starting mode is set by radio button in both rounds; fromMenu applies to the
                // switch under test.
                choose(static_cast<Mode>(from), false);
                // Timer2 has to be running here. Otherwise the expectation that leaving Effects
                // turns it off would hold without any work done.
                if (from == Effects) {
                    get<QRadioButton>("RadioButton1")->setChecked(true);
                    get<QPushButton>("Button1")->click(); // the effect runs
                    ASSERT_TRUE(form->Timer2->enabled());
                }
                latch(0x3C);
                choose(static_cast<Mode>(to), fromMenu);
                expectColumn(static_cast<Mode>(to));
                const Bytes bytes = latched();
                // back() on an empty vector is undefined, so an empty result has to end the test
                // here.
                ASSERT_FALSE(bytes.empty());
                EXPECT_EQ(bytes.back(), 0x00u);
                EXPECT_EQ(bytes.size(), 1u); // no manual box is checked here
            }
        }
    }
    EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(ModeSelection, RightAfterStartUpManualDoesNothing) {
    // Manual is already current after start-up, yet Timer3 and PageControl1 are still on, unlike
    // its row in kColumns. That is why expectColumn(Manual) would fail here.
    action("N4")->trigger();
    radio("RadioButton3")->click();
    EXPECT_TRUE(trace.writes().empty());
    EXPECT_TRUE(form->Timer3->enabled());
    EXPECT_TRUE(get<QTabWidget>("PageControl1")->isEnabled());
}

TEST_F(ModeSelection, ChoosingTheCurrentModeAgainDoesNothing) {
    // Starts at Effects: Manual is current at first, and choosing it then would leave the start-up
    // state, not its column.
    for (int mode = Effects; mode <= Weekly; ++mode) {
        SCOPED_TRACE(kModeName[mode]);
        choose(static_cast<Mode>(mode), false);
        trace.reset();
        choose(static_cast<Mode>(mode), false);
        choose(static_cast<Mode>(mode), true);
        EXPECT_TRUE(trace.writes().empty());
        expectColumn(static_cast<Mode>(mode));
    }
}

TEST_F(ModeSelection, LightEffectsUncheckTheBoxesOnTheWay) {
    manualBox(1)->setChecked(true);
    manualBox(8)->setChecked(true);
    latch(0x81);
    choose(Effects, false);
    // Unchecking box 8 takes 0x81 to 0x01, unchecking box 1 gives 0x00, and the mode change itself
    // writes the last 0x00.
    EXPECT_EQ(latched(), (Bytes{0x01, 0x00, 0x00}));
    for (int channel = 1; channel <= 8; ++channel) {
        EXPECT_FALSE(manualBox(channel)->isChecked());
    }
}

TEST_F(ModeSelection, OtherModesLeaveTheBoxesAsTheyAre) {
    manualBox(3)->setChecked(true);
    latch(0x04);
    choose(TimePoint, true);
    // The relays go to zero while box 3 stays checked, so a checked box does not prove that its
    // relay is on.
    EXPECT_EQ(latched(), Bytes{0x00});
    EXPECT_TRUE(manualBox(3)->isChecked());
    choose(Weekly, false);
    EXPECT_TRUE(manualBox(3)->isChecked());
}

TEST_F(ModeSelection, LeavingAnArmedScheduleStopsItAndComingBackRearmsNothing) {
    choose(Weekly, false);
    // What arming a schedule leaves: the runner on, "停止定时控制" usable.
    form->Timer5->setEnabled(true);
    get<QPushButton>("Button6")->setEnabled(true);
    choose(Manual, true);
    EXPECT_FALSE(form->Timer5->enabled());
    EXPECT_FALSE(get<QPushButton>("Button5")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("Button6")->isEnabled());
    EXPECT_FALSE(get<QTabWidget>("PageControl1")->isEnabled());
    // The weekly column has Timer5 off, Button5 enabled and Button6 disabled, so an armed state
    // carried over would show up here.
    choose(Weekly, true);
    expectColumn(Weekly);
}

TEST_F(ModeSelection, WeeklyModeKeepsAllOnAndAllOffUsable) {
    choose(Weekly, false);
    latch(0x00);
    action("N17")->trigger();
    // Looks at the last byte alone; steps on the way to 0xFF are allowed.
    EXPECT_EQ(latched().back(), 0xFFu);
    trace.reset();
    get<QPushButton>("Button3")->click();
    EXPECT_EQ(latched().back(), 0x00u);
}

} // namespace
