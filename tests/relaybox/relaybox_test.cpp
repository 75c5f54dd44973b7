/*
 * Tests a window that mirrors a virtual relay box kept in a memory-mapped file, and the relaybox
 * program that shows or cuts it. The view tests pass hand-made Snapshots to RelayBoxView and read
 * lamps and labels back by object name. The window tests play the controller: BoxFile changes the
 * shared state and a direct call of poll() brings it to the window, so no event loop has to run.
 * The command tests start the real binary, then compare its exit status, its output and the box
 * file. A QApplication must exist before the first widget, which ensureApp sees to.
 */
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "relaybox/relayboxview.h"
#include "relaybox/relayboxwindow.h"
#include "winio/simfile.h"

namespace {

using relaybox::RelayBoxView;
using relaybox::RelayBoxWindow;
using relaybox::RelayLamp;
using winio::sim::SharedState;
using winio::sim::Snapshot;

const QString kWaiting = QStringLiteral("等待控制程序…");
const QString kExited = QStringLiteral("控制程序已退出，继电器保持最后状态");

// The application is a function-local static: it is made by the first call and lives until the
// process ends, as Qt allows one at a time. Later calls return at once.
void ensureApp() {
    if (QApplication::instance())
        return;
    // Has to happen before the application is constructed, which is when Qt picks its platform.
    // The offscreen one needs no display; a platform set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they have to live as long as it does.
    static int argc = 1;
    static char name[] = "relaybox_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
}

// A missing label yields "<no NAME>" instead of a null dereference, so the comparison fails with
// the name in its message. findChild searches the whole tree, which lets the same call serve a
// bare view and a window around it.
QString labelText(const QWidget& w, const char* name) {
    const auto* label = w.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// Lit channels as a relay byte, read from the lamps by their object names.
unsigned litChannels(const QWidget& w) {
    // Channel n is bit n - 1: with lamps 1, 3, 6 and 8 lit the byte is 0x01 + 0x04 + 0x20 + 0x80 =
    // 0xA5.
    unsigned byte = 0;
    for (int n = 1; n <= 8; ++n) {
        const auto* lamp = w.findChild<RelayLamp*>(QStringLiteral("Relay%1").arg(n));
        if (!lamp) {
            ADD_FAILURE() << "no lamp Relay" << n;
            // The failure is already recorded; going on still reads the other lamps.
            continue;
        }
        // The colour is checked along the way, so each test that reads the byte also checks what
        // the user sees. isKnown is asked first because an unknown lamp must be grey whatever isOn
        // says.
        const QColor shown = !lamp->isKnown() ? QColor(160, 160, 160)
                             : lamp->isOn()   ? QColor(255, 0, 0)
                                              : QColor(0, 128, 0);
        EXPECT_EQ(lamp->color(), shown) << "channel " << n;
        if (lamp->isOn())
            byte |= 1U << (n - 1);
    }
    return byte;
}

// How many of the eight lamps show a state; the others are grey.
int knownLamps(const QWidget& w) {
    const auto lamps = w.findChildren<RelayLamp*>();
    return static_cast<int>(
        std::count_if(lamps.begin(), lamps.end(), [](const RelayLamp* l) { return l->isKnown(); }));
}

const QString kUnknown = QStringLiteral("继电器状态未知（灰色）");
// Just the start of the status line: the reason follows it, so the tests compare with startsWith.
const QString kPowerCutFailed = QStringLiteral("断电失败：");

// Live processes, since a writer whose PID is gone shows as exited.
uint32_t self() {
    return static_cast<uint32_t>(::getpid());
}
// A second process that is not this one: it plays a restarted controller, and the writer of boxes
// made for the command tests.
uint32_t parentPid() {
    return static_cast<uint32_t>(::getppid());
}
// Fits a box whose last latch was made with self() as the writer.
QString connected() {
    return QStringLiteral("控制程序已连接 (PID %1)").arg(self());
}

// A default Snapshot is not valid and shows as an unknown box; this one is known, with its relays
// off and no writer.
Snapshot validSnapshot() {
    Snapshot s;
    s.valid = true;
    return s;
}

TEST(RelayBoxView, LampsFollowTheRelayBitsChannelNIsBitNMinus1) {
    ensureApp();
    RelayBoxView view;
    const char16_t* const names[] = {u"第一路", u"第二路", u"第三路", u"第四路",
                                     u"第五路", u"第六路", u"第七路", u"第八路"};
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(labelText(view, qPrintable(QStringLiteral("RelayName%1").arg(n))),
                  QString::fromUtf16(names[n - 1]));
    }
    // 0xA5: channels 1, 3, 6 and 8.
    for (unsigned relays : {0x00U, 0x01U, 0x80U, 0xA5U, 0x5AU, 0xFFU, 0x00U}) {
        // One view takes the values in turn, so the 0x00 after 0xFF also shows that lit lamps go
        // dark again. 0x5A is 0xA5 with its bits flipped, which changes all eight lamps in one
        // step.
        Snapshot s = validSnapshot();
        s.relays = static_cast<uint8_t>(relays);
        view.showSnapshot(s);
        EXPECT_EQ(litChannels(view), relays) << std::hex << relays;
    }
    Snapshot s = validSnapshot();
    s.relays = 0xA5;
    view.showSnapshot(s);
    // Reads the lamps through lamp(n), which counts from 1, as a check on the object names that
    // litChannels relies on.
    std::vector<int> on;
    for (int n = 1; n <= 8; ++n) {
        if (view.lamp(n)->isOn())
            on.push_back(n);
    }
    EXPECT_EQ(on, (std::vector<int>{1, 3, 6, 8}));
}

TEST(RelayBoxView, ShowsTheRegistersOfTheBoxBaseInHex) {
    ensureApp();
    struct Case {
        uint16_t base;
        const char16_t* port;
        const char16_t* data;
        const char16_t* control;
    };
    const Case cases[] = {
        {0x278, u"端口 0x278", u"数据寄存器 0x01", u"控制寄存器 0x0B"},
        {0x378, u"端口 0x378", u"数据寄存器 0xFF", u"控制寄存器 0x00"},
        {0x3BC, u"端口 0x3BC", u"数据寄存器 0x3C", u"控制寄存器 0xE1"},
        // Not one of the three bases: no registers to show.
        {0x123, u"端口 0x123", u"数据寄存器 —", u"控制寄存器 —"},
    };
    RelayBoxView view;
    for (const Case& c : cases) {
        Snapshot s = validSnapshot();
        // Index 0 belongs to 0x278, 1 to 0x378 and 2 to 0x3BC. The values differ from slot to
        // slot, so a view that picks the wrong slot shows a wrong number: base 0x3BC must give
        // 0x3C and 0xE1.
        const uint8_t data[] = {0x01, 0xFF, 0x3C};
        const uint8_t control[] = {0x0B, 0x00, 0xE1};
        std::memcpy(s.data, data, sizeof data);
        std::memcpy(s.control, control, sizeof control);
        s.boxBase = c.base;
        view.showSnapshot(s);
        EXPECT_EQ(labelText(view, "PortLabel"), QString::fromUtf16(c.port));
        EXPECT_EQ(labelText(view, "DataLabel"), QString::fromUtf16(c.data));
        EXPECT_EQ(labelText(view, "ControlLabel"), QString::fromUtf16(c.control));
    }
}

// A writer's PID decides first. Without one, a write to some base or a latch proves that a
// controller was there and has left; with neither, the view is still waiting.
TEST(RelayBoxView, StatusLineTellsWhetherAControllerIsThere) {
    ensureApp();
    struct Case {
        const char* what;
        Snapshot snapshot;
        QString status;
    };
    std::vector<Case> cases;
    cases.push_back({"no file", Snapshot{}, kWaiting});
    cases.push_back({"file, nothing written", validSnapshot(), kWaiting});
    Snapshot s = validSnapshot();
    // The view takes the PID as it stands. No file is read here, so no such process has to exist.
    s.writerPid = 1234;
    cases.push_back({"controller holds the box", s, QStringLiteral("控制程序已连接 (PID 1234)")});
    s.written[2] = true;
    s.latchCount = 3;
    s.writerPid = 4000000;
    cases.push_back({"controller wrote", s, QStringLiteral("控制程序已连接 (PID 4000000)")});
    // The writes and the latch count stay in the snapshot; clearing the PID alone must turn
    // "connected" into "exited".
    s.writerPid = 0;
    cases.push_back({"controller gone after writes and latches", s, kExited});
    s = validSnapshot();
    s.written[0] = true;
    cases.push_back({"gone after a write to another base", s, kExited});
    s = validSnapshot();
    s.latchCount = 1;
    cases.push_back({"gone after a latch", s, kExited});

    RelayBoxView view;
    for (const Case& c : cases) {
        view.showSnapshot(c.snapshot);
        EXPECT_EQ(labelText(view, "StatusLabel"), c.status) << c.what;
    }
}

TEST(RelayBoxView, LatchCountAndLocalTimeOfTheLastLatch) {
    ensureApp();
    // UTC+8 without DST, written out so that no zone database is needed.
    setenv("TZ", "CST-8", 1);
    // A POSIX TZ string gives what is added to local time to reach UTC, so -8 lies east of it.
    // tzset makes the C library take the new value in.
    tzset();
    constexpr uint64_t k2024May01At060312Utc = 1714543392ULL * 1000000000ULL;
    struct Case {
        uint64_t count;
        uint64_t realtimeNs;
        const char16_t* countText;
        const char16_t* timeText;
    };
    // 06:03:12 UTC is 14:03:12 in this zone. The last row adds 18 hours, which makes 32:03:12, or
    // 08:03:12 on the next day. Its count is the largest 64-bit value, which would print as -1 if
    // it passed through a signed type. With a count of 0 there is no latch time to show.
    const Case cases[] = {
        {0, 0, u"锁存次数 0", u"最后锁存 —"},
        {12, k2024May01At060312Utc + 345678901, u"锁存次数 12", u"最后锁存 14:03:12.345"},
        // Milliseconds are cut, not rounded up into the next second.
        {13, k2024May01At060312Utc + 999999999, u"锁存次数 13", u"最后锁存 14:03:12.999"},
        {18446744073709551615ULL, k2024May01At060312Utc + 18ULL * 3600 * 1000000000,
         u"锁存次数 18446744073709551615", u"最后锁存 08:03:12.000"},
    };
    RelayBoxView view;
    for (const Case& c : cases) {
        Snapshot s = validSnapshot();
        s.latchCount = c.count;
        s.lastLatchRealtimeNs = c.realtimeNs;
        view.showSnapshot(s);
        EXPECT_EQ(labelText(view, "LatchCountLabel"), QString::fromUtf16(c.countText));
        EXPECT_EQ(labelText(view, "LastLatchLabel"), QString::fromUtf16(c.timeText));
    }
    // TZ belongs to the whole process, so it is dropped and read again before other tests format a
    // time.
    unsetenv("TZ");
    tzset();
}

TEST(RelayBoxView, RedrawsOnlyTheLampsThatChanged) {
    ensureApp();
    RelayBoxView view;
    // From unknown to known, every lamp changes.
    Snapshot s = validSnapshot();
    view.showSnapshot(s);
    // Collects each lamp's own count of changes, channel 1 first, so that a needless redraw shows
    // up as a higher number.
    auto changes = [&] {
        std::vector<unsigned> c;
        for (int n = 1; n <= 8; ++n)
            c.push_back(view.lamp(n)->changes());
        return c;
    };
    EXPECT_EQ(changes(), std::vector<unsigned>(8, 1));
    s.relays = 0x01;
    view.showSnapshot(s);
    const auto before = changes();
    EXPECT_EQ(before, (std::vector<unsigned>{2, 1, 1, 1, 1, 1, 1, 1}));
    // The same snapshot again: no count may move.
    view.showSnapshot(s);
    EXPECT_EQ(changes(), before);
    s.relays = 0x03;
    // A new latch count changes a label but no lamp. Going from 0x01 to 0x03 flips bit 1 alone, so
    // channel 2 is the one that counts up.
    s.latchCount = 1;
    view.showSnapshot(s);
    EXPECT_EQ(changes(), (std::vector<unsigned>{2, 2, 1, 1, 1, 1, 1, 1}));
}

// Before, an unknown box drew eight green lamps, which reads as all off.
TEST(RelayBoxView, LampsOfAnUnknownBoxAreGreyAndSaySo) {
    ensureApp();
    RelayBoxView view;
    EXPECT_EQ(knownLamps(view), 0) << "nothing shown yet";
    EXPECT_EQ(view.lamp(1)->color(), QColor(160, 160, 160));
    EXPECT_EQ(labelText(view, "LampStateLabel"), kUnknown);
    Snapshot s = validSnapshot();
    s.relays = 0x00;
    view.showSnapshot(s);
    EXPECT_EQ(knownLamps(view), 8);
    EXPECT_EQ(view.lamp(1)->color(), QColor(0, 128, 0));
    EXPECT_EQ(labelText(view, "LampStateLabel"), QString());
    // The box was known a moment ago: an invalid snapshot has to take the lamps back to grey and
    // not leave them at their last state.
    view.showSnapshot(Snapshot{}, QStringLiteral("refused"));
    EXPECT_EQ(knownLamps(view), 0);
    EXPECT_FALSE(view.lamp(1)->isOn());
    EXPECT_EQ(labelText(view, "LampStateLabel"), kUnknown);
}

// A box file written by hand, as the sim backend lays it out.
class BoxFile {
public:
    // Creates the file, gives it its full size and maps it; a step that fails throws, which ends
    // the test. With header set to false the file stays all zeros, like one whose controller has
    // not finished making it.
    explicit BoxFile(const std::string& path, bool header = true) {
        // O_EXCL makes this fail if something is already at the path, so a test cannot pick up a
        // leftover box by mistake.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (m_fd >= 0)
            ::fchmod(m_fd, 0600);
        // Growing the file comes before using the map, as touching pages past the end of a file
        // raises SIGBUS. The new bytes are zero: no writer, no latches, relays off.
        if (m_fd < 0 || ::ftruncate(m_fd, sizeof(SharedState)) != 0)
            throw std::runtime_error("cannot create " + path);
        // Shared, so that what is stored here reaches the window's and the child processes' view
        // of the same file.
        void* p = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map " + path);
        m_state = static_cast<SharedState*>(p);
        if (header)
            writeHeader();
    }
    ~BoxFile() {
        ::munmap(m_state, sizeof(SharedState));
        ::close(m_fd);
    }
    // A copy would unmap the state and close the descriptor a second time.
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    // The magic goes last: a reader that sees it sees the rest.
    void writeHeader() {
        m_state->version = winio::sim::kVersion;
        m_state->size = sizeof(SharedState);
        m_state->boxBase = 0x378;
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(m_state->magic, winio::sim::kMagic, sizeof m_state->magic);
    }

