// The time-point rows through the real controls, on the test clock; every
// tick arrives through Timer3's signal, bytes are read from the trace.
#include "app/fixture.h"

#include "platform/clock.h"
#include "platform/timetext.h"

namespace {

using Bytes = std::vector<unsigned>;

// The control's own Enabled, whatever its group box says.
bool enabled(const QWidget* w) {
    // isEnabled() would also be false inside a disabled group box; asking relative to the parent
    // leaves the parent's state out.
    return w->isEnabledTo(w->parentWidget());
}

// The order must match kStateName, which is indexed with the enum's number.
enum class State { Idle, OffPending, OnPending };
const char* const kStateName[] = {"Idle", "Off pending", "On pending"};

// Runs the started window in time-point mode on a clock the tests set by hand. A test arms rows,
// sets the starting byte with latch(), sends ticks and then compares latched() with the bytes it
// expects.
class TimePoint : public StartedWindow {
protected:
    // The format and the clock are in place before the mode is clicked, because entering the mode
    // fixes the second from which comparing starts. The trace is reset last, so that writes made
    // while the window starts are not counted.
    void SetUp() override {
        StartedWindow::SetUp();
        m_savedFormat = platform::currentTimeFormat();
        platform::setCurrentTimeFormat(platform::TimeFormat{}); // 24-hour, leading zero
        platform::setClock(&clock);
        setTime(11, 0, 0);
        radio("RadioButton5")->click(); // the time-point mode
        trace.reset();
    }
    // The clock is a member of the fixture, so it is taken out of use before the fixture is
    // destroyed. The time format is shared by the whole program and goes back to what SetUp()
    // found.
    void TearDown() override {
        platform::setClock(nullptr);
        platform::setCurrentTimeFormat(m_savedFormat);
        StartedWindow::TearDown();
    }

    // The date stays 2026-12-15, a Tuesday, which is 3 when Sunday counts as 1. Going to an
    // earlier time of day therefore sets the clock back.
    void setTime(int h, int m, int s, int ms = 3) {
        platform::DateTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 15;
        t.hour = h;
        t.minute = m;
        t.second = s;
        t.millisecond = ms;
        t.dayOfWeek = 3;
        clock.set(t);
    }
    // The clock must be set before the signal, as the handler reads it. Sending the signal by hand
    // lets a test leave out seconds or put two ticks into one.
    void tickAt(int h, int m, int s, int ms = 3) {
        setTime(h, m, s, ms);
        emit form->Timer3->timer();
    }

    // Row i in control order: 0 is channel 8's row, 7 channel 1's.
    QCheckBox* offBox(int i) const { return box(("CheckBox" + std::to_string(i + 1)).c_str()); }
    // The "on" boxes follow the eight "off" boxes: row 0 has CheckBox1 and CheckBox9, row 7 has
    // CheckBox8 and CheckBox16.
    QCheckBox* onBox(int i) const { return box(("CheckBox" + std::to_string(i + 9)).c_str()); }
    QLineEdit* edit(int i) const {
        return get<QLineEdit>(("Edit" + std::to_string(i + 1)).c_str());
    }
    // Rows 0 to 7 use RadioButton6 to RadioButton13; RadioButton5, just before them, selects the
    // mode.
    QRadioButton* rowRadio(int i) const {
        return radio(("RadioButton" + std::to_string(i + 6)).c_str());
    }

    // Qt ignores click() on a disabled button, and a pending box is disabled. A test that arms the
    // same box again must first let it fire or enable it by hand.
    void arm(int row, bool switchOn, const char* time) {
        edit(row)->setText(QString::fromUtf8(time));
        (switchOn ? onBox(row) : offBox(row))->click();
    }

    // Reads the state from the two check boxes and checks the enabled flags that go with it: the
    // pending box is greyed, the opposite one can still be clicked. For Idle nothing is checked,
    // because the flags then depend on how the row became idle.
    State state(int row) const {
        const bool off = offBox(row)->isChecked();
        const bool on = onBox(row)->isChecked();
        EXPECT_FALSE(off && on) << "both boxes checked in row " << row;
        if (off) {
            EXPECT_FALSE(enabled(offBox(row)));
            EXPECT_TRUE(enabled(onBox(row)));
            return State::OffPending;
        }
        if (on) {
            EXPECT_TRUE(enabled(offBox(row)));
            EXPECT_FALSE(enabled(onBox(row)));
            return State::OnPending;
        }
        return State::Idle;
    }

