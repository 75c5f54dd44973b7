// Start-up, the port selector, the clock, the status lamps and About.
#include "fixture.h"

#include "about/Unit2.h"
#include "about/maker.h"
#include "platform/clock.h"
#include "platform/shape.h"
#include "platform/shell.h"
#include "platform/timetext.h"
#include "port/portio.h"

#include <QApplication>
#include <QStatusBar>
#include <QWheelEvent>
#include <cstdlib>
#include <stdexcept>

#include "app/startup.h"
#include "support/processes.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace {

using testsupport::Trace;

// Builds the window by hand, without the StartedWindow fixture, so that construction and
// FormCreate can be checked apart. The dialog service is installed first, since a box could appear
// as early as the constructor.
TEST(StartUp, WritesRelayByteZeroOnceAndSetsTheDesignState) {
    platform::RecordingDialogs dialogs;
    platform::setDialogService(&dialogs);
    Trace trace;
    TForm1 form;
    EXPECT_TRUE(trace.writes().empty()) << "construction writes nothing";
    form.FormCreate(&form);
    // The whole trace is compared, so a second latch or a stray write to another port fails as
    // well.
    EXPECT_EQ(trace.writes(), testsupport::latchSequence(0x378, 0x00));
    EXPECT_FALSE(form.Terminated());
    EXPECT_TRUE(dialogs.boxes.empty());

    EXPECT_EQ(form.findChild<QComboBox*>("ComboBox1")->currentText(), "0x378");
    EXPECT_EQ(port::LptPort.Data, 0x378);
    EXPECT_TRUE(form.findChild<QAction*>("N4")->isChecked());
    for (const char* other : {"N5", "N6", "N20"}) {
        EXPECT_FALSE(form.findChild<QAction*>(other)->isChecked()) << other;
    }
    // Qt sets WA_ForceDisabled when setEnabled(false) is called on the widget itself, while
    // isEnabled() would also be false because of a disabled parent. Edit14 below is the contrast:
    // nobody disabled it directly.
    for (const char* edit : {"Edit10", "Edit11", "Edit12", "Edit13"}) {
        // Their own state: the group box around them is disabled as well.
        EXPECT_TRUE(form.findChild<QLineEdit*>(edit)->testAttribute(Qt::WA_ForceDisabled)) << edit;
    }
    EXPECT_FALSE(form.findChild<QLineEdit*>("Edit14")->testAttribute(Qt::WA_ForceDisabled));
    EXPECT_EQ(form.findChild<QLabel*>("Label28")->text(), "");

    struct TimerState {
        platform::Timer* timer;
        int interval;
        bool enabled;
        bool secondAligned; // ticks just after each second of the clock begins
    };
    // The three timers of 1000 ms are aligned to the second; the faster ones of 90 and 20 ms run
    // freely. Timer2 and Timer5 start switched off.
    for (const TimerState& t : {TimerState{form.Timer1, 90, true, false},
                                {form.Timer2, 20, false, false},
                                {form.Timer3, 1000, true, true},
                                {form.Timer4, 1000, true, true},
                                {form.Timer5, 1000, false, true}}) {
        SCOPED_TRACE(t.timer->objectName().toStdString());
        EXPECT_EQ(t.timer->interval(), t.interval);
        EXPECT_EQ(t.timer->enabled(), t.enabled);
        EXPECT_EQ(t.timer->secondAligned(), t.secondAligned);
    }
    EXPECT_EQ(form.windowTitle(), "Vantrelo  Ver:1.1");
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    auto* panel = form.findChild<QLabel*>("StatusPanel");
    EXPECT_EQ(panel->text(), maker::kWebAddress);
    // A permanent panel: a passing message does not hide the address.
    auto* bar = form.findChild<QStatusBar*>("StatusBar1");
    // A child of a hidden window is not visible to Qt, so the form has to be shown, and its
    // pending events handled, before visibility and position mean anything.
    form.show();
    bar->showMessage(QStringLiteral("message"));
    QApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->text(), maker::kWebAddress);
    EXPECT_LT(panel->x(), 10) << "at the left, as designed";
    form.hide();
    // The service is a plain pointer to a local object and must be cleared before that object goes
    // out of scope.
    platform::setDialogService(nullptr);
}