    // Changes the state under the sequence lock, as the one writer does.
    template <class F> void change(F f) {
        // The sequence is odd while f runs and even again afterwards, for example 0, then 1 during
        // the first change, then 2. That is how a reader of a sequence lock tells a half-made
        // change from a finished one.
        m_state->sequence.fetch_add(1);
        f(*m_state);
        m_state->sequence.fetch_add(1);
    }

    // A controller on 0x378 that wrote and latched `relays`.
    void latch(uint32_t pid, uint8_t relays) {
        // Slot 1 is the one of port 0x378, which writeHeader names as the box's base. The counters
        // are added to, so a second latch in the same file shows as 2, whichever PID makes it.
        change([&](SharedState& s) {
            s.writerPid = pid;
            s.regs[1].data = relays;
            s.regs[1].control = 0;
            s.regs[1].written = 1;
            s.relays = relays;
            s.latchCount.fetch_add(1);
            s.lastLatchRealtimeNs = 1714543392ULL * 1000000000ULL;
            s.writeCount.fetch_add(4);
        });
    }

    // Works on the open descriptor, so it reaches this box's file whatever has become of the path.
    void setMode(mode_t mode) { ::fchmod(m_fd, mode); }
    // Giving a file away needs root, so the tests that call this skip themselves without it. A
    // group of -1 leaves the group as it is.
    void setOwner(uid_t uid) { ASSERT_EQ(::fchown(m_fd, uid, static_cast<gid_t>(-1)), 0); }

private:
    int m_fd = -1;
    SharedState* m_state = nullptr;
};

class RelayBoxWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        ASSERT_TRUE(m_dir.isValid());
    }
    QTemporaryDir m_dir;
    // Built from m_dir, which therefore has to be declared first. The fixture makes no file there:
    // a test plants its own, or leaves the path empty on purpose.
    const std::string m_path = m_dir.filePath(QStringLiteral("box")).toStdString();
};

