// The main window: every setting of the program lives in its controls.
#pragma once

#include "port/relay.h"

#include <QMainWindow>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace Ui {
class TForm1;
}
namespace platform {
class Shape;
class Timer;
} // namespace platform

class TForm1 : public QMainWindow, private port::RelayHost {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // True when the port driver was not usable: the program must end.
    bool Terminated() const { return m_terminated; }

    // Start-up, window and status (app/Unit1.cpp)
    void FormCreate(QObject* Sender);
    void N2Click(QObject* Sender);
    void ComboBox1Change(QObject* Sender);
    void Timer4Timer(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void N21Click(QObject* Sender);

    // Manual control (app/manual.cpp)
    void CheckBox25Click(QObject* Sender);
    void CheckBox26Click(QObject* Sender);
    void CheckBox27Click(QObject* Sender);
    void CheckBox28Click(QObject* Sender);
    void CheckBox29Click(QObject* Sender);
    void CheckBox30Click(QObject* Sender);
    void CheckBox31Click(QObject* Sender);
    void CheckBox32Click(QObject* Sender);
    void N8Click(QObject* Sender);
    void N9Click(QObject* Sender);
    void N10Click(QObject* Sender);
    void N11Click(QObject* Sender);
    void N12Click(QObject* Sender);
    void N13Click(QObject* Sender);
    void N14Click(QObject* Sender);
    void N15Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void N17Click(QObject* Sender);
    void N18Click(QObject* Sender);

    // Control-mode selection (app/modes.cpp)
    void RadioButton3Click(QObject* Sender);
    void RadioButton4Click(QObject* Sender);
    void RadioButton5Click(QObject* Sender);
    void RadioButton14Click(QObject* Sender);
    void N4Click(QObject* Sender);
    void N5Click(QObject* Sender);
    void N6Click(QObject* Sender);
    void N20Click(QObject* Sender);

    // Light effects (effects/effects.cpp)
    void Button1Click(QObject* Sender);
    void Timer2Timer(QObject* Sender);
    void Button4Click(QObject* Sender);

    // Time-point timer (timers/timepoint.cpp)
    void CheckBox1Click(QObject* Sender);
    void CheckBox2Click(QObject* Sender);
    void CheckBox3Click(QObject* Sender);
    void CheckBox4Click(QObject* Sender);
    void CheckBox5Click(QObject* Sender);
    void CheckBox6Click(QObject* Sender);
    void CheckBox7Click(QObject* Sender);
    void CheckBox8Click(QObject* Sender);
    void CheckBox9Click(QObject* Sender);
    void CheckBox10Click(QObject* Sender);
    void CheckBox11Click(QObject* Sender);
    void CheckBox12Click(QObject* Sender);
    void CheckBox13Click(QObject* Sender);
    void CheckBox14Click(QObject* Sender);
    void CheckBox15Click(QObject* Sender);
    void CheckBox16Click(QObject* Sender);
    void RadioButton6Click(QObject* Sender);
    void RadioButton7Click(QObject* Sender);
    void RadioButton8Click(QObject* Sender);
    void RadioButton9Click(QObject* Sender);
    void RadioButton10Click(QObject* Sender);
    void RadioButton11Click(QObject* Sender);
    void RadioButton12Click(QObject* Sender);
    void RadioButton13Click(QObject* Sender);
    void Timer3Timer(QObject* Sender);
    void ClearTimePointBoxes();

    // Weekly period timer (timers/weekly.cpp)
    void CheckBox24Click(QObject* Sender);
    void CheckBox33Click(QObject* Sender);
    void CheckBox34Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button6Click(QObject* Sender);
    void Timer5Timer(QObject* Sender);

    // The five interval timers, named as designed.
    platform::Timer* Timer1;
    platform::Timer* Timer2;
    platform::Timer* Timer3;
    platform::Timer* Timer4;
    platform::Timer* Timer5;

protected:
    void changeEvent(QEvent* event) override;

private:
    // RelayHost
    std::string PortSelectorText() const override;
    void SetStatusTimerEnabled(bool enabled) override;

    void wireEvents();
    void manualBoxClick(int channel);
    void channelMenuClick(int channel);
    void syncChannelMark(int channel);
    void resetTimePoints();

    // One time-point row: channel 8's row is the first in control order.
    struct TimePointRow {
        int channel = 0;
        QRadioButton* radio = nullptr;
        QCheckBox* offBox = nullptr; // "关": switch off at the time
        QCheckBox* onBox = nullptr;  // "开": switch on at the time
        QLineEdit* edit = nullptr;
    };
    void buildTimePointRows();
    void wireTimePointEvents();
    void timePointBoxClick(int row, bool switchOn);
    void timePointRowSelect(int row);
    void timePointFire(const TimePointRow& row);
    void timePointRestart();

    // One channel's tab of the weekly schedule.
    struct PeriodRow {
        QCheckBox* enable = nullptr;
        QLineEdit* start = nullptr;
        QLineEdit* end = nullptr;
    };
    struct PeriodChannel {
        std::array<QCheckBox*, 8> weekday{}; // by weekday number, 1 = Sunday ... 7 = Saturday
        std::array<PeriodRow, 3> rows{};
    };
    void buildPeriodChannels();
    void wirePeriodEvents();
    void periodRowEnableClick(QObject* sender, int row);
    void periodTick();
    void reportPeriodError(const QString& message);

    // The status panel: the maker's address, the service that holds the
    // box, or why the chosen port cannot be driven.
    void showPortState();

    std::unique_ptr<Ui::TForm1> ui;
    QLabel* m_statusPanel = nullptr;
    std::string m_shownHolder; // the service the panel names, if any
    bool m_terminated = false;

    // Channel n at index n - 1.
    std::array<QCheckBox*, 8> m_manualBoxes{};
    std::array<QAction*, 8> m_channelMenu{};
    std::array<platform::Shape*, 8> m_lamps{};
    std::array<TimePointRow, 8> m_timePointRows{};
    // The last second of the clock that the time-point rows were compared with.
    int64_t m_lastTimePointSecond = 0;
    std::array<PeriodChannel, 8> m_periodChannels{}; // channel n at index n - 1
    // Conversion errors of the armed schedule that have had their box.
    QStringList m_reportedPeriodErrors;
    bool m_periodErrorOpen = false;
};

extern TForm1* Form1;