TEST(StartUp, WithoutTheDriverShowsTheErrorAndTouchesNoPort) {
    platform::RecordingDialogs dialogs;
    platform::setDialogService(&dialogs);
    // The port library is shared by the whole process, so it is unloaded before the form is built
    // and loaded again for the tests that follow.
    port::PortLibrary.Unload();
    {
        // The inner scope destroys the form while the library is still unloaded and the recording
        // dialogs are still installed.
        Trace trace;
        TForm1 form;
        // FormCreate is not called: the constructor alone finds the driver missing, shows the box
        // and marks the form as terminated.
        EXPECT_TRUE(form.Terminated());
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].text, "无法装载  驱动程序!");
        EXPECT_EQ(dialogs.boxes[0].caption, "错误信息");
        EXPECT_EQ(dialogs.boxes[0].icon, platform::BoxIcon::Error);
        // Even a tick of the status monitor or a write asked for reaches no port.
        form.Timer1Timer(form.Timer1);
        port::WriteRelayByte(0xFF);
        EXPECT_TRUE(trace.writes().empty());
    }
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    platform::setDialogService(nullptr);
}

// Throws from the first error box, as any failure inside start-up would.
class ThrowingDialogs : public platform::RecordingDialogs {
public:
    // The box is recorded before the throw, so it still counts in boxes. Throwing at size 1 alone
    // lets the second box, the one that reports the exception, come through.
    void messageBox(const QString& text, const QString& caption, platform::BoxIcon icon) override {
        RecordingDialogs::messageBox(text, caption, icon);
        if (boxes.size() == 1)
            throw std::runtime_error("start-up failed");
    }
};

TEST(StartUp, ExceptionDuringStartUpIsShownAndEndsWithAFailureStatus) {
    ThrowingDialogs dialogs;
    platform::setDialogService(&dialogs);
    port::PortLibrary.Unload();
    // With the library unloaded, the first box is the driver error, which throws. RunMain has to
    // catch that, show a second box, return a status other than zero and leave Form1 null.
    const int status = RunMain(*qApp);
    // Library and dialog service are restored before the checks, because a failing ASSERT leaves
    // the test at once.
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    platform::setDialogService(nullptr);
    EXPECT_NE(status, 0) << "a script must not see success";
    ASSERT_EQ(dialogs.boxes.size(), 2u);
    // The text is what() of the exception with a full stop added: "start-up failed" becomes
    // "start-up failed.".
    EXPECT_EQ(dialogs.boxes[1].text, "start-up failed.");
    EXPECT_EQ(Form1, nullptr);
}

// The virtual PC has no port at 0x278: choosing it must say so, once, and
// choosing a usable port again brings the maker's address back.
TEST(StartUp, PortThatCannotBeDrivenIsToldInTheStatusPanel) {
    platform::RecordingDialogs dialogs;
    platform::setDialogService(&dialogs);
    port::PortLibrary.Unload();
    // The variable is set just around Load, so that this load alone sees the shorter port list.
    // The result is kept and asserted later, which lets unsetenv run even if loading failed.
    setenv("WINIO_SIM_PORTS", "0x378,0x3bc", 1);
    const bool loaded = port::PortLibrary.Load(port::kWinIoLibraryName);
    unsetenv("WINIO_SIM_PORTS");
    {
        ASSERT_TRUE(loaded);
        TForm1 form;
        form.FormCreate(&form);
        auto* panel = form.findChild<QLabel*>("StatusPanel");
        auto* combo = form.findChild<QComboBox*>("ComboBox1");
        EXPECT_EQ(panel->text(), maker::kWebAddress);

        // setCurrentIndex changes the shown entry but does not send activated, which Qt keeps for
        // a choice by the user. The test therefore emits it by hand. Index 0 is 0x278, which is
        // not in the list given above.
        combo->setCurrentIndex(0);
        emit combo->activated(0);
        const QString told = panel->text();
        EXPECT_TRUE(told.startsWith(QStringLiteral("端口 0x278 无法驱动"))) << told.toStdString();
        EXPECT_TRUE(told.contains(QStringLiteral("请改选端口"))) << told.toStdString();
        // The status monitor keeps polling the port; the panel stays as told.
        form.Timer1Timer(form.Timer1);
        EXPECT_EQ(panel->text(), told);

        combo->setCurrentIndex(2);
        emit combo->activated(2);
        EXPECT_EQ(panel->text(), maker::kWebAddress);
        EXPECT_TRUE(dialogs.boxes.empty());
    }
    // The library still runs with the short port list; unloading it first makes the next Load
    // start afresh with the normal environment.
    port::PortLibrary.Unload();
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    platform::setDialogService(nullptr);
}

