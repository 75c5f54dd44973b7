// The weekly schedule through the real controls, on the test clock: arming,
// stopping and the runner's bytes, read from the trace.
#include "app/fixture.h"

#include "platform/clock.h"
#include "platform/timetext.h"

#include <functional>

namespace {

using Bytes = std::vector<unsigned>;

// Names of channel n's controls (n = 1 ... 8).
constexpr int kFirstWeekday[] = {17, 35, 45, 55, 65, 75, 85, 95}; // "一"; "日" is +6
// Indexed by channel - 1 and row - 1. Channel 1's numbers are not consecutive, unlike those of the
// other channels, so a table is used instead of a formula.
constexpr int kRowBox[][3] = {{24, 33, 34}, {42, 43, 44}, {52, 53, 54}, {62, 63, 64},
                              {72, 73, 74}, {82, 83, 84}, {92, 93, 94}, {102, 103, 104}};
// Sunday is 1 and Saturday 7, the numbering that setTime() puts into dayOfWeek.
enum Day { Sunday = 1, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// One checked row of the schedule. The times are texts as typed and may be empty or no time at
// all, which several tests rely on.
struct Row {
    int channel, row; // row 1 ... 3
    const char* start;
    const char* end;
};

// Runs the started window in weekly mode on a hand-set clock. A test fills the controls with
// weekdays() and schedule(), arms, sets a starting byte and sends ticks; the bytes of a tick show
// the order in which the channels were handled.
class Weekly : public StartedWindow {
protected:
    // The clock and format are set before the mode is clicked, and the trace is reset last so that
    // the window's own first writes are not counted.
    void SetUp() override {
        StartedWindow::SetUp();
        m_savedFormat = platform::currentTimeFormat();
        platform::setCurrentTimeFormat(platform::TimeFormat{});
        platform::setClock(&clock);
        setTime(Tuesday, 9, 0, 0);
        radio("RadioButton14")->click();
        trace.reset();
    }
    // The clock belongs to the fixture and must be out of use before the fixture is destroyed; the
    // format is put back for later tests.
    void TearDown() override {
        platform::setClock(nullptr);
        platform::setCurrentTimeFormat(m_savedFormat);
        StartedWindow::TearDown();
    }

    // Weekday 1 gives December 13 and weekday 7 gives December 19, so the date and dayOfWeek agree
    // whichever the runner uses.
    void setTime(int weekday, int h, int m, int s, int ms = 0) {
        platform::DateTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 12 + weekday; // 2026-12-13 is a Sunday
        t.hour = h;
        t.minute = m;
        t.second = s;
        t.millisecond = ms;
        t.dayOfWeek = weekday;
        clock.set(t);
    }
    void tickAt(int weekday, int h, int m, int s, int ms = 0) {
        setTime(weekday, h, m, s, ms);
        emit form->Timer5->timer();
    }

    // The boxes run from Monday to Sunday while the numbers start with Sunday, so Sunday is moved
    // to the end. For channel 2, Wednesday is 35 + 2 = 37 and Sunday is 35 + 6 = 41.
    QCheckBox* weekdayBox(int channel, int weekday) const {
        const int offset = weekday == Sunday ? 6 : weekday - Monday;
        return box(("CheckBox" + std::to_string(kFirstWeekday[channel - 1] + offset)).c_str());
    }
    QCheckBox* rowBox(int channel, int row) const {
        return box(("CheckBox" + std::to_string(kRowBox[channel - 1][row - 1])).c_str());
    }
    // Each channel has six edits, a start and an end for each of its three rows. Channel 3, row 2
    // starts at 10 + 12 + 2 = Edit24 and ends at Edit25; the last one, channel 8, row 3, is
    // Edit57.
    QLineEdit* startEdit(int channel, int row) const {
        return get<QLineEdit>(
            ("Edit" + std::to_string(10 + 6 * (channel - 1) + 2 * (row - 1))).c_str());
    }
    QLineEdit* endEdit(int channel, int row) const {
        return get<QLineEdit>(
            ("Edit" + std::to_string(11 + 6 * (channel - 1) + 2 * (row - 1))).c_str());
    }