TEST_F(RelayBoxWindowTest, WaitsForTheFileThenFollowsItAndKeepsRelaysAfterTheControllerExits) {
    RelayBoxWindow window(m_path);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("虚拟继电器盒"));
    EXPECT_FALSE(window.isMapped());
    EXPECT_EQ(labelText(window, "StatusLabel"), kWaiting);
    EXPECT_EQ(knownLamps(window), 0) << "no box yet";
    EXPECT_EQ(labelText(window, "LampStateLabel"), kUnknown);

    // Polling without a file has to be harmless, as the window may be started long before the
    // controller.
    window.poll();
    EXPECT_FALSE(window.isMapped());

    BoxFile box(m_path);
    window.poll();
    ASSERT_TRUE(window.isMapped());
    // The header is there but no writer, write or latch: the lamps turn from grey to a known "off"
    // while the status line goes on waiting.
    EXPECT_EQ(labelText(window, "StatusLabel"), kWaiting);
    EXPECT_EQ(labelText(window, "PortLabel"), QStringLiteral("端口 0x378"));
    EXPECT_EQ(litChannels(window), 0x00U);
    EXPECT_EQ(knownLamps(window), 8);
    EXPECT_EQ(labelText(window, "LampStateLabel"), QString());

    box.latch(self(), 0xA5);
    window.poll();
    EXPECT_EQ(litChannels(window), 0xA5U);
    EXPECT_EQ(labelText(window, "StatusLabel"), connected());
    EXPECT_EQ(labelText(window, "DataLabel"), QStringLiteral("数据寄存器 0xA5"));
    EXPECT_EQ(labelText(window, "ControlLabel"), QStringLiteral("控制寄存器 0x00"));
    EXPECT_EQ(labelText(window, "LatchCountLabel"), QStringLiteral("锁存次数 1"));
    // The exact text depends on the time zone of the machine, so the test asks just for something
    // other than the dash.
    EXPECT_NE(labelText(window, "LastLatchLabel"), QStringLiteral("最后锁存 —"));

    // A controller that leaves in good order clears its PID and touches nothing else, so the
    // relays have to stay at 0xA5.
    box.change([](SharedState& s) { s.writerPid = 0; });
    window.poll();
    EXPECT_EQ(labelText(window, "StatusLabel"), kExited);
    EXPECT_EQ(litChannels(window), 0xA5U);

    // A restarted controller starts by writing 0.
    box.latch(parentPid(), 0x00);
    window.poll();
    EXPECT_EQ(labelText(window, "StatusLabel"),
              QStringLiteral("控制程序已连接 (PID %1)").arg(parentPid()));
    // The count lives in the file, not in the controller: it goes on from the first one's latch.
    EXPECT_EQ(labelText(window, "LatchCountLabel"), QStringLiteral("锁存次数 2"));
    EXPECT_EQ(litChannels(window), 0x00U);
}