// On a PC whose port is a card at another address, the panel says which
// port the chosen base switches.
TEST(StartUp, ABaseThatStandsForACardElsewhereIsToldInTheStatusPanel) {
    platform::RecordingDialogs dialogs;
    platform::setDialogService(&dialogs);
    port::PortLibrary.Unload();
    const bool loaded = port::PortLibrary.Load(CARD_LIBRARY);
    {
        ASSERT_TRUE(loaded);
        TForm1 form;
        form.FormCreate(&form);
        auto* panel = form.findChild<QLabel*>("StatusPanel");
        auto* combo = form.findChild<QComboBox*>("ComboBox1");
        // The selector still names the base 0x378, while the panel adds the device behind it. This
        // text has to be there straight after FormCreate, with no choice made yet.
        EXPECT_EQ(panel->text(), QStringLiteral("端口 0x378 驱动的是 parport0 at 0xd010"));
        combo->setCurrentIndex(0);
        emit combo->activated(0);
        EXPECT_TRUE(panel->text().startsWith(QStringLiteral("端口 0x278 无法驱动")));
        // Going back from the refused base has to rebuild the card's text, not the web address
        // that the panel shows on an ordinary port.
        combo->setCurrentIndex(1);
        emit combo->activated(1);
        EXPECT_EQ(panel->text(), QStringLiteral("端口 0x378 驱动的是 parport0 at 0xd010"));
        EXPECT_TRUE(dialogs.boxes.empty());
    }
    port::PortLibrary.Unload();
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    platform::setDialogService(nullptr);
}

// A box that the service holds: the window starts, switches through it and
// names it in the panel, until the service stops and the window takes the
// port itself.
TEST(StartUp, AServiceThatHoldsTheBoxIsNamedInTheStatusPanelUntilItStops) {
    using namespace std::chrono_literals;
    // The folder of the box file also takes the service's configuration and its log.
    const char* box = std::getenv("WINIO_SIM_FILE");
    ASSERT_NE(box, nullptr) << "run through fresh-box.sh";
    const std::string dir = std::filesystem::path(box).parent_path();
    // Done before the service is started and the library loaded, so that both come after the
    // change. A folder that is already set is left alone, and so is the environment of root.
    if (geteuid() != 0 && std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    platform::RecordingDialogs dialogs;
    platform::setDialogService(&dialogs);
    // This process has to let go of the box before the service can take it.
    port::PortLibrary.Unload();
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the service starts.
    std::ofstream(dir + "/vantrelod.toml") << "port = \"0x378\"\nbox = \"t1\"\n";
    testsupport::Process service({VANTRELOD_BIN, "--config", dir + "/vantrelod.toml"},
                                 dir + "/vantrelod.log");
    // Loading before the service has the box would let this process take the port itself, and the
    // panel would then not name the service.
    ASSERT_TRUE(service.waitOutput("switch the box through")) << service.output();
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    {
        Trace trace;
        TForm1 form;
        form.FormCreate(&form);
        auto* panel = form.findChild<QLabel*>("StatusPanel");
        EXPECT_EQ(panel->text(), QStringLiteral("端口 0x378 由 vantrelod (t1) 控制"));
        // A click goes through the service, which latches it and names us.
        trace.reset();
        // CheckBox30 stands for channel 3, hence the byte 0x04. The write is made by another
        // process, so the trace is polled for up to five seconds instead of being read once.
        form.findChild<QCheckBox*>("CheckBox30")->setChecked(true);
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return trace.writes() == testsupport::latchSequence(0x378, 0x04); }, 5s))
            << service.output();
        // The service's log names the sender by program, user and process, and here that is this
        // test program.
        EXPECT_THAT(service.output(),
                    testing::HasSubstr("channel 3 (第三路) on (command from app_tests, uid " +
                                       std::to_string(getuid()) + ", process " +
                                       std::to_string(getpid()) + ")"));
        // SIGTERM has to end the service in an orderly way with status 0; waiting for the exit
        // makes sure that it is gone before the tick below.
        service.kill(SIGTERM);
        ASSERT_EQ(service.waitExit(10s), 0) << service.output();
        // The status tick finds it gone, takes the port and the panel follows.
        form.Timer1Timer(form.Timer1);
        EXPECT_EQ(panel->text(), maker::kWebAddress);
        trace.reset();
        form.findChild<QCheckBox*>("CheckBox30")->setChecked(false);
        // No waiting this time: the window now drives the port itself, and the write is done when
        // setChecked returns.
        EXPECT_EQ(trace.writes(), testsupport::latchSequence(0x378, 0x00));
        EXPECT_TRUE(dialogs.boxes.empty());
    }
    port::PortLibrary.Unload();
    ASSERT_TRUE(port::PortLibrary.Load(port::kWinIoLibraryName));
    platform::setDialogService(nullptr);
}

