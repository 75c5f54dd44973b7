// Main window: construction, start-up, clock and status lamps.
#include "Unit1.h"

#include "ui_Unit1.h"

#include "about/Unit2.h"
#include "about/maker.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/formfont.h"
#include "platform/shape.h"
#include "platform/timer.h"
#include "platform/timetext.h"

#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QStatusBar>

TForm1* Form1 = nullptr;

namespace {
constexpr int kClientWidth = 896;
constexpr int kClientHeight = 426; // below the menu bar, status bar included
constexpr int kStatusBarHeight = 19;
const QColor kLampOn(255, 0, 0);
const QColor kLampOff(0, 128, 0);

// The designed heights: 11 px for the form, 13 px for group captions, a bold
// 16 px clock.
void setDesignFonts(Ui::TForm1& ui) {
    // Child widgets inherit this font unless they have one of their own, so the group captions and
    // the clock are set separately afterwards.
    ui.centralwidget->setFont(platform::formFont(11));
    for (QGroupBox* group : ui.centralwidget->findChildren<QGroupBox*>()) {
        platform::setGroupCaptionFont(group, 13);
    }
    ui.Label28->setFont(platform::formFont(16, true));
    platform::useCompactTabs(ui.PageControl1);
}
} // namespace

// The order matters: the widgets come first, then the timers and widget lists, then the
// connections that use them, and last the port, which reads the selector's text. FormCreate is not
// called from here; whoever creates the form calls it afterwards.
TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()) {
    // Design-time state first; no handler is attached yet.
    ui->setupUi(this);
    setDesignFonts(*ui);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ui->StatusBar1->setFixedHeight(kStatusBarHeight);
    ui->StatusBar1->setSizeGripEnabled(false);
    // A permanent widget: a temporary message (a menu's status tip) would
    // hide a normal one. It fills the bar from the left, as designed.
    m_statusPanel = new QLabel(QString::fromUtf8(maker::kWebAddress), ui->StatusBar1);
    m_statusPanel->setObjectName(QStringLiteral("StatusPanel"));
    ui->StatusBar1->addPermanentWidget(m_statusPanel, 1);
    // The window's height includes the menu bar, whose height depends on style and font, so its
    // hint is added to the fixed part: a 22 px menu gives 448.
    resize(kClientWidth, ui->MainMenu1->sizeHint().height() + kClientHeight);
    move(113, 130);

    Timer1 = new platform::Timer(this, 90, true);
    Timer2 = new platform::Timer(this, 20, false);
    Timer3 = new platform::Timer(this, 1000, true);
    Timer4 = new platform::Timer(this, 1000, true);
    Timer5 = new platform::Timer(this, 1000, false);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer3->setObjectName(QStringLiteral("Timer3"));
    Timer4->setObjectName(QStringLiteral("Timer4"));
    Timer5->setObjectName(QStringLiteral("Timer5"));
    // Timer4 redraws the clock, so its ticks should fall where the second changes. Timer1 and
    // Timer2 run at their own shorter intervals and are left unaligned.
    for (platform::Timer* second : {Timer3, Timer4, Timer5}) {
        second->setSecondAligned(true);
    }

    m_manualBoxes = {ui->CheckBox32, ui->CheckBox31, ui->CheckBox30, ui->CheckBox29,
                     ui->CheckBox28, ui->CheckBox27, ui->CheckBox26, ui->CheckBox25};
    m_channelMenu = {ui->N8, ui->N9, ui->N10, ui->N11, ui->N12, ui->N13, ui->N14, ui->N15};
    // The index is the channel number minus one, and the shape names run the other way: m_lamps[0]
    // is Shape8 for channel 1, m_lamps[7] is Shape1 for channel 8. Timer1Timer relies on this
    // order to match lamps to bits.
    m_lamps = {ui->Shape8, ui->Shape7, ui->Shape6, ui->Shape5,
               ui->Shape4, ui->Shape3, ui->Shape2, ui->Shape1};
    buildTimePointRows();
    buildPeriodChannels();

    // Must follow the creation of the timers, because it connects through their pointers.
    wireEvents();

    // The selector shows "0x378"; setting it from code is no change event.
    ui->ComboBox1->setCurrentIndex(1);
    // A failed load does not stop construction. After the message only the flag is set, and the
    // rest still runs, so the creator has to check Terminated() before using the form, as the
    // weekly benchmark does.
    if (!port::PortLibrary.IsLoaded()) {
        platform::showError(QStringLiteral("无法装载  驱动程序!"), QStringLiteral("错误信息"));
        m_terminated = true;
    }
    // Comes after the selector has been set, so the port in use and the port on display agree from
    // the start.
    port::SetPortFromText(PortSelectorText());
    port::SetRelayHost(this);
}