TEST_F(RelayBoxWindowTest, RetriesUntilTheControllerHasWrittenTheHeader) {
    RelayBoxWindow window(m_path);
    // The file already has its full size but no magic, so size alone must not be enough to accept
    // it.
    BoxFile box(m_path, /*header=*/false);
    window.poll();
    EXPECT_FALSE(window.isMapped());
    EXPECT_EQ(labelText(window, "StatusLabel"), kWaiting);
    EXPECT_EQ(knownLamps(window), 0) << "a file still being made";

    // Same window, same file: an attempt that failed must not keep a later poll from succeeding.
    box.writeHeader();
    box.latch(self(), 0x0F);
    window.poll();
    EXPECT_TRUE(window.isMapped());
    EXPECT_EQ(litChannels(window), 0x0FU);
}

TEST_F(RelayBoxWindowTest, KeepsTheLastStateWhenTheFileGoesAndFollowsANewOne) {
    RelayBoxWindow window(m_path);
    {
        BoxFile old(m_path);
        old.latch(self(), 0xF0);
        window.poll();
        ASSERT_EQ(litChannels(window), 0xF0U);
        // Removing the name leaves the file itself alive for those who have it open or mapped, so
        // the state the window has shown is still valid.
        ASSERT_EQ(::unlink(m_path.c_str()), 0);
    }
    window.poll();
    EXPECT_EQ(litChannels(window), 0xF0U);

    // Same path but a different file: the window has to follow the path and not the file it opened
    // first.
    BoxFile fresh(m_path);
    fresh.latch(self(), 0x0F);
    window.poll();
    EXPECT_EQ(litChannels(window), 0x0FU);
    EXPECT_EQ(labelText(window, "StatusLabel"), connected());
}