    // Exactly these rows checked, with their texts; every other row unchecked.
    void schedule(const std::vector<Row>& rows) {
        // All 24 boxes are cleared first, so no row of an earlier case stays active. The texts of
        // unlisted rows are left as they are.
        for (int c = 1; c <= 8; ++c) {
            for (int r = 1; r <= 3; ++r) {
                rowBox(c, r)->setChecked(false);
            }
        }
        for (const Row& row : rows) {
            rowBox(row.channel, row.row)->setChecked(true);
            startEdit(row.channel, row.row)->setText(QString::fromUtf8(row.start));
            endEdit(row.channel, row.row)->setText(QString::fromUtf8(row.end));
        }
    }
    // Channel's weekday boxes: only the given days checked.
    void weekdays(int channel, const std::vector<int>& days) {
        // Sets all seven boxes, so an earlier choice is replaced and an empty list leaves the
        // channel without a day.
        for (int d = Sunday; d <= Saturday; ++d) {
            weekdayBox(channel, d)
                ->setChecked(std::find(days.begin(), days.end(), d) != days.end());
        }
    }
    void everyDay() {
        for (int ch = 1; ch <= 8; ++ch) {
            weekdays(ch, {Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday});
        }
    }
    // This button is enabled while editing and disabled otherwise, and Qt ignores a click on a
    // disabled button. Arming again therefore needs stop() first; stop() while editing does
    // nothing for the same reason.
    void arm() { get<QPushButton>("Button5")->click(); }
    void stop() { get<QPushButton>("Button6")->click(); }

    // CheckFailed locks the editing controls as Armed does, but Timer5 stays off; in both, Button6
    // is the way back.
    enum class State { Editing, Armed, CheckFailed };
    void expectState(State s) {
        const bool editing = s == State::Editing;
        EXPECT_EQ(get<QTabWidget>("PageControl1")->isEnabled(), editing);
        EXPECT_EQ(get<QPushButton>("Button5")->isEnabled(), editing);
        EXPECT_EQ(get<QPushButton>("Button6")->isEnabled(), !editing);
        EXPECT_EQ(form->Timer5->enabled(), s == State::Armed);
    }