TForm1::~TForm1() {
    // The port code was handed a plain pointer to this form. It is withdrawn here, while the
    // form's members still exist, so that it cannot outlive them.
    port::SetRelayHost(nullptr);
}

void TForm1::wireEvents() {
    using platform::onButtonClick;
    using platform::onCheckBoxClick;
    using platform::onMenuClick;
    using platform::onRadioClick;
    using platform::onTimer;

    // A choice takes effect at once through ComboBox1Change, so a wheel turn that merely passes
    // over the selector must not switch the port.
    platform::wheelOnlyWhenFocused(ui->ComboBox1);
    // The user's choice only: a selection from code raises no change event.
    platform::onComboChange(ui->ComboBox1, this, &TForm1::ComboBox1Change);
    onMenuClick(ui->N2, this, &TForm1::N2Click);
    onMenuClick(ui->N21, this, &TForm1::N21Click);
    onTimer(Timer1, this, &TForm1::Timer1Timer);
    onTimer(Timer2, this, &TForm1::Timer2Timer);
    onTimer(Timer4, this, &TForm1::Timer4Timer);

    onCheckBoxClick(ui->CheckBox25, this, &TForm1::CheckBox25Click);
    onCheckBoxClick(ui->CheckBox26, this, &TForm1::CheckBox26Click);
    onCheckBoxClick(ui->CheckBox27, this, &TForm1::CheckBox27Click);
    onCheckBoxClick(ui->CheckBox28, this, &TForm1::CheckBox28Click);
    onCheckBoxClick(ui->CheckBox29, this, &TForm1::CheckBox29Click);
    onCheckBoxClick(ui->CheckBox30, this, &TForm1::CheckBox30Click);
    onCheckBoxClick(ui->CheckBox31, this, &TForm1::CheckBox31Click);
    onCheckBoxClick(ui->CheckBox32, this, &TForm1::CheckBox32Click);
    onMenuClick(ui->N8, this, &TForm1::N8Click);
    onMenuClick(ui->N9, this, &TForm1::N9Click);
    onMenuClick(ui->N10, this, &TForm1::N10Click);
    onMenuClick(ui->N11, this, &TForm1::N11Click);
    onMenuClick(ui->N12, this, &TForm1::N12Click);
    onMenuClick(ui->N13, this, &TForm1::N13Click);
    onMenuClick(ui->N14, this, &TForm1::N14Click);
    onMenuClick(ui->N15, this, &TForm1::N15Click);
    onButtonClick(ui->Button2, this, &TForm1::Button2Click);
    onButtonClick(ui->Button3, this, &TForm1::Button3Click);
    onMenuClick(ui->N17, this, &TForm1::N17Click);
    onMenuClick(ui->N18, this, &TForm1::N18Click);

    // RadioButton3, 4 and 5 have menu counterparts in N4, N5 and N6; FormCreate copies the initial
    // choice across, so a change to one set has to keep the other in step.
    onRadioClick(ui->RadioButton3, this, &TForm1::RadioButton3Click);
    onRadioClick(ui->RadioButton4, this, &TForm1::RadioButton4Click);
    onRadioClick(ui->RadioButton5, this, &TForm1::RadioButton5Click);
    onRadioClick(ui->RadioButton14, this, &TForm1::RadioButton14Click);
    onMenuClick(ui->N4, this, &TForm1::N4Click);
    onMenuClick(ui->N5, this, &TForm1::N5Click);
    onMenuClick(ui->N6, this, &TForm1::N6Click);
    onMenuClick(ui->N20, this, &TForm1::N20Click);

    onButtonClick(ui->Button1, this, &TForm1::Button1Click);
    onButtonClick(ui->Button4, this, &TForm1::Button4Click);

    wireTimePointEvents();
    wirePeriodEvents();
}

std::string TForm1::PortSelectorText() const {
    return ui->ComboBox1->currentText().toStdString();
}