TEST_F(RelayBoxWindowTest, KilledControllerShowsAsExited) {
    // A PID that is gone: a child that ended and was reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child without running the exit handlers and buffers it copied from the test
    // program.
    if (child == 0)
        ::_exit(0);
    // The child has to be reaped as well: until then it is a zombie and its PID still counts as an
    // existing process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    BoxFile box(m_path);
    // The PID stays in the file, as a killed controller cannot clear it. "Exited" therefore has to
    // come from finding the process gone.
    box.latch(static_cast<uint32_t>(child), 0x81);
    RelayBoxWindow window(m_path);
    // No poll came before this: the constructor itself takes a first look at the file.
    EXPECT_EQ(labelText(window, "StatusLabel"), kExited);
    EXPECT_EQ(litChannels(window), 0x81U);
}

TEST_F(RelayBoxWindowTest, FileThatShrinksIsLetGoWithTheReason) {
    RelayBoxWindow window(m_path);
    BoxFile box(m_path);
    box.latch(self(), 0x3C);
    window.poll();
    ASSERT_TRUE(window.isMapped());
    // Before, the next look at the map was SIGBUS.
    ASSERT_EQ(::truncate(m_path.c_str(), 64), 0);
    window.poll();
    EXPECT_FALSE(window.isMapped());
    EXPECT_TRUE(labelText(window, "StatusLabel").contains(QStringLiteral("shrank to 64 bytes")))
        << labelText(window, "StatusLabel").toStdString();
    EXPECT_EQ(litChannels(window), 0x3CU) << "the last state stays";
    // The file is still 64 bytes long, so trying it afresh has to give a reason too, and not
    // return to plain waiting.
    window.poll();
    EXPECT_TRUE(labelText(window, "StatusLabel").contains(QStringLiteral("bytes")));
}

TEST_F(RelayBoxWindowTest, FileOthersCanReadIsRefusedWithTheReason) {
    BoxFile box(m_path);
    box.setMode(0644);
    box.latch(self(), 0xFF);
    RelayBoxWindow window(m_path);
    EXPECT_FALSE(window.isMapped());
    EXPECT_EQ(litChannels(window), 0x00U);
    EXPECT_EQ(knownLamps(window), 0) << "a box it cannot read";
    EXPECT_TRUE(labelText(window, "StatusLabel").contains(QStringLiteral("chmod 600")))
        << labelText(window, "StatusLabel").toStdString();
    // The refusal is not final: once the mode is right, the next poll accepts the same file.
    box.setMode(0600);
    window.poll();
    EXPECT_TRUE(window.isMapped());
    EXPECT_EQ(labelText(window, "StatusLabel"), connected());
}