    platform::ManualClock clock;
    platform::TimeFormat m_savedFormat;
};

// Bytes of one tick from 0 when only channel 1 can match: its write, then
// the clears of channels 2 ... 8.
Bytes channel1(bool on, int matchingRows = 1) {
    Bytes b(on ? matchingRows : 1, on ? 0x01 : 0x00);
    b.insert(b.end(), 7, on ? 0x01 : 0x00);
    return b;
}

// One tick and the bytes it must latch, starting from byteBefore. Channels not listed in `days`
// keep all seven weekdays.
struct TickCase {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::pair<int, std::vector<int>>> days; // channel -> its weekdays
    int weekday;
    std::array<int, 4> time; // hours, minutes, seconds, milliseconds
    int byteBefore;
    Bytes latched;
};

TEST_F(Weekly, RunnerKeepsEachChannelOnExactlyInsideItsPeriods) {
    const Row r17{1, 1, "17:00:00", "17:00:10"};
    // Both bounds belong to the period: 17:00:10.000 is inside and 17:00:10.001 is outside. A
    // start after its end matches nothing, as 23:00 is past 06:00 and 03:00 is before 22:00. From
    // 0xFF outside a period, the channels clear one bit after the other, 0xFE, 0xFC and so on down
    // to 0x00.
    const TickCase cases[] = {
        {"just before the start", {r17}, {}, Tuesday, {16, 59, 59, 999}, 0, channel1(false)},
        {"the start itself", {r17}, {}, Tuesday, {17, 0, 0, 0}, 0, channel1(true)},
        {"inside", {r17}, {}, Tuesday, {17, 0, 5, 500}, 0, channel1(true)},
        {"the end itself", {r17}, {}, Tuesday, {17, 0, 10, 0}, 0, channel1(true)},
        {"a millisecond after the end", {r17}, {}, Tuesday, {17, 0, 10, 1}, 0, channel1(false)},
        {"after the end", {r17}, {}, Tuesday, {17, 0, 10, 400}, 0x01, channel1(false)},
        {"start equals end, that millisecond",
         {{1, 2, "12:00:00", "12:00:00"}},
         {},
         Tuesday,
         {12, 0, 0, 0},
         0,
         channel1(true)},
        {"start equals end, a millisecond later",
         {{1, 2, "12:00:00", "12:00:00"}},
         {},
         Tuesday,
         {12, 0, 0, 1},
         0,
         channel1(false)},
        {"milliseconds in the text",
         {{1, 1, "12:00:00.500", "12:00:01"}},
         {},
         Tuesday,
         {12, 0, 0, 499},
         0,
         channel1(false)},
        {"start after end, late",
         {{1, 1, "22:00:00", "06:00:00"}},
         {},
         Tuesday,
         {23, 0, 0, 0},
         0,
         channel1(false)},
        {"start after end, early",
         {{1, 1, "22:00:00", "06:00:00"}},
         {},
         Tuesday,
         {3, 0, 0, 0},
         0,
         channel1(false)},
        {"over midnight in two rows",
         {{1, 1, "22:00:00", "23:59:59"}, {1, 3, "00:00:00", "06:00:00"}},
         {},
         Tuesday,
         {3, 0, 0, 0},
         0,
         channel1(true)},
        {"Sunday is 日", {r17}, {{1, {Sunday}}}, Sunday, {17, 0, 5, 0}, 0, channel1(true)},
        {"Sunday, only 一", {r17}, {{1, {Monday}}}, Sunday, {17, 0, 5, 0}, 0, channel1(false)},
        {"Monday is 一", {r17}, {{1, {Monday}}}, Monday, {17, 0, 5, 0}, 0, channel1(true)},
        {"Saturday, only 日", {r17}, {{1, {Sunday}}}, Saturday, {17, 0, 5, 0}, 0, channel1(false)},
        {"two rows cover now: two writes",
         {r17, {1, 3, "16:00", "18:00"}},
         {},
         Tuesday,
         {17, 0, 5, 0},
         0,
         channel1(true, 2)},
        {"all on is undone outside the periods",
         {r17},
         {},
         Tuesday,
         {18, 0, 0, 0},
         0xFF,
         {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00}},
        {"inside, the others cleared one by one",
         {r17},
         {},
         Tuesday,
         {17, 0, 0, 0},
         0xFF,
         {0xFF, 0xFD, 0xF9, 0xF1, 0xE1, 0xC1, 0x81, 0x01}},
        {"each channel gated by its own weekday box",
         {{3, 2, "08:00", "10:00"}, {5, 3, "08:00", "10:00"}, {8, 1, "08:00", "10:00"}},
         {{5, {Monday}}},
         Tuesday,
         {9, 0, 0, 0},
         0,
         {0x00, 0x00, 0x04, 0x04, 0x04, 0x04, 0x04, 0x84}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        everyDay();
        // The listed days replace the full week set just before, so one channel can be gated
        // without touching the others.
        for (const auto& [ch, days] : c.days) {
            weekdays(ch, days);
        }
        schedule(c.rows);
        arm();
        ASSERT_TRUE(form->Timer5->enabled());
        // The byte is set after arming, since stop() writes zero and would otherwise replace it.
        latch(c.byteBefore);
        tickAt(c.weekday, c.time[0], c.time[1], c.time[2], c.time[3]);
        EXPECT_EQ(latched(), c.latched);
    }
    EXPECT_TRUE(dialogs.boxes.empty());
}

// The end is compared with a second reading of the clock: a tick that
// crosses the end between the two readings leaves the channel off.
TEST_F(Weekly, TheClockIsReadAnewForEachBound) {
    // Each reading is one millisecond later than the one before, which makes the number and order
    // of readings visible in the result. The counter is mutable because now() is const.
    class SteppingClock : public platform::Clock {
    public:
        platform::DateTime now() const override {
            platform::DateTime t = m_start;
            t.millisecond += m_reads++;
            return t;
        }
        platform::DateTime m_start;
        mutable int m_reads = 0;
    } stepping;
    // Readings: .000 for the weekday, .001 for the start, .002 for the end.
    schedule({{1, 1, "12:00:00.001", "12:00:00.002"}});
    // Armed before the stepping clock is installed, so that whatever arming does cannot use up a
    // reading.
    arm();
    setTime(Tuesday, 12, 0, 0, 0);
    stepping.m_start = clock.now();
    platform::setClock(&stepping);
    latch(0);
    emit form->Timer5->timer();
    EXPECT_EQ(latched(), channel1(true));
    stepping.m_reads = 0;
    // The schedule changes without arming again, as the runner reads the controls at each tick.
    // The start .001 is reached at the second reading, but the third, .002, is already past the
    // end .001, so the channel goes off.
    schedule({{1, 1, "12:00:00.001", "12:00:00.001"}});
    latch(0);
    emit form->Timer5->timer(); // one reading for both would be inside
    EXPECT_EQ(latched(), channel1(false));
    // The stepping clock is local to this test, so the fixture's clock takes over before it goes
    // out of scope.
    platform::setClock(&clock);
}

// `messages` is the number of boxes arming must show; any number above zero also means the
// schedule is not armed.
struct ArmCase {
    const char* name;
    std::vector<Row> rows;
    int noWeekdaysChannel; // 0: every channel has all its days
    size_t messages;
};

TEST_F(Weekly, ArmingChecksEveryCheckedRowForBothTimes) {
    // Messages are counted per row: two empty texts in one row give one box, two failing rows give
    // two. Just emptiness is tested, so blanks and "abc" pass here and can fail first when a tick
    // converts them. A channel without weekdays is checked all the same.
    const ArmCase cases[] = {
        {"the window's own schedule", {{1, 1, "17:00:00", "17:00:10"}}, 0, 0},
        {"empty start", {{2, 1, "", "17:00:10"}}, 0, 1},
        {"empty end", {{2, 1, "17:00:00", ""}}, 0, 1},
        {"both empty: one message", {{2, 1, "", ""}}, 0, 1},
        {"two failing rows", {{3, 2, "", "1"}, {5, 1, "1", ""}, {6, 3, "1", "2"}}, 0, 2},
        {"blanks are a text", {{4, 1, "   ", " "}}, 0, 0},
        {"no form check, start after end", {{4, 2, "abc", "01:00"}, {7, 3, "23:00", "1"}}, 0, 0},
        {"a channel with no weekday", {{8, 3, "08:00", ""}}, 8, 1},
    };
    for (const ArmCase& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        dialogs.boxes.clear();
        everyDay();
        if (c.noWeekdaysChannel != 0) {
            weekdays(c.noWeekdaysChannel, {});
        }
        // Unchecked rows are never looked at, whatever they hold.
        for (int ch = 1; ch <= 8; ++ch) {
            for (int r = 1; r <= 3; ++r) {
                startEdit(ch, r)->clear();
                endEdit(ch, r)->clear();
            }
        }
        schedule(c.rows);
        // stop() at the top of the loop may have written zero, so the trace is reset before the
        // check that arming writes nothing.
        trace.reset();
        arm();
        ASSERT_EQ(dialogs.boxes.size(), c.messages);
        for (const auto& b : dialogs.boxes) {
            EXPECT_EQ(b.text, "请输入开始和结束时间");
            EXPECT_EQ(b.caption, "Vantrelo");
            EXPECT_EQ(b.icon, platform::BoxIcon::None);
        }
        expectState(c.messages == 0 ? State::Armed : State::CheckFailed);
        EXPECT_TRUE(trace.writes().empty()) << "arming switches nothing";
    }
}

// Stopping is tried from both locked states, after a failed check and after a real start. The
// texts and the checked rows must survive it, the empty start included.
TEST_F(Weekly, StopReturnsToEditingWithEverythingAsItWasAndWritesZero) {
    schedule({{3, 2, "", "09:00"}, {1, 1, "17:00:00", "17:00:10"}});
    arm();
    expectState(State::CheckFailed);
    // With all relays on, the single 0x00 that stopping writes is a real change.
    latch(0xFF);
    stop();
    expectState(State::Editing);
    EXPECT_EQ(latched(), Bytes{0x00});
    EXPECT_TRUE(rowBox(3, 2)->isChecked());
    EXPECT_EQ(startEdit(3, 2)->text(), "");
    EXPECT_EQ(endEdit(3, 2)->text(), "09:00");
    EXPECT_EQ(startEdit(1, 1)->text(), "17:00:00");

    schedule({{1, 1, "17:00:00", "17:00:10"}});
    arm();
    expectState(State::Armed);
    stop();
    expectState(State::Editing);
}

TEST_F(Weekly, RowBoxesEnableTheirOwnRowsEditsOnly) {
    // Takes the enabled flag of all 48 edits, Edit10 to Edit57, at index number - 10. Each is
    // asked relative to its parent, so a disabled page would not hide a difference.
    auto enabledEdits = [this] {
        std::vector<bool> e;
        for (int i = 10; i <= 57; ++i) {
            const QWidget* w = get<QLineEdit>(("Edit" + std::to_string(i)).c_str());
            e.push_back(w->isEnabledTo(w->parentWidget()));
        }
        return e;
    };
    // As the window opens: rows 1 and 2 of channel 1 greyed, row 1 checked.
    rowBox(1, 1)->click();
    EXPECT_FALSE(startEdit(1, 1)->isEnabled());
    rowBox(1, 1)->click();
    EXPECT_TRUE(startEdit(1, 1)->isEnabled());
    EXPECT_TRUE(endEdit(1, 1)->isEnabled());
    rowBox(1, 3)->click();
    EXPECT_TRUE(endEdit(1, 3)->isEnabled());
    rowBox(1, 3)->click();
    EXPECT_FALSE(startEdit(1, 3)->isEnabled());
    EXPECT_FALSE(endEdit(1, 3)->isEnabled());

    for (int ch = 1; ch <= 8; ++ch) {
        for (int r = 1; r <= 3; ++r) {
            SCOPED_TRACE("channel " + std::to_string(ch) + " row " + std::to_string(r));
            // The flags before the click are the expectation for all edits but the row's own two,
            // so a box wired to another row's edits is noticed. For channel 3, row 2, `start` is
            // 12 + 2 = 14, which is Edit24.
            std::vector<bool> expected = enabledEdits();
            const size_t start = 6 * (ch - 1) + 2 * (r - 1);
            // Read before the click: a box unchecked now will be checked, and its edits must then
            // be enabled.
            const bool on = !rowBox(ch, r)->isChecked();
            expected[start] = expected[start + 1] = on;
            rowBox(ch, r)->click();
            EXPECT_EQ(enabledEdits(), expected);
        }
    }
    EXPECT_TRUE(trace.writes().empty());
}

// A failed conversion ends the tick at its row: channels before it written,
// the rest untouched; one box per faulty text while the schedule is armed.
TEST_F(Weekly, AFaultyTextEndsTheTickThereAndIsReportedOnce) {
    // Channel 3 fails between two good channels. The upper four bits of 0xF0 show that channels 4
    // to 8 are not cleared once the tick has ended.
    schedule({{1, 1, "08:00", "10:00"}, {3, 1, "9 Uhr", "10:00"}, {5, 1, "08:00", "10:00"}});
    arm();
    latch(0xF0);
    // Five ticks with two writes each give the ten bytes below, while the box appears just for the
    // first.
    for (int s = 0; s < 5; ++s) {
        tickAt(Tuesday, 9, 0, s);
    }
    // Channel 1 on, channel 2 off, then the tick ends: 0xF1, 0xF1.
    EXPECT_EQ(latched(), (Bytes{0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1}));
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "'9 Uhr' is not a valid time.");
    EXPECT_EQ(dialogs.boxes[0].caption, "Vantrelo");
    EXPECT_EQ(dialogs.boxes[0].icon, platform::BoxIcon::Error);
    EXPECT_TRUE(form->Timer5->enabled());

    // Stopping and arming forgets which texts were reported, so the same text, still faulty, opens
    // a second box.
    stop();
    arm();
    tickAt(Tuesday, 9, 0, 6);
    EXPECT_EQ(dialogs.boxes.size(), 2u) << "armed again, reported again";
}

// The end is converted once the start has been reached. A millisecond before 12:00 "noon" is not
// looked at and the tick runs through all eight channels, with channel 2 cleared from 0x02 to
// 0x00. At 12:00 the conversion is tried and fails.
TEST_F(Weekly, AFaultyEndIsNotReadBeforeItsStart) {
    schedule({{2, 1, "12:00", "noon"}});
    arm();
    latch(0x02);
    tickAt(Tuesday, 11, 59, 59, 999);
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(latched(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    tickAt(Tuesday, 12, 0, 0);
    EXPECT_EQ(dialogs.boxes.size(), 1u);
}

// Ticks go on while the box is open; none of them opens a second box, and
// a text that failed meanwhile gets its own box once the first is closed.
TEST_F(Weekly, NoSecondBoxWhileOneIsOpen) {
    // Stands in for the dialogs and sends ticks from inside the first messageBox() call, as a
    // modal box would let timers run. The text is stored before the callback, so the size is
    // already 1 then, and a second box would not start the callback again.
    class NestedTicks : public platform::DialogService {
    public:
        void messageBox(const QString& text, const QString&, platform::BoxIcon) override {
            texts.push_back(text);
            if (onOpen && texts.size() == 1) {
                onOpen(); // ticks while the first box is open
            }
        }
        std::vector<QString> texts;
        std::function<void()> onOpen;
    } boxes;
    platform::setDialogService(&boxes);
    schedule({{1, 1, "12:00", "bad end"}, {2, 1, "bad start", "13:00"}});
    arm();
    // Stays 0 if the callback does not run, so the check for 1 also proves that ticks came while
    // the box was open.
    size_t boxesWhileOpen = 0;
    boxes.onOpen = [&] {
        // At 11:00:01 the text already reported fails again. At 12:00:00 channel 1 reaches its
        // start and "bad end" fails ahead of channel 2; neither may open a box now.
        tickAt(Tuesday, 11, 0, 1);
        tickAt(Tuesday, 12, 0, 0); // now the end of channel 1 fails first
        boxesWhileOpen = boxes.texts.size();
    };
    // Channel 1 has not reached its start at 11:00, so its end is not read and "bad start" is the
    // first to fail.
    tickAt(Tuesday, 11, 0, 0);
    EXPECT_EQ(boxesWhileOpen, 1u);
    EXPECT_EQ(boxes.texts, std::vector<QString>{"'bad start' is not a valid time."});
    // A failure kept back while the box was open does not count as reported: "bad end" gets its
    // box at this tick, and the tick after it adds none.
    tickAt(Tuesday, 12, 0, 1);
    tickAt(Tuesday, 12, 0, 2);
    EXPECT_EQ(boxes.texts, (std::vector<QString>{"'bad start' is not a valid time.",
                                                 "'bad end' is not a valid time."}));
    // The replacement is local to this test, so the fixture's dialogs are put back before it goes
    // out of scope.
    platform::setDialogService(&dialogs);
}

} // namespace