// Adds nothing to StartedWindow; it gives the lamp tests a suite name of their own.
class StatusLamps : public StartedWindow {};

TEST_F(StatusLamps, ShowTheReadBackByteRedForOnGreenForOff) {
    const QColor red(255, 0, 0), green(0, 128, 0);
    for (unsigned byte : {0x01u, 0x80u, 0xA5u, 0xFFu, 0x00u}) {
        SCOPED_TRACE(byte);
        latch(static_cast<int>(byte));
        form->Timer1Timer(form->Timer1);
        for (int k = 1; k <= 8; ++k) {
            auto* lamp = get<platform::Shape>(("Shape" + std::to_string(k)).c_str());
            // The lamps run against the bits: Shape8 shows bit 0, channel 1, and Shape1 shows bit
            // 7, channel 8. For 0xA5 the lamps 1, 3, 6 and 8 are red.
            const bool on = (byte >> (8 - k)) & 1;
            EXPECT_EQ(lamp->brushColor(), on ? red : green) << "Shape" << k;
        }
    }
}

TEST_F(StatusLamps, RepaintOnlyTheLampsThatChange) {
    latch(0x00);
    // This tick brings the lamps in line with 0x00, so the counts taken below start from a settled
    // state.
    form->Timer1Timer(form->Timer1);
    auto* shape8 = get<platform::Shape>("Shape8"); // channel 1
    auto* shape1 = get<platform::Shape>("Shape1"); // channel 8
    const unsigned before8 = shape8->colorChanges(), before1 = shape1->colorChanges();
    // A tick on an unchanged byte must not recolour anything. The later change to 0x01 may add one
    // change to Shape8 and none to Shape1.
    form->Timer1Timer(form->Timer1);
    latch(0x01);
    form->Timer1Timer(form->Timer1);
    EXPECT_EQ(shape8->colorChanges(), before8 + 1);
    EXPECT_EQ(shape1->colorChanges(), before1);
}