    platform::ManualClock clock;
    platform::TimeFormat m_savedFormat;
};

// Keep the order in step with kEventName, which is indexed the same way.
enum class Event { UserChecksOff, UserChecksOn, TickMatches, TickOtherSecond, RowSelected };
const char* const kEventName[] = {"checks 关", "checks 开", "tick, text matches",
                                  "tick, other second", "row radio selected"};

// One step of a row: brought into `from`, with byteBefore on the relays, it gets the event and
// must end in `to`. `latched` lists the bytes latched after byteBefore, and is empty when nothing
// may be switched.
struct Transition {
    int row;
    State from;
    Event event;
    int byteBefore;
    State to;
    Bytes latched;
};

// Each write touches only the row's channel; selecting a row writes 0.
TEST_F(TimePoint, RowTransitions) {
    // Row 0 is bit 7 and row 7 is bit 0. Checking 关 switches the channel on at once and off at the
    // time: 0x0F becomes 0x8F, and the matching tick brings 0x0F back. 开 works the other way
    // round. The other seven bits must survive, which is why the starting bytes have them set in
    // different patterns.
    const Transition table[] = {
        {0, State::Idle, Event::UserChecksOff, 0x0F, State::OffPending, {0x8F}},
        {0, State::Idle, Event::UserChecksOn, 0x8F, State::OnPending, {0x0F}},
        {0, State::OffPending, Event::UserChecksOn, 0x8F, State::OnPending, {0x0F}},
        {0, State::OnPending, Event::UserChecksOff, 0x0F, State::OffPending, {0x8F}},
        {0, State::OffPending, Event::TickMatches, 0x8F, State::Idle, {0x0F}},
        {0, State::OnPending, Event::TickMatches, 0x0F, State::Idle, {0x8F}},
        {0, State::OffPending, Event::TickOtherSecond, 0x8F, State::OffPending, {}},
        {0, State::Idle, Event::TickMatches, 0x5A, State::Idle, {}},
        {0, State::OffPending, Event::RowSelected, 0xFF, State::Idle, {0x00}},
        {0, State::OnPending, Event::RowSelected, 0x7F, State::Idle, {0x00}},
        {7, State::Idle, Event::UserChecksOff, 0xF0, State::OffPending, {0xF1}},
        {7, State::Idle, Event::UserChecksOn, 0xF1, State::OnPending, {0xF0}},
        {7, State::OffPending, Event::TickMatches, 0xF1, State::Idle, {0xF0}},
        {7, State::OnPending, Event::TickMatches, 0xF0, State::Idle, {0xF1}},
        {7, State::Idle, Event::RowSelected, 0x01, State::Idle, {0x00}},
    };
    int second = 0;
    for (const Transition& t : table) {
        SCOPED_TRACE(std::string("row ") + std::to_string(t.row) + ", " + kStateName[int(t.from)] +
                     ", " + kEventName[int(t.event)]);
        ++second;
        // Each case uses two seconds, one for this tick and the next for the event. The last of
        // the 15 cases ticks at 29 and 30, so the seconds stay within one minute and go forward.
        tickAt(12, 0, second); // the seconds before are compared
        // The text needs the leading zero of the format set in SetUp(): second 9 must read
        // "12:00:09".
        const std::string at =
            "12:00:" + std::string(second + 1 < 10 ? "0" : "") + std::to_string(second + 1);
        edit(t.row)->setText(QString::fromStdString(at));
        if (t.from == State::OffPending) {
            offBox(t.row)->click();
        } else if (t.from == State::OnPending) {
            onBox(t.row)->click();
        }
        ASSERT_EQ(state(t.row), t.from);
        // Arming has already switched the channel, so the starting byte is set after it; latched()
        // then holds just what the event caused.
        latch(t.byteBefore);

        switch (t.event) {
        case Event::UserChecksOff:
            offBox(t.row)->click();
            break;
        case Event::UserChecksOn:
            onBox(t.row)->click();
            break;
        case Event::TickMatches:
            tickAt(12, 0, second + 1);
            break;
        case Event::TickOtherSecond:
            // The text is moved away from the coming second, so the tick compares that second and
            // finds no match.
            edit(t.row)->setText("12:59:59");
            tickAt(12, 0, second + 1);
            break;
        case Event::RowSelected:
            rowRadio(t.row)->click();
            break;
        }
        EXPECT_EQ(state(t.row), t.to);
        EXPECT_EQ(latched(), t.latched);
        // Selecting a row greys the controls of the other seven and enables its own, even if one
        // of its boxes was greyed as pending.
        if (t.event == Event::RowSelected) {
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(enabled(offBox(i)), i == t.row) << i;
                EXPECT_EQ(enabled(onBox(i)), i == t.row) << i;
                EXPECT_EQ(enabled(edit(i)), i == t.row) << i;
            }
        } else if (t.to == State::Idle) {
            EXPECT_TRUE(enabled(offBox(t.row)));
            EXPECT_TRUE(enabled(onBox(t.row)));
        }
        // Back to idle, no row selected, for the next case.
        form->ClearTimePointBoxes();
        // The enabled flags are put back by hand, as a selected row has greyed the others and a
        // greyed box would ignore the next case's click.
        for (int i = 0; i < 8; ++i) {
            offBox(i)->setEnabled(true);
            onBox(i)->setEnabled(true);
            edit(i)->setEnabled(true);
            if (rowRadio(i)->isChecked()) {
                // Qt does not let the checked button of an exclusive group be unchecked, so
                // exclusiveness is lifted for that moment.
                rowRadio(i)->setAutoExclusive(false);
                rowRadio(i)->setChecked(false);
                rowRadio(i)->setAutoExclusive(true);
            }
        }
        ++second;
    }
}

