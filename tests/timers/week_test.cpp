// A simulated week: the main window on the virtual relay box, driven through
// every second from Monday 00:00:00 to Sunday 23:59:59 by the test clock,
// with seeded random weekly schedules, time-point rows, all on / all off and
// mode changes in between. After every tick and every click the relays of
// the box must be what an oracle says that follows the README's rules,
// written here from those rules and from the numbers the schedule was made
// of, never from the program's texts. Latch pauses go through a test sleeper
// that only adds them up. The first week runs on the virtual relay box, the
// others on a box in memory that latches as the hardware does: a week on the
// virtual box takes its file lock millions of times.
//   VANTRELO_WEEK_RUNS=N    how many weeks (8 channels each); ctest sets it
//   VANTRELO_WEEK_SEED=S    the first seed; default 1
//   VANTRELO_WEEK_ON_BOX=K  how many of them, first, on the virtual box; default 1
#include "app/Unit1.h"
#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/sleep.h"
#include "platform/timer.h"
#include "platform/timetext.h"
#include "port/portio.h"
#include "port/relay.h"
#include "winio/simfile.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <array>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>

namespace {

constexpr int kDay = 86'400;
constexpr int kWeek = 7 * kDay;
constexpr unsigned kBase = 0x378;

// Names of channel n's controls (n = 1 ... 8).
constexpr int kFirstWeekday[] = {17, 35, 45, 55, 65, 75, 85, 95}; // "一"; "日" is +6
constexpr int kRowBox[][3] = {{24, 33, 34}, {42, 43, 44}, {52, 53, 54}, {62, 63, 64},
                              {72, 73, 74}, {82, 83, 84}, {92, 93, 94}, {102, 103, 104}};
constexpr int kFirstEdit[] = {10, 16, 22, 28, 34, 40, 46, 52};
// The time-point row of channel n: its "关" box is CheckBox(9 - n), its "开"
// box CheckBox(17 - n), its round button RadioButton(14 - n), its edit Edit(9 - n).

// The clock texts of the locales the week runs under, and the designators
// their typed times may use.
struct Locale {
    const char* name;
    platform::TimeFormat format;
};

platform::TimeFormat format(bool twelve, bool zero, const char* sep, const char* am, const char* pm,
                            bool first, const char* decimal) {
    platform::TimeFormat f;
    f.twelveHour = twelve;
    f.leadingZero = zero;
    f.separator = QString::fromUtf8(sep);
    f.amDesignator = QString::fromUtf8(am);
    f.pmDesignator = QString::fromUtf8(pm);
    f.designatorFirst = first;
    f.decimalSeparator = QString::fromUtf8(decimal);
    return f;
}

const Locale kLocales[] = {
    {"24-hour, leading zero", format(false, true, ":", "AM", "PM", false, ".")},
    {"12-hour, designator after", format(true, true, ":", "AM", "PM", false, ".")},
    {"24-hour, no leading zero", format(false, false, ":", "", "", false, ",")},
    {"12-hour, designator first", format(true, false, ":", "上午", "下午", true, ".")},
    {"24-hour, dots", format(false, true, ".", "", "", false, ",")},
};

std::string two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// What the clock shows at a time of day, from the locale's fields.
std::string clockText(int second, const platform::TimeFormat& f) {
    const int h = second / 3600;
    const int m = second / 60 % 60;
    const int s = second % 60;
    const int shown = f.twelveHour ? (h % 12 == 0 ? 12 : h % 12) : h;
    const std::string sep = f.separator.toStdString();
    const std::string time =
        (f.leadingZero ? two(shown) : std::to_string(shown)) + sep + two(m) + sep + two(s);
    if (!f.twelveHour) {
        return time;
    }
    const std::string mark = (h < 12 ? f.amDesignator : f.pmDesignator).toStdString();
    return f.designatorFirst ? mark + " " + time : time + " " + mark;
}

// One period of a channel: the milliseconds of the day it means, and how it
// was typed.
struct Period {
    bool enabled = false;
    int start = 0, end = 0;
    std::string startText, endText;
};
struct Channel {
    std::array<bool, 8> day{}; // by dayOfWeek, 1 = Sunday ... 7 = Saturday
    std::array<Period, 3> rows;
};

class Generator {
public:
    explicit Generator(uint32_t seed) : m_rng(seed) {}
    int below(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    // A time of day in one of the forms the README accepts, typed for the
    // locale; the form decides how fine the time can be.
    std::pair<int, std::string> typedTime(const platform::TimeFormat& f) {
        const int h = below(24), m = below(60), s = below(60), ms = below(1000);
        const std::string sep = chance(50) ? f.separator.toStdString() : ":";
        const std::string dec = chance(50) ? f.decimalSeparator.toStdString() : ".";
        switch (below(7)) {
        case 0:
            return {h * 3'600'000, std::to_string(h)};
        case 1:
            return {(h * 60 + m) * 60'000, two(h) + sep + two(m)};
        case 2:
            return {((h * 60 + m) * 60 + s) * 1000, two(h) + sep + two(m) + sep + two(s)};
        case 3: {
            std::string t = two(h) + sep + two(m) + sep + two(s) + dec;
            t += std::string(ms < 100 ? 1 : 0, '0') + std::string(ms < 10 ? 1 : 0, '0');
            return {((h * 60 + m) * 60 + s) * 1000 + ms, t + std::to_string(ms)};
        }
        case 4: // blanks before every part and at the end
            return {(h * 60 + m) * 60'000,
                    " " + std::to_string(h) + " " + sep + " " + std::to_string(m) + " "};
        default: { // 12-hour, the marker before or after
            const bool pm = h >= 12;
            const int shown = h % 12 == 0 ? 12 : h % 12;
            std::string mark = pm ? "PM" : "AM";
            const QString own = pm ? f.pmDesignator : f.amDesignator;
            if (!own.isEmpty() && chance(50)) {
                mark = own.toStdString();
            }
            const std::string t = std::to_string(shown) + sep + two(m) + sep + two(s);
            return {((h * 60 + m) * 60 + s) * 1000, chance(50) ? t + " " + mark : mark + " " + t};
        }
        }
    }

    // A text for exactly ms, with milliseconds when it has them.
    static std::string exact(int ms) {
        const int s = ms / 1000;
        std::string t = two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
        if (ms % 1000 != 0) {
            const int f = ms % 1000;
            t += "." + std::string(f < 100 ? 1 : 0, '0') + std::string(f < 10 ? 1 : 0, '0') +
                 std::to_string(f);
        }
        return t;
    }

    Period period(const platform::TimeFormat& f) {
        Period p;
        p.enabled = chance(70);
        const int kind = below(10);
        // Ticks come 3 to 6 ms after the second half of the time: bounds
        // there make "ends included" show.
        const auto edge = [this](int second) { return second * 1000 + 3 + below(4); };
        if (kind < 3) { // both ends typed freely: often start after end
            std::tie(p.start, p.startText) = typedTime(f);
            std::tie(p.end, p.endText) = typedTime(f);
        } else if (kind < 6) { // a few seconds, to the tick's millisecond
            const int second = below(kDay - 20);
            p.start = edge(second);
            p.end = edge(second + below(12));
            p.startText = exact(p.start);
            p.endText = exact(p.end);
        } else if (kind < 8) { // up to a quarter of an hour
            std::tie(p.start, p.startText) = typedTime(f);
            p.end = std::min(p.start + 1 + below(900'000), kDay * 1000 - 1);
            p.endText = exact(p.end);
        } else { // start equal to end, to the millisecond
            p.start = p.end = kind == 8 ? edge(below(kDay)) : below(kDay * 1000);
            p.startText = p.endText = exact(p.start);
        }
        return p;
    }

    Channel channel(const platform::TimeFormat& f) {
        Channel c;
        for (int d = 1; d <= 7; ++d) {
            c.day[d] = chance(60);
        }
        for (Period& p : c.rows) {
            p = period(f);
        }
        if (chance(25)) { // over midnight: two rows
            const int late = (20 + below(4)) * 3'600'000 + below(3'600'000);
            const int early = below(6 * 3'600'000);
            // "23:59:59" leaves the channel off for that last second.
            const bool whole = chance(80);
            c.rows[0] = {true, late, kDay * 1000 - (whole ? 1 : 1000), exact(late),
                         whole ? "23:59:59.999" : "23:59:59"};
            c.rows[2] = {true, 0, early, "00:00:00", exact(early)};
        }
        return c;
    }

private:
    std::mt19937 m_rng;
};

// The relay box in memory, as the hardware latches: the relays take the data
// register when the strobe (control bit 0) rises.
struct MemoryBox {
    uint8_t data = 0, control = 0, relays = 0;
    uint64_t latches = 0;
};
MemoryBox g_memoryBox;
uint8_t memRead(uint16_t p) {
    return p == kBase ? g_memoryBox.data : p == kBase + 2 ? g_memoryBox.control : 0x7F;
}
void memWrite(uint16_t p, uint8_t v) {
    if (p == kBase) {
        g_memoryBox.data = v;
    } else if (p == kBase + 2) {
        if (!(g_memoryBox.control & 1) && (v & 1)) {
            g_memoryBox.relays = g_memoryBox.data;
            ++g_memoryBox.latches;
        }
        g_memoryBox.control = v;
    }
}
uint16_t memReadWord(uint16_t) {
    return 0;
}
uint32_t memReadDword(uint16_t) {
    return 0;
}
void memWriteWord(uint16_t, uint16_t) {}
void memWriteDword(uint16_t, uint32_t) {}
const port::PortIoRoutines kMemoryRoutines = {memRead,  memReadWord,  memReadDword,
                                              memWrite, memWriteWord, memWriteDword};

// Adds the latch pauses up instead of sleeping them.
class CountingSleeper : public platform::Sleeper {
public:
    void sleepMs(unsigned ms) override { total += ms; }
    uint64_t total = 0;
};

enum class Mode { Manual, TimePoint, Weekly };
enum class Pending { None, Off, On };

// The time-point row of one channel as the README tells it.
struct PointRow {
    Pending pending = Pending::None;
    bool offUsable = true, onUsable = true, editUsable = true;
    std::optional<int> fires; // the second of the day its text names, if any
};

class Week : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(port::PortLibrary.IsLoaded()) << "run with WINIO_BACKEND=sim";
        std::string error;
        ASSERT_TRUE(m_box.open(winio::sim::defaultPath(), &error)) << error;
        platform::setDialogService(&m_dialogs);
        platform::setSleeper(&m_sleeper);
        platform::setClock(&m_clock);
        m_savedFormat = platform::currentTimeFormat();
    }
    void TearDown() override {
        m_form.reset();
        platform::setCurrentTimeFormat(m_savedFormat);
        platform::setClock(nullptr);
        platform::setSleeper(nullptr);
        platform::setDialogService(nullptr);
    }

    void setTime(int second, int ms) {
        const int day = second / kDay; // 0 is Monday 2026-12-14
        platform::DateTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 14 + day;
        t.hour = second % kDay / 3600;
        t.minute = second % 3600 / 60;
        t.second = second % 60;
        t.millisecond = ms;
        t.dayOfWeek = (day + 1) % 7 + 1;
        m_clock.set(t);
        m_now = second;
        m_nowMs = ms;
    }

    template <typename T> T* get(const QString& name) const {
        T* w = m_form->findChild<T*>(name);
        if (w == nullptr) {
            throw std::runtime_error("no control " + name.toStdString());
        }
        return w;
    }
    QCheckBox* box(int n) const { return get<QCheckBox>(QStringLiteral("CheckBox%1").arg(n)); }
    QPushButton* button(int n) const { return get<QPushButton>(QStringLiteral("Button%1").arg(n)); }
    QRadioButton* radio(int n) const {
        return get<QRadioButton>(QStringLiteral("RadioButton%1").arg(n));
    }
    QLineEdit* edit(int n) const { return get<QLineEdit>(QStringLiteral("Edit%1").arg(n)); }

    uint8_t relays() { return m_inMemory ? g_memoryBox.relays : m_box.snapshot().relays; }
    uint64_t latches() { return m_inMemory ? g_memoryBox.latches : m_box.snapshot().latchCount; }

    // The channels' periods typed into their tabs (the tabs must be editable).
    void type(int n, const Channel& c) {
        for (int d = 1; d <= 7; ++d) {
            // 一 ... 六 are Monday (dayOfWeek 2) ... Saturday (7); 日 is Sunday (1).
            box(kFirstWeekday[n - 1] + (d == 1 ? 6 : d - 2))->setChecked(c.day[d]);
        }
        for (int r = 0; r < 3; ++r) {
            const Period& p = c.rows[r];
            box(kRowBox[n - 1][r])->setChecked(p.enabled);
            edit(kFirstEdit[n - 1] + 2 * r)->setText(QString::fromStdString(p.startText));
            edit(kFirstEdit[n - 1] + 2 * r + 1)->setText(QString::fromStdString(p.endText));
        }
        m_channels[n - 1] = c;
    }

    // The README's weekly rule: on while the clock is inside one of the
    // channel's periods on one of its weekdays, ends included, to the ms.
    // Also how many writes the tick makes: one per period that covers now,
    // one for a channel that none covers.
    std::pair<uint8_t, int> weeklyOracle() const {
        const int ms = m_now % kDay * 1000 + m_nowMs;
        const int weekday = (m_now / kDay + 1) % 7 + 1;
        uint8_t byte = 0;
        int writes = 0;
        for (int n = 1; n <= 8; ++n) {
            const Channel& c = m_channels[n - 1];
            int covering = 0;
            for (const Period& p : c.rows) {
                covering += c.day[weekday] && p.enabled && p.start <= ms && ms <= p.end;
            }
            byte |= covering > 0 ? 1 << (n - 1) : 0;
            writes += std::max(covering, 1);
        }
        return {byte, writes};
    }

    std::string where() const {
        static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        std::ostringstream o;
        o << "seed " << m_seed << " (" << kLocales[m_seed % std::size(kLocales)].name << "), "
          << kDays[m_now / kDay] << " " << two(m_now % kDay / 3600) << ":" << two(m_now / 60 % 60)
          << ":" << two(m_now % 60) << "." << (m_nowMs < 100 ? "0" : "") << two(m_nowMs);
        return o.str();
    }

    void expectRelays(const char* after) {
        const uint8_t got = relays();
        if (got != m_expected) {
            ADD_FAILURE() << where() << ", after " << after << ": relays 0x" << std::hex << int(got)
                          << ", expected 0x" << int(m_expected);
            m_expected = got; // report each divergence once
            ++m_faults;
        }
    }

    static std::string state(bool checked, bool usable) {
        return std::string(checked ? "checked" : "unchecked") + (usable ? "" : " greyed");
    }
    static std::string state(const QCheckBox* b) {
        return state(b->isChecked(), b->isEnabledTo(b->parentWidget()));
    }

    // The rows' boxes as the README tells them: a checked box greys out
    // until its row fires; a row's round button leaves only that row usable.
    void expectRows(const char* after) {
        for (int n = 1; n <= 8; ++n) {
            const PointRow& r = m_points[n - 1];
            QCheckBox* off = box(9 - n);
            QCheckBox* on = box(17 - n);
            const bool same = off->isChecked() == (r.pending == Pending::Off) &&
                              on->isChecked() == (r.pending == Pending::On) &&
                              off->isEnabledTo(off->parentWidget()) == r.offUsable &&
                              on->isEnabledTo(on->parentWidget()) == r.onUsable;
            if (!same) {
                ADD_FAILURE() << where() << ", after " << after << ": the row of channel " << n
                              << ": 关 " << state(off) << " and 开 " << state(on)
                              << ", expected 关 " << state(r.pending == Pending::Off, r.offUsable)
                              << " and 开 " << state(r.pending == Pending::On, r.onUsable);
                ++m_faults;
                return;
            }
        }
    }

    // -- the user's actions, each followed by the oracle's account of it --

    void chooseMode(Mode mode) {
        radio(mode == Mode::Manual ? 3 : mode == Mode::TimePoint ? 5 : 14)->click();
        m_mode = mode;
        m_armed = false;
        m_expected = 0;
        if (mode == Mode::TimePoint) {
            m_lastCompared = m_now - 1; // from the second the clock is in
        }
        expectRelays("a mode change");
        expectRows("a mode change");
    }
    void allOnOff(bool on) {
        button(on ? 2 : 3)->click();
        m_expected = on ? 0xFF : 0x00;
        for (PointRow& r : m_points) { // the rows' texts go back to the prompt
            r.pending = Pending::None;
            r.fires.reset();
        }
        expectRelays(on ? "全开" : "全关");
        expectRows(on ? "全开" : "全关");
    }
    void arm() {
        button(5)->click();
        m_armed = true;
        EXPECT_TRUE(m_form->Timer5->enabled()) << where();
        expectRelays("设定");
    }
    void stop() {
        button(6)->click();
        m_armed = false;
        m_expected = 0;
        expectRelays("停止定时控制");
    }
    void armPoint(int n, bool on, const platform::TimeFormat& f, Generator& g) {
        PointRow& r = m_points[n - 1];
        const int pick = g.below(10);
        const int target = (m_now + 1 +
                            g.below(pick < 4   ? 120
                                    : pick < 7 ? 4 * 3600
                                               : kDay - 1)) %
                           kDay;
        std::string text = clockText(target, f);
        r.fires = target;
        if (g.chance(10)) { // a form the clock never shows: never fires
            text =
                g.chance(50) ? " " + text : text.substr(0, text.rfind(f.separator.toStdString()));
            r.fires.reset();
        }
        edit(9 - n)->setText(QString::fromStdString(text));
        box(on ? 17 - n : 9 - n)->click();
        const int bit = 1 << (n - 1);
        r.pending = on ? Pending::On : Pending::Off;
        r.onUsable = !on;
        r.offUsable = on;
        m_expected = on ? (m_expected & ~bit) : (m_expected | bit);
        expectRelays(on ? "checking 开" : "checking 关");
        expectRows(on ? "checking 开" : "checking 关");
    }
    void selectPointRow(int n) {
        radio(14 - n)->click();
        if (std::exchange(m_selectedRow, n) == n) {
            return; // it was selected already: nothing happens
        }
        for (int i = 1; i <= 8; ++i) {
            PointRow& r = m_points[i - 1];
            r.pending = Pending::None;
            r.offUsable = r.onUsable = r.editUsable = i == n;
        }
        m_expected = 0;
        expectRelays("a row's round button");
        expectRows("a row's round button");
    }

    // One second: the tick of whichever second timer runs, then the check.
    void tick() {
        const uint64_t before = latches();
        EXPECT_EQ(m_form->Timer5->enabled(), m_mode == Mode::Weekly && m_armed) << where();
        EXPECT_EQ(m_form->Timer3->enabled(), m_mode == Mode::TimePoint) << where();
        uint64_t expectedLatches = 0;
        ++m_ticks[m_mode == Mode::Weekly && m_armed ? 0 : m_mode == Mode::TimePoint ? 1 : 2];
        if (m_mode == Mode::Weekly && m_armed) {
            emit m_form->Timer5->timer();
            int writes = 0;
            std::tie(m_expected, writes) = weeklyOracle();
            expectedLatches = static_cast<uint64_t>(writes);
        } else if (m_mode == Mode::TimePoint) {
            emit m_form->Timer3->timer();
            for (int second = m_lastCompared + 1; second <= m_now; ++second) {
                for (int n = 1; n <= 8; ++n) {
                    PointRow& r = m_points[n - 1];
                    if (r.pending == Pending::None || r.fires != second % kDay) {
                        continue;
                    }
                    const int bit = 1 << (n - 1);
                    m_expected = r.pending == Pending::On ? m_expected | bit : m_expected & ~bit;
                    (r.pending == Pending::On ? r.onUsable : r.offUsable) = true;
                    r.pending = Pending::None;
                    ++expectedLatches;
                }
            }
            m_lastCompared = m_now;
        }
        expectRelays("the tick");
        if (expectedLatches > 0 && m_mode == Mode::TimePoint) {
            expectRows("a row fired");
        }
        const uint64_t latched = latches() - before;
        if (latched != expectedLatches) {
            ADD_FAILURE() << where() << ": the tick latched " << latched << " times, expected "
                          << expectedLatches;
            ++m_faults;
        }
    }

    // One random action of a user in the current mode, with the mode's
    // controls as the README describes them.
    void act(Generator& g, const platform::TimeFormat& f) {
        if (std::exchange(m_backToPoints, false)) {
            chooseMode(Mode::TimePoint);
            return;
        }
        const int pick = g.below(100);
        switch (m_mode) {
        case Mode::Weekly:
            if (m_armed) {
                if (pick < 30) {
                    allOnOff(true);
                } else if (pick < 45) {
                    allOnOff(false);
                } else if (pick < 55) {
                    stop();
                } else if (pick < 65) {
                    chooseMode(Mode::TimePoint);
                } else if (pick < 70) {
                    chooseMode(Mode::Manual);
                }
            } else if (pick < 70) { // a channel's schedule changed, then armed again
                const int n = 1 + g.below(8);
                type(n, g.channel(f));
                arm();
            } else {
                pick < 80   ? allOnOff(true)
                : pick < 90 ? allOnOff(false)
                            : chooseMode(Mode::TimePoint);
            }
            return;
        case Mode::TimePoint:
            if (pick < 75) {
                // Check an enabled box of a row whose edit can be typed in.
                std::vector<std::pair<int, bool>> usable;
                for (int n = 1; n <= 8; ++n) {
                    const PointRow& r = m_points[n - 1];
                    for (const bool on : {false, true}) {
                        if (r.editUsable && (on ? r.onUsable : r.offUsable)) {
                            usable.emplace_back(n, on);
                        }
                    }
                }
                if (!usable.empty()) {
                    const auto [n, on] =
                        usable[static_cast<size_t>(g.below(static_cast<int>(usable.size())))];
                    armPoint(n, on, f, g);
                }
            } else if (pick < 78) {
                selectPointRow(1 + g.below(8));
            } else {
                chooseMode(pick < 95 ? Mode::Weekly : Mode::Manual);
            }
            return;
        case Mode::Manual:
            chooseMode(pick < 40 ? Mode::TimePoint : Mode::Weekly);
            return;
        }
    }

    // One week on the virtual relay box, or on the box in memory.
    void runWeek(uint32_t seed, bool inMemory) {
        m_seed = seed;
        m_inMemory = inMemory;
        Generator g(seed);
        const Locale& locale = kLocales[seed % std::size(kLocales)];
        platform::setCurrentTimeFormat(locale.format);
        setTime(0, 0);
        m_form = std::make_unique<TForm1>();
        Form1 = m_form.get();
        m_form->FormCreate(m_form.get());
        const port::PortIoRoutines library = port::PortIoTable;
        if (m_inMemory) {
            port::PortIoTable = kMemoryRoutines;
        }
        port::WriteRelayByte(0);
        m_points = {};
        m_faults = 0;
        m_expected = 0;
        m_mode = Mode::Manual;
        m_backToPoints = false;
        m_selectedRow = 0;
        chooseMode(Mode::Weekly);
        for (int n = 1; n <= 8; ++n) {
            type(n, g.channel(locale.format));
        }
        arm();

        const auto began = std::chrono::steady_clock::now();
        const uint64_t latchesBefore = latches();
        const uint64_t pausedBefore = m_sleeper.total;
        // About one action every two hours, each between two ticks.
        int nextAction = g.below(4 * 3600);
        for (int second = 0; second < kWeek && m_faults < 5; ++second) {
            // Mostly on time, sometimes late; now and then a tick comes a
            // second late (a busy machine) or twice in one second.
            const int roll = g.below(5000);
            if (roll != 0) {
                setTime(second, platform::Timer::kSecondMarginMs + g.below(g.chance(50) ? 4 : 40));
                tick();
            }
            if (roll == 1) {
                setTime(second, 50 + g.below(40));
                tick();
            }
            int ms = 100;
            while (second == nextAction) {
                ms = std::min(999, ms + g.below(200));
                setTime(second, ms);
                act(g, locale.format);
                nextAction = second + g.below(4 * 3600);
                // Back to the time-point mode in the very second a waiting
                // row names.
                if (m_mode != Mode::TimePoint && g.chance(60)) {
                    for (const PointRow& r : m_points) {
                        if (r.pending != Pending::None && r.fires) {
                            const int today = second - second % kDay + *r.fires;
                            nextAction = today > second ? today : today + kDay;
                            m_backToPoints = true;
                            break;
                        }
                    }
                }
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("seed %u%s: %d ticks of the weekly runner, %d of the time-point rows, "
                    "%llu latches, %.1f s\n",
                    seed, inMemory ? "" : " on the virtual relay box", m_ticks[0], m_ticks[1],
                    static_cast<unsigned long long>(latches() - latchesBefore), seconds);
        m_ticks = {};
        EXPECT_EQ(m_sleeper.total - pausedBefore, 4 * (latches() - latchesBefore))
            << "seed " << seed << ": every latch pauses twice for 2 ms";
        for (const platform::RecordingDialogs::Box& b : m_dialogs.boxes) {
            ADD_FAILURE() << "seed " << seed << ": a box " << b.text.toStdString();
        }
        m_dialogs.boxes.clear();
        Form1 = nullptr;
        m_form.reset();
        port::PortIoTable = library;
    }

    winio::sim::Reader m_box;
    platform::RecordingDialogs m_dialogs;
    CountingSleeper m_sleeper;
    platform::ManualClock m_clock;
    platform::TimeFormat m_savedFormat;
    std::unique_ptr<TForm1> m_form;

    uint32_t m_seed = 0;
    int m_now = 0, m_nowMs = 0;
    int m_faults = 0;
    Mode m_mode = Mode::Manual;
    bool m_armed = false;
    uint8_t m_expected = 0;
    int m_lastCompared = -1;
    std::array<Channel, 8> m_channels{};
    std::array<PointRow, 8> m_points{};
    std::array<int, 3> m_ticks{}; // weekly runner, time-point rows, neither
    bool m_inMemory = false;
    bool m_backToPoints = false;
    int m_selectedRow = 0; // whose round button is checked; 0 for none
};

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

TEST_F(Week, EverySecondOfSeededWeeksMatchesTheReadmesRules) {
    const int runs = envInt("VANTRELO_WEEK_RUNS", 24);
    const int first = envInt("VANTRELO_WEEK_SEED", 1);
    const int onTheBox = envInt("VANTRELO_WEEK_ON_BOX", 1);
    for (int i = 0; i < runs && !HasFailure(); ++i) {
        runWeek(static_cast<uint32_t>(first + i), i >= onTheBox);
    }
}

} // namespace