TEST_F(StartedWindow, SelectorChangeWritesNothingAndMovesReadsAndWrites) {
    latch(0x5A); // on 0x378
    auto* combo = get<QComboBox>("ComboBox1");
    combo->setCurrentIndex(0);
    emit combo->activated(0); // what the user's choice sends
    EXPECT_TRUE(trace.writes().empty());
    EXPECT_EQ(port::LptPort.Data, 0x278);

    // The two ports hold bytes that differ in both lamps checked. 0x81 has bit 0 on and bit 1 off,
    // so Shape8 is red and Shape7 green; 0x5A, still on 0x378, would give the opposite.
    port::PortIoTable.PortWriteByte(0x278, 0x81); // another program on 0x278
    form->Timer1Timer(form->Timer1);
    EXPECT_EQ(get<platform::Shape>("Shape8")->brushColor(), QColor(255, 0, 0));
    EXPECT_EQ(get<platform::Shape>("Shape7")->brushColor(), QColor(0, 128, 0));

    trace.reset();
    get<QPushButton>("Button3")->click();
    const auto writes = trace.writes();
    ASSERT_FALSE(writes.empty());
    for (const auto& w : writes) {
        // A parallel port has its data register at the base and its control register at base + 2,
        // and latching a byte uses both.
        EXPECT_TRUE(w.port == 0x278 || w.port == 0x27A) << std::hex << w.port;
    }
    // The chosen port is kept in the global LptPort, so 0x378 is selected again before the test
    // ends.
    combo->setCurrentIndex(1);
    emit combo->activated(1);
}

TEST_F(StartedWindow, WheelOverTheUnfocusedSelectorKeepsThePort) {
    auto* combo = get<QComboBox>("ComboBox1");
    ASSERT_FALSE(combo->hasFocus());
    for (int notch : {-120, -120, 120}) {
        const QPointF at(10, 10);
        QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers the event before it returns, so the selector's state can be checked
        // without running the event loop.
        QApplication::sendEvent(combo, &wheel);
    }
    EXPECT_EQ(combo->currentText(), "0x378");
    EXPECT_EQ(port::LptPort.Data, 0x378);
    // The text and LptPort could be right while writes go elsewhere, so a real write is made and
    // its addresses are checked too.
    get<QPushButton>("Button2")->click();
    for (const auto& w : trace.writes()) {
        EXPECT_TRUE(w.port == 0x378 || w.port == 0x37A) << std::hex << w.port;
    }
}

TEST_F(StartedWindow, ClockShowsTheTimeTextOfTheUsersFormat) {
    platform::ManualClock clock;
    platform::DateTime t;
    t.hour = 8;
    t.minute = 5;
    t.second = 3;
    clock.set(t);
    platform::setClock(&clock);
    // Clock and time format are global: the format is saved here and put back below, and the clock
    // is reset before the local object ends.
    const platform::TimeFormat saved = platform::currentTimeFormat();
    platform::TimeFormat format;
    format.leadingZero = false;
    platform::setCurrentTimeFormat(format);

    form->Timer4Timer(form->Timer4);
    // Without a leading zero the hour 8 stays "8", while minute 5 and second 3 keep two digits.
    EXPECT_EQ(get<QLabel>("Label28")->text(), "8:05:03");

    platform::setCurrentTimeFormat(saved);
    platform::setClock(nullptr);
}

TEST_F(StartedWindow, AboutTwiceGivesOneVisibleWindow) {
    TForm2 about;
    // The global points to a local window, so it is set to null again at the end of the test.
    Form2 = &about;
    action("N21")->trigger();
    action("N21")->trigger();
    int visible = 0;
    // Searches the top-level windows by type instead of asking about alone, so a second TForm2
    // opened by the second trigger would be counted too.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<TForm2*>(w) != nullptr && w->isVisible()) {
            ++visible;
        }
    }
    EXPECT_EQ(visible, 1);
    EXPECT_EQ(about.windowTitle(), "关于");

    // Both lines open their address with the desktop's handler.
    static QStringList opened;
    // The list is static because a lambda without captures can still use it. It therefore outlives
    // the test, and is emptied in case the test is run again in the same process.
    opened.clear();
    platform::setAddressOpener([](const QString& address) { opened << address; });
    about.Label4Click(&about);
    about.Label5Click(&about);
    platform::setAddressOpener(nullptr);
    EXPECT_EQ(opened,
              (QStringList{"https://vantrelo.example/", "mailto:support@vantrelo.example"}));

    about.close();
    EXPECT_FALSE(about.isVisible());
    // Closing the About window must not stop the main one, whose status timer goes on.
    EXPECT_TRUE(form->Timer1->enabled());
    Form2 = nullptr;
}

} // namespace