// What is written to standard error (descriptor 2) in a scope.
class StderrCapture {
public:
    // Swaps descriptor 2 itself, so output that goes round the stderr stream is caught too. The
    // flush comes first, or text written earlier could land in the capture.
    StderrCapture() {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so that failures reported afterwards reach the real
    // standard error again.
    std::string text() {
        restore();
        std::string out;
        std::rewind(m_file);
        // c is an int because EOF lies outside the range of a byte; in a char, 0xFF could be taken
        // for the end.
        for (int c; (c = std::fgetc(m_file)) != EOF;)
            out += static_cast<char>(c);
        return out;
    }

private:
    // Called by text() and again by the destructor: m_saved is -1 after the first time, which
    // makes the second call do nothing. The flush has to come before the descriptor is switched
    // back, else buffered text would miss the file.
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

// A service's box, as its user vantrelo (uid 997) makes it. Before, it was
// refused with "remove it", which is no advice for a box a service uses.
TEST_F(RelayBoxWindowTest, AnotherUsersBoxIsShownReadOnly) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the box to another user needs root";
    constexpr uid_t kService = 997;
    for (const mode_t mode : {0600, 0640}) {
        SCOPED_TRACE(mode);
        ::unlink(m_path.c_str());
        // The path was unlinked just above because BoxFile insists on a new file, and the one from
        // the round before would still be there.
        BoxFile box(m_path);
        box.latch(self(), 0xA5);
        box.setMode(mode);
        box.setOwner(kService);
        // Starts before the window is built, since its constructor already looks at the box.
        StderrCapture err;
        RelayBoxWindow window(m_path);
        window.poll();
        const std::string said = err.text();
        ASSERT_TRUE(window.isMapped()) << window.problem();
        EXPECT_TRUE(window.isReadOnly());
        EXPECT_EQ(litChannels(window), 0xA5U);
        EXPECT_EQ(labelText(window, "StatusLabel"), connected());
        const QString access = labelText(window, "AccessLabel");
        EXPECT_TRUE(access.contains(QStringLiteral("只读")) && access.contains(u"uid 997"))
            << access.toStdString();
        // rfind with position 0 tries the very start alone, which makes this a "starts with"
        // check.
        EXPECT_EQ(said.rfind("relaybox: " + m_path + " belongs to user ", 0), 0u) << said;
        EXPECT_NE(said.find("uid 997"), std::string::npos) << said;
        EXPECT_NE(said.find("read-only"), std::string::npos) << said;
        // The constructor and the poll both looked at the box, yet the notice may appear just
        // once.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "told once: " << said;

        // Watched, never switched.
        auto* button = window.findChild<QPushButton*>(QStringLiteral("PowerCutButton"));
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(button->isEnabled());
        // Called past the disabled button: the refusal must not depend on the button alone.
        EXPECT_FALSE(window.cutPower());
        EXPECT_TRUE(labelText(window, "StatusLabel").startsWith(kPowerCutFailed));
        const Snapshot after = [&] {
            winio::sim::Reader reader;
            // Read from the file by a separate reader, which has to be told to accept another
            // user's box. It shows that the refused cut left the relays and the counter as they
            // were.
            EXPECT_TRUE(reader.open(m_path, nullptr, /*othersToo=*/true));
            return reader.snapshot();
        }();
        EXPECT_EQ(after.relays, 0xA5);
        EXPECT_EQ(after.powerCutCount, 0u);

        box.latch(self(), 0x0F);
        window.poll();
        EXPECT_EQ(litChannels(window), 0x0FU) << "its lamps are followed";
    }
}

// A box of another user that we may not read: why, and no removal.
TEST_F(RelayBoxWindowTest, AnotherUsersBoxWeMayNotReadSaysWhose) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a box of another user";
    constexpr uid_t kService = 997;
    constexpr uid_t kNobody = 65534;
    // A temporary folder of Qt's is open to its owner alone. The extra search permission lets the
    // other user reach the box, so that the refusal is about the file and not about the folder.
    ASSERT_EQ(::chmod(m_dir.path().toLocal8Bit().constData(), 0711), 0);
    BoxFile box(m_path);
    box.latch(self(), 0xA5);
    box.setOwner(kService);
    // The child's reason comes back through a pipe: after the fork, what it stores in a string
    // stays in its own memory.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // A plain child: the reader needs no application, and only it changes user.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        std::string why;
        winio::sim::Reader reader;
        // All three user IDs change, so that no root ID is left to return to. Opening the box is
        // expected to fail; success ends the child with status 1, which the parent reports.
        if (::setresuid(kNobody, kNobody, kNobody) != 0 || reader.open(m_path, &why, true))
            ::_exit(1);
        const ssize_t written = ::write(out[1], why.data(), why.size());
        ::_exit(written == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string why;
    char buffer[512];
    // read returns 0 once the last writing end is closed, which is why the parent closed its own
    // copy before this loop.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        why.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(why, m_path + ": it belongs to user 997 (mode 0600) and we may not read it; "
                            "watch it as that user or as root");
}