// Timer1 drives the lamps and the check for a changed holder. While it is off, the lamps keep
// their last colours and the panel does not follow a service that takes or releases the box.
void TForm1::SetStatusTimerEnabled(bool enabled) {
    Timer1->setEnabled(enabled);
}

void TForm1::FormCreate(QObject*) {
    // The menu marks are taken from whichever radio button the design has checked, so changing the
    // default there needs no change here.
    if (ui->RadioButton3->isChecked()) {
        ui->N4->setChecked(true);
    }
    if (ui->RadioButton4->isChecked()) {
        ui->N5->setChecked(true);
    }
    if (ui->RadioButton5->isChecked()) {
        ui->N6->setChecked(true);
    }
    ui->Edit10->setEnabled(false);
    ui->Edit11->setEnabled(false);
    ui->Edit12->setEnabled(false);
    ui->Edit13->setEnabled(false);
    // Each channel is one bit of this byte, so 0 asks for all eight relays off at start, whatever
    // state they were left in.
    port::WriteRelayByte(0);
    showPortState();
}

void TForm1::N2Click(QObject*) {
    close();
}

void TForm1::ComboBox1Change(QObject*) {
    // The port has to change first, because showPortState asks the port code about the current
    // choice.
    port::SetPortFromText(PortSelectorText());
    showPortState();
}

// Picks one text for the panel, the first that applies: port unusable, port held by a service,
// another address driven, and otherwise the web address. It also records the holder in
// m_shownHolder, which Timer1Timer compares against.
void TForm1::showPortState() {
    // Told once per choice, not per status tick; the library has put the
    // reason on standard error.
    if (!port::PortUsable()) {
        // No holder is on display in this state, so the record is emptied; a name reported later
        // then differs from it and makes Timer1Timer refresh the panel.
        m_shownHolder.clear();
        m_statusPanel->setText(
            QStringLiteral("端口 %1 无法驱动，继电器不会动作。原因见终端里 libwinio "
                           "的提示；请改选端口，或排除原因后重新选择此端口")
                .arg(ui->ComboBox1->currentText()));
        return;
    }
    // A service holds the box: the window switches through it.
    m_shownHolder = port::PortHeldBy();
    if (!m_shownHolder.empty()) {
        m_statusPanel->setText(
            QStringLiteral("端口 %1 由 %2 控制")
                .arg(ui->ComboBox1->currentText(), QString::fromStdString(m_shownHolder)));
        return;
    }
    // A card at another address stands in for this base: say which one switches.
    const std::string elsewhere = port::PortDrives();
    // An empty answer means there is no other address to report, so the panel returns to its
    // normal text.
    m_statusPanel->setText(elsewhere.empty() ? QString::fromUtf8(maker::kWebAddress)
                                             : QStringLiteral("端口 %1 驱动的是 %2")
                                                   .arg(ui->ComboBox1->currentText(),
                                                        QString::fromStdString(elsewhere)));
}

void TForm1::Timer4Timer(QObject*) {
    ui->Label28->setText(platform::currentTimeText());
}

// Polls the relay byte and repaints the lamps from it, so they show what was read back rather than
// what was last requested. The panel text is rebuilt only when the holder's name differs from the
// one recorded.
void TForm1::Timer1Timer(QObject*) {
    const uint8_t b = port::ReadRelayByte();
    // The service that held the box stopped, or one took it: the panel follows.
    if (port::PortHeldBy() != m_shownHolder) {
        showPortState();
    }
    for (int channel = 1; channel <= 8; ++channel) {
        // Channel 1 is the lowest bit: a byte of 0x05 lights channels 1 and 3, which are Shape8
        // and Shape6.
        const bool on = (b >> (channel - 1)) & 1;
        m_lamps[channel - 1]->setBrushColor(on ? kLampOn : kLampOff);
    }
}

void TForm1::N21Click(QObject*) {
    // The About window is created elsewhere, and until Form2 is set the click does nothing. The
    // same window is reused each time; raising and activating it brings it forward when it is
    // already open behind this one.
    if (Form2 != nullptr) {
        Form2->show();
        Form2->raise();
        Form2->activateWindow();
    }
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        // Reloads the format behind the clock text, so that Timer4Timer's later ticks follow the
        // new locale. The event still goes on to QMainWindow, which does its own handling.
        platform::reloadTimeFormat();
    }
    QMainWindow::changeEvent(event);
}