// The second click must cause no port write at all, so the raw writes are checked and not just the
// latched bytes.
TEST_F(TimePoint, SelectingTheSelectedRowAgainChangesNothing) {
    rowRadio(2)->click();
    arm(2, true, "12:00:05");
    trace.reset();
    rowRadio(2)->click();
    EXPECT_TRUE(trace.writes().empty());
    EXPECT_EQ(state(2), State::OnPending);
    // Another row cancels every pending one.
    rowRadio(3)->click();
    EXPECT_EQ(latched(), Bytes{0x00});
    EXPECT_EQ(state(2), State::Idle);
}

// The second byte is built on the first: 0x00 gains bit 7 and is 0x80, then gains bit 0 and is
// 0x81. Working from an old byte would give 0x01 and drop channel 8.
TEST_F(TimePoint, ArmingASecondRowKeepsTheFirstRowsChannel) {
    latch(0x00);
    arm(0, false, "12:00:05"); // channel 8 on now, off at the time
    arm(7, false, "12:00:06"); // channel 1 likewise
    EXPECT_EQ(latched(), (Bytes{0x80, 0x81}));
}

struct TickCase {
    const char* name;
    std::vector<int> ticks; // seconds after 12:00:00
    Bytes latched;
};

TEST_F(TimePoint, EachDueSecondIsComparedOnceHoweverTheTicksFall) {
    // With ticks at 3 and 6 the second tick compares 4, 5 and 6, so 12:00:05 is found. From 0 to 5
    // it compares 1 to 5. From 0 to 6 the gap is over five, so 6 alone is compared and the row
    // stays pending.
    const TickCase cases[] = {
        {"on time, fires once", {4, 5, 6, 7}, {0x01}}, {"a tick two seconds late", {3, 6}, {0x01}},
        {"five seconds late", {0, 5}, {0x01}},         {"the second never reached", {3, 4}, {}},
        {"a jump past the catch-up", {0, 6}, {}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting a minute earlier makes the first tick of each case a jump, which compares that
        // tick's second and nothing before it.
        tickAt(11, 59, 0);
        arm(7, true, "12:00:05");
        latch(0x00);
        for (int s : c.ticks) {
            tickAt(12, 0, s);
        }
        EXPECT_EQ(latched(), c.latched);
        form->ClearTimePointBoxes();
        onBox(7)->setEnabled(true);
    }
}

// The first tick at 12:00:05 fires the row and makes it idle, so it can be armed again. The tick
// at .900 has no new second to compare, and the row stays pending.
TEST_F(TimePoint, TwoTicksInOneSecondCompareItOnce) {
    tickAt(12, 0, 4);
    arm(7, true, "12:00:05");
    tickAt(12, 0, 5, 3);
    arm(7, true, "12:00:05"); // armed again within the second it was due
    latch(0x00);
    tickAt(12, 0, 5, 900);
    EXPECT_TRUE(latched().empty());
    EXPECT_EQ(state(7), State::OnPending);
}

// 12:59:58 lies two seconds before the new time. Looking back from 13:00:00 after the jump would
// wrongly fire row 0, so it must still be pending.
TEST_F(TimePoint, AJumpOfTheClockComparesOnlyTheNewSecond) {
    tickAt(12, 0, 0);
    arm(0, true, "12:59:58"); // within five seconds of the new time
    arm(7, true, "13:00:00");
    latch(0x00);
    tickAt(13, 0, 0);
    EXPECT_EQ(latched(), Bytes{0x01});
    EXPECT_EQ(state(0), State::OnPending);
}

// The second row starts from the byte the first has just written, 0x80, and not from the byte
// before the tick; otherwise channel 8 would go off again.
TEST_F(TimePoint, TwoOnRowsDueInOneSecondLeaveBothChannelsOn) {
    tickAt(12, 0, 0);
    arm(0, true, "12:00:05");
    arm(7, true, "12:00:05");
    latch(0x00);
    tickAt(12, 0, 5);
    EXPECT_EQ(latched(), (Bytes{0x80, 0x81})); // channel 8's row first
}

// The clock's time is turned into text in the current format and compared as text, not as a time.
// "8:05:03" and "08:05:03" name the same second, yet each fires under one setting only.
TEST_F(TimePoint, TheEditTextMustBeTheClocksTextByteForByte) {
    platform::TimeFormat noZero;
    noZero.leadingZero = false;
    platform::TimeFormat twelve;
    twelve.twelveHour = true;
    twelve.leadingZero = false;
    platform::TimeFormat twelveFirst = twelve;
    twelveFirst.designatorFirst = true;
    twelveFirst.amDesignator = QStringLiteral("上午");
    twelveFirst.pmDesignator = QStringLiteral("下午");
    const struct {
        const char* name;
        platform::TimeFormat format;
        int h, m, s;
        const char* text;
        bool fires;
    } cases[] = {
        {"24-hour, no leading zero", noZero, 8, 5, 3, "8:05:03", true},
        {"24-hour, no leading zero, zero typed", noZero, 8, 5, 3, "08:05:03", false},
        {"24-hour, leading zero", platform::TimeFormat{}, 8, 5, 3, "08:05:03", true},
        {"24-hour, leading zero, none typed", platform::TimeFormat{}, 8, 5, 3, "8:05:03", false},
        {"either 24-hour setting", noZero, 18, 1, 55, "18:01:55", true},
        {"12-hour", twelve, 18, 1, 55, "6:01:55 PM", true},
        {"12-hour, lower case", twelve, 18, 1, 55, "6:01:55 pm", false},
        {"12-hour, a 24-hour time", twelve, 18, 1, 55, "18:01:55", false},
        {"12-hour, designator first", twelveFirst, 0, 30, 1, "上午 12:30:01", true},
        {"a trailing blank", platform::TimeFormat{}, 8, 5, 3, "08:05:03 ", false},
        {"a leading blank", platform::TimeFormat{}, 8, 5, 3, " 08:05:03", false},
        {"no seconds", platform::TimeFormat{}, 8, 5, 3, "08:05", false},
        {"no time at all", platform::TimeFormat{}, 8, 5, 3, "在此输入时间", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::setCurrentTimeFormat(c.format);
        // Makes the second before the wanted one the last compared. The cases all have at least 1
        // in the seconds, so this does not go below zero.
        tickAt(c.h, c.m, c.s - 1);
        arm(7, true, c.text);
        latch(0x00);
        tickAt(c.h, c.m, c.s);
        // One more tick shows that a row fires once, and that a text which did not match does not
        // fire a second late.
        tickAt(c.h, c.m, (c.s + 1) % 60);
        EXPECT_EQ(latched(), c.fires ? Bytes{0x01} : Bytes{});
        form->ClearTimePointBoxes();
        onBox(7)->setEnabled(true);
    }
}

// The text is read at each tick and not kept from the moment of arming. Second 2 passes silently;
// the tick at 4 compares 3 and 4 and fires.
TEST_F(TimePoint, ChangingThePendingRowsTextRetargetsIt) {
    tickAt(12, 0, 0);
    arm(7, true, "12:00:02");
    edit(7)->setText("12:00:04");
    latch(0x00);
    tickAt(12, 0, 2);
    EXPECT_TRUE(latched().empty());
    tickAt(12, 0, 4);
    EXPECT_EQ(latched(), Bytes{0x01});
}

// Pending rows survive another mode; seconds while Timer3 is off are never
// compared, and comparing starts again with the second the mode comes back.
TEST_F(TimePoint, PendingRowsWaitOutAnotherModeAndFireOnlyInTheirOwn) {
    tickAt(12, 0, 0);
    arm(7, true, "12:00:03");
    arm(6, true, "12:00:09");
    tickAt(12, 0, 2);
    radio("RadioButton3")->click(); // manual
    ASSERT_FALSE(form->Timer3->enabled());
    EXPECT_EQ(state(7), State::OnPending);

    // Coming back at second 4, the next tick compares 4 and 5. Second 3 is left out although it is
    // within the five seconds of catching up.
    setTime(12, 0, 4);
    radio("RadioButton5")->click(); // 12:00:03 passed while the timer was off
    latch(0x00);
    tickAt(12, 0, 5);
    EXPECT_TRUE(latched().empty());
    EXPECT_EQ(state(7), State::OnPending);

    // The second the mode came back in counts: a late first tick catches it.
    edit(6)->setText("12:00:08");
    radio("RadioButton3")->click();
    // The mode comes back at 8.700 and the first tick is at 9, so 8 and 9 are compared. Row 6 is
    // channel 2, bit 1, which gives 0x02.
    setTime(12, 0, 8, 700);
    radio("RadioButton5")->click();
    latch(0x00);
    tickAt(12, 0, 9);
    EXPECT_EQ(latched(), Bytes{0x02});

    // The next day at that time.
    edit(7)->setText("12:00:03");
    // Going from second 9 to 2 is a step back and compares 2 alone; the next tick then matches 3.
    // latched() still counts from the last latch(), so 0x02 stays in front of 0x03.
    tickAt(12, 0, 2);
    tickAt(12, 0, 3);
    EXPECT_EQ(latched(), (Bytes{0x02, 0x03}));
    EXPECT_EQ(state(7), State::Idle);
}

// The reset unchecks the boxes and puts the prompt text back, while the box that was pending stays
// greyed and its partner stays enabled. This is an Idle row whose two flags differ, a case state()
// lets pass.
TEST_F(TimePoint, AllOnAndAllOffResetTheRowsButLeaveEnabledAsItWas) {
    arm(0, false, "12:00:05"); // Off pending: "关" checked and disabled
    arm(1, true, "12:00:05");  // On pending: "开" checked and disabled
    radio("RadioButton3")->click();
    get<QPushButton>("Button2")->click();
    EXPECT_EQ(state(0), State::Idle);
    EXPECT_FALSE(enabled(offBox(0)));
    EXPECT_TRUE(enabled(onBox(0)));
    EXPECT_TRUE(enabled(offBox(1)));
    EXPECT_FALSE(enabled(onBox(1)));
    EXPECT_EQ(edit(0)->text(), "在此输入时间");
}

} // namespace