TEST_F(RelayBoxWindowTest, FifoAtThePathIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    // The child runs this test afresh, fixture and all, in a temporary
    // folder of its own: made here, so that what it leaves can be seen.
    const std::string scratch = m_dir.filePath(QStringLiteral("tmp")).toStdString();
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    const std::string runtime = m_dir.filePath(QStringLiteral("run")).toStdString();
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // An unset variable and an empty one both read as an empty value, so whether it was set is
    // kept apart from what it held.
    struct Saved {
        const char* name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // Else Qt makes its runtime folder in TMPDIR.
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // In a fresh process with a deadline: before, the window's constructor
    // waited for a writer on the FIFO for ever.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the test program is started again and runs this test up to this statement, so
    // the child has its own m_dir and FIFO below the TMPDIR set above. If the constructor hangs,
    // the alarm's signal ends the child after 10 seconds, which is not an exit with code 0, so the
    // test fails instead of hanging.
    EXPECT_EXIT(
        {
            ::alarm(10);
            ensureApp();
            int status = 1;
            {
                RelayBoxWindow window(m_path);
                const bool refused =
                    labelText(window, "StatusLabel").contains(QStringLiteral("not a regular file"));
                status = refused && !window.isMapped() ? 0 : 1;
            }
            // _exit runs no destructors: the child's fixture folder goes first.
            m_dir.remove();
            ::_exit(status);
        },
        testing::ExitedWithCode(0), "");
    // Puts both variables back for the tests that follow, removing one that was not set before.
    for (const Saved& v : saved) {
        if (v.set)
            ::setenv(v.name, v.value.constData(), 1);
        else
            ::unsetenv(v.name);
    }
    // Before, each run left the child's folder, with its FIFO, behind.
    EXPECT_EQ(::rmdir(scratch.c_str()), 0) << scratch << " is not empty";
}

TEST_F(RelayBoxWindowTest, SquattedFallbackFolderIsRefusedSayingHowToGoOn) {
    const std::string dir = winio::sim::privateTmpDir();
    // mkdir doubles as the check: if it fails, something is already there, perhaps in real use,
    // and the test leaves it alone.
    if (::mkdir(dir.c_str(), 0755) != 0)
        GTEST_SKIP() << dir << " exists already; not touching it";
    ::chmod(dir.c_str(), 0755); // as someone else would leave it
    RelayBoxWindow window(dir + "/relaybox");
    // Copied before the folder is removed, so that the cleanup also happens when the check below
    // fails.
    const QString status = labelText(window, "StatusLabel");
    ::rmdir(dir.c_str());
    EXPECT_TRUE(status.contains(QStringLiteral("WINIO_SIM_FILE")) &&
                status.contains(QStringLiteral("XDG_RUNTIME_DIR")))
        << status.toStdString();
}

// Opens the file with a reader of its own, so a test can compare what the box really holds with
// what the window shows.
Snapshot snapshotOf(const std::string& path) {
    winio::sim::Reader reader;
    std::string error;
    EXPECT_TRUE(reader.open(path, &error)) << error;
    return reader.snapshot();
}

TEST_F(RelayBoxWindowTest, PowerCutButtonDropsTheRelaysUntilTheNextLatch) {
    BoxFile box(m_path);
    box.latch(self(), 0xA5);
    RelayBoxWindow window(m_path);
    // The widgets get their places when the window is shown; the geometry check below needs them.
    window.show();
    auto* button = window.findChild<QPushButton*>(QStringLiteral("PowerCutButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("断电"));
    // Under the box's face, not in it.
    EXPECT_GT(button->geometry().top(), window.view().geometry().bottom());

    // click() calls the connected slots before it returns, so the lamps have to be dark here
    // without a poll.
    button->click();
    EXPECT_TRUE(window.isMapped());
    EXPECT_EQ(litChannels(window), 0x00U);
    EXPECT_EQ(labelText(window, "DataLabel"), QStringLiteral("数据寄存器 0x00"));
    EXPECT_EQ(labelText(window, "LatchCountLabel"), QStringLiteral("锁存次数 1"));
    EXPECT_EQ(labelText(window, "StatusLabel"), connected());
    // A cut has a counter of its own: powerCutCount goes to 1 while the latch count stays at 1 and
    // the controller still shows as connected.
    const Snapshot cut = snapshotOf(m_path);
    EXPECT_EQ(cut.relays, 0);
    EXPECT_EQ(cut.powerCutCount, 1u);

    box.latch(self(), 0x3C);
    window.poll();
    EXPECT_EQ(litChannels(window), 0x3CU);
    EXPECT_EQ(labelText(window, "LatchCountLabel"), QStringLiteral("锁存次数 2"));
}

TEST_F(RelayBoxWindowTest, PowerCutButtonSaysWhyItCannotCut) {
    // There is no file at the path yet, so the first attempt meets a missing box and the second,
    // further down, one with too open a mode.
    RelayBoxWindow window(m_path);
    EXPECT_FALSE(window.cutPower());
    QString status = labelText(window, "StatusLabel");
    EXPECT_TRUE(status.startsWith(kPowerCutFailed) &&
                status.contains(QString::fromStdString(m_path)) &&
                status.contains(QStringLiteral("no virtual relay box yet")))
        << status.toStdString();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_path))) << "a cut makes no box";

    BoxFile box(m_path);
    box.setMode(0644);
    box.latch(self(), 0xFF);
    window.poll();
    EXPECT_FALSE(window.cutPower());
    status = labelText(window, "StatusLabel");
    EXPECT_TRUE(status.startsWith(kPowerCutFailed) && status.contains(QStringLiteral("chmod 600")))
        << status.toStdString();

    box.setMode(0600);
    window.poll();
    // A poll that succeeds replaces the message of the failed cut.
    EXPECT_EQ(labelText(window, "StatusLabel"), connected());
    EXPECT_EQ(litChannels(window), 0xFFU) << "the refused file was not cut";
    EXPECT_EQ(snapshotOf(m_path).powerCutCount, 0u);
}

struct Outcome {
    int status = -1; // exit status; -1 if it did not end by itself in time
    std::string out;
    std::string err;
};

// relaybox in a bare environment (no display, no locale), with a deadline.
Outcome runRelaybox(const std::vector<std::string>& args, std::vector<std::string> env) {
    Outcome run;
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child. The copies made by dup2 as
    // 1 and 2 do not carry the flag, so those are the ends it keeps.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStrings = {RELAYBOX_BIN};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // Holds pointers into argStrings, which is complete by now; adding to it later could move the
    // strings and leave these dangling.
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below is made from its result
    // and not from errno.
    const int spawned =
        posix_spawn(&pid, RELAYBOX_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both pipes are watched at once: a child that fills one while the parent waits on the other
    // would block for good. The parent's writing ends were closed above, else the end of output
    // would not show.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is worked out afresh in each round, so a child that keeps writing cannot
        // push the deadline back.
        if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup after the loop does too, so
                // this pipe is neither watched nor closed again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    // A pipe still open here means that the child did not finish in time. It has to be killed
    // before waitpid, which would otherwise wait for it without a limit.
    if (open > 0)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (open == 0 && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// A file that does not exist reads as an empty string, so the before and after comparison also
// works for the case without a box.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CutCase {
    const char* name;
    // Puts what the case needs at the box's path.
    std::function<void(const std::string& path)> plant;
    bool asArgument; // the path as FILE, with WINIO_SIM_FILE pointing elsewhere
    int status;
    // Looked for as a part of the message, after the program's name and the path; not used when
    // status is 0.
    const char* why; // in the one line on standard error
    bool needsRoot = false;
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

// The BoxFile goes out of scope here, which unmaps and closes it but leaves the file for the
// command to find.
void latchedBox(const std::string& path) {
    BoxFile box(path);
    box.latch(parentPid(), 0xA5);
}

class RelayBoxPowerCutCommand : public RelayBoxWindowTest,
                                public testing::WithParamInterface<CutCase> {};

TEST_P(RelayBoxPowerCutCommand, CutsTheBoxOrSaysWhyInOneLine) {
    const CutCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    c.plant(m_path);
    const std::string before = contents(m_path);
    // Where the path is given as an argument, the environment names this file instead. It must not
    // exist at the end, which shows that the argument won and that nothing was created there.
    const std::string other = m_dir.filePath(QStringLiteral("other")).toStdString();
    std::vector<std::string> args = {"--power-cut"};
    if (c.asArgument)
        args.push_back(m_path);
    const Outcome run = runRelaybox(args, {"WINIO_SIM_FILE=" + (c.asArgument ? other : m_path)});

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.status == 0) {
        EXPECT_EQ(run.err, "");
        const Snapshot s = snapshotOf(m_path);
        EXPECT_EQ(s.relays, 0);
        // The data register of port 0x378 is cleared together with the relays, and latchCount
        // stays at 1, as a cut is not a latch.
        EXPECT_EQ(s.data[1], 0);
        EXPECT_EQ(s.latchCount, 1u);
        EXPECT_EQ(s.powerCutCount, 1u);
    } else {
        EXPECT_EQ(run.err.rfind("relaybox: " + m_path + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(contents(m_path), before) << "left as it was";
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(other)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RelayBoxPowerCutCommand,
    testing::Values(CutCase{"DefaultPath", latchedBox, false, 0, ""},
                    CutCase{"FileArgument", latchedBox, true, 0, ""},
                    CutCase{"NoBoxYet", [](const std::string&) {}, false, 1,
                            "no virtual relay box yet"},
                    CutCase{"OpenToOthers",
                            [](const std::string& path) {
                                latchedBox(path);
                                ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
                            },
                            false, 1, "chmod 600"},
                    CutCase{"SymbolicLink",
                            [](const std::string& path) {
                                // The link leads to a box that would be accepted on its own, so
                                // the refusal can come from nothing but the link.
                                latchedBox(path + ".target");
                                ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
                            },
                            true, 1, "symbolic link"},
                    CutCase{"NoBoxFile",
                            [](const std::string& path) {
                                std::ofstream(path) << "hello\n";
                                // With the mode already right, the six bytes of text are what is
                                // left to complain about.
                                ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
                            },
                            false, 1, "too short"},
                    // A service's box: before, "remove it".
                    CutCase{"AnotherUsersBox",
                            [](const std::string& path) {
                                latchedBox(path);
                                ASSERT_EQ(::chown(path.c_str(), 997, static_cast<gid_t>(-1)), 0);
                            },
                            true, 1, "(uid 997); only that user cuts its power", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Before, everything but --power-cut first made a window's application,
// which aborts without a display, and --version was an unknown option.
TEST_F(RelayBoxWindowTest, HelpVersionAndBadOptionsNeedNoDisplay) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out; // how standard output starts
        const char* err; // standard error, whole
    };
    // An unknown option wins over a help request that comes before it, while --help after a FILE
    // still prints the help. Wrong usage ends with status 2, which sets it apart from the 1 of a
    // cut that failed.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: ", ""},
        {{"-h", "--bogus"},
         2,
         "",
         "relaybox: Unknown option 'bogus'.\nTry 'relaybox --help' for more information.\n"},
        {{m_path, "--help"}, 0, "Usage: ", ""},
        {{"--version"}, 0, "relaybox " VANTRELO_VERSION "\n", ""},
        {{"--bogus"},
         2,
         "",
         "relaybox: Unknown option 'bogus'.\nTry 'relaybox --help' for more information.\n"},
        {{"one", "two"},
         2,
         "",
         "relaybox: one FILE at most, got 2\nTry 'relaybox --help' for more information.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // No DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
        const Outcome run = runRelaybox(c.args, {"WINIO_SIM_FILE=" + m_path});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_EQ(run.err, c.err);
        // Of the rows that succeed, the version row prints no list of options, so it is left out.
        if (c.status == 0 && c.args.front() != "--version") {
            EXPECT_NE(run.out.find("--power-cut"), std::string::npos) << run.out;
        }
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_path))) << "no box made";
}

TEST_F(RelayBoxWindowTest, PowerCutCommandRefusesABadCommandLine) {
    latchedBox(m_path);
    // The first line names one file too many, the second has an unknown option after a valid
    // --power-cut. The box is in order, so a program that cut before it had checked the whole line
    // would be caught by the last check.
    const std::vector<std::vector<std::string>> lines = {{"--power-cut", m_path, m_path},
                                                         {"--power-cut", "--frobnicate"}};
    for (const auto& args : lines) {
        const Outcome run = runRelaybox(args, {"WINIO_SIM_FILE=" + m_path});
        EXPECT_EQ(run.status, 2) << args.back() << ": " << run.err;
        EXPECT_FALSE(run.err.empty()) << args.back();
    }
    EXPECT_EQ(snapshotOf(m_path).relays, 0xA5) << "nothing cut";
}

} // namespace
