// Weekly period timer: the schedule on the eight tabs, its arming and the
// runner that keeps each channel on during its periods.
#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/timeparse.h"
#include "platform/timer.h"
#include "port/relay.h"

namespace {

// A control the form must have; without it the schedule cannot work at all.
template <typename T> T* child(QObject* form, const QString& name) {
    T* w = form->findChild<T*>(name);
    if (w == nullptr) {
        qFatal("weekly schedule: the form has no %s", qPrintable(name));
    }
    return w;
}

// The clock now, as a fraction of a day to the millisecond.
double nowOfDay() {
    const platform::DateTime t = platform::now();
    return platform::dayFraction(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond);
}

} // namespace

void TForm1::buildPeriodChannels() {
    // Per channel: the first weekday box ("一"), the row-enable boxes, the
    // first edit; the boxes run "一" ... "六", "日".
    struct Names {
        int firstWeekday;
        std::array<int, 3> rowBoxes;
        int firstEdit;
    };
    constexpr Names kNames[8] = {
        {17, {24, 33, 34}, 10}, {35, {42, 43, 44}, 16},    {45, {52, 53, 54}, 22},
        {55, {62, 63, 64}, 28}, {65, {72, 73, 74}, 34},    {75, {82, 83, 84}, 40},
        {85, {92, 93, 94}, 46}, {95, {102, 103, 104}, 52},
    };
    for (int n = 0; n < 8; ++n) {
        PeriodChannel& c = m_periodChannels[n];
        const Names& names = kNames[n];
        c.weekday[1] =
            child<QCheckBox>(this, QStringLiteral("CheckBox%1").arg(names.firstWeekday + 6));
        for (int day = 2; day <= 7; ++day) { // Monday ... Saturday
            c.weekday[day] = child<QCheckBox>(
                this, QStringLiteral("CheckBox%1").arg(names.firstWeekday + day - 2));
        }
        for (int r = 0; r < 3; ++r) {
            c.rows[r].enable =
                child<QCheckBox>(this, QStringLiteral("CheckBox%1").arg(names.rowBoxes[r]));
            c.rows[r].start =
                child<QLineEdit>(this, QStringLiteral("Edit%1").arg(names.firstEdit + 2 * r));
            c.rows[r].end =
                child<QLineEdit>(this, QStringLiteral("Edit%1").arg(names.firstEdit + 2 * r + 1));
        }
    }
}

void TForm1::wirePeriodEvents() {
    // One handler per row serves that row's box on all eight tabs.
    for (const PeriodChannel& c : m_periodChannels) {
        platform::onCheckBoxClick(c.rows[0].enable, this, &TForm1::CheckBox24Click);
        platform::onCheckBoxClick(c.rows[1].enable, this, &TForm1::CheckBox33Click);
        platform::onCheckBoxClick(c.rows[2].enable, this, &TForm1::CheckBox34Click);
    }
    platform::onButtonClick(ui->Button5, this, &TForm1::Button5Click);
    platform::onButtonClick(ui->Button6, this, &TForm1::Button6Click);
    platform::onTimer(Timer5, this, &TForm1::Timer5Timer);
}

// The row's edits only guide the user; the check and the runner go by the box.
void TForm1::periodRowEnableClick(QObject* sender, int row) {
    for (const PeriodChannel& c : m_periodChannels) {
        if (c.rows[row].enable == sender) {
            const bool on = c.rows[row].enable->isChecked();
            c.rows[row].start->setEnabled(on);
            c.rows[row].end->setEnabled(on);
            return;
        }
    }
}

void TForm1::CheckBox24Click(QObject* Sender) {
    periodRowEnableClick(Sender, 0);
}
void TForm1::CheckBox33Click(QObject* Sender) {
    periodRowEnableClick(Sender, 1);
}
void TForm1::CheckBox34Click(QObject* Sender) {
    periodRowEnableClick(Sender, 2);
}

void TForm1::Button5Click(QObject*) {
    ui->Button5->setEnabled(false);
    ui->Button6->setEnabled(true);
    ui->PageControl1->setEnabled(false);

    std::array<bool, 8> failed{};
    for (int n = 0; n < 8; ++n) {
        for (const PeriodRow& row : m_periodChannels[n].rows) {
            if (!row.enable->isChecked()) {
                continue;
            }
            // Exactly empty: a text of blanks is a text.
            if (row.start->text().isEmpty() || row.end->text().isEmpty()) {
                platform::showMessage(QStringLiteral("请输入开始和结束时间"));
                failed[n] = true;
            }
        }
    }
    for (bool f : failed) {
        if (f) {
            return; // stays checked and stopped until "停止定时控制"
        }
    }
    m_reportedPeriodErrors.clear();
    Timer5->setEnabled(true);
}

void TForm1::Button6Click(QObject*) {
    Timer5->setEnabled(false);
    ui->PageControl1->setEnabled(true);
    ui->Button5->setEnabled(true);
    ui->Button6->setEnabled(false);
    port::WriteRelayByte(0);
}

void TForm1::Timer5Timer(QObject*) {
    try {
        periodTick();
    } catch (const platform::EConvertError& e) {
        // The tick ends at the faulty row, as any failed conversion ends its
        // handler; the box comes once per text while the schedule is armed,
        // or it would come back every second.
        reportPeriodError(QString::fromUtf8(e.what()));
    }
}

void TForm1::reportPeriodError(const QString& message) {
    // Ticks go on while the box is open: none of them opens another.
    if (m_periodErrorOpen || m_reportedPeriodErrors.contains(message)) {
        return;
    }
    m_reportedPeriodErrors.append(message);
    m_periodErrorOpen = true;
    platform::showException(message);
    m_periodErrorOpen = false;
}

// Every channel is under the schedule: on inside one of its periods on its
// weekdays, off otherwise. Each write reads the byte back first, so channels
// written earlier in the tick keep their state.
void TForm1::periodTick() {
    const int today = platform::now().dayOfWeek;
    std::array<bool, 8> dayEnabled{};
    for (int n = 0; n < 8; ++n) {
        dayEnabled[n] = m_periodChannels[n].weekday[today]->isChecked();
    }
    for (int n = 0; n < 8; ++n) {
        const int bit = 1 << n;
        bool matched = false;
        for (const PeriodRow& row : m_periodChannels[n].rows) {
            if (!row.enable->isChecked() || !dayEnabled[n]) {
                continue;
            }
            // The end is read only once the start has passed; the clock is
            // read anew for each bound, and both bounds count.
            const double start = platform::StrToTime(row.start->text());
            if (!(nowOfDay() >= start)) {
                continue;
            }
            const double end = platform::StrToTime(row.end->text());
            if (nowOfDay() <= end) {
                port::WriteRelayByte(port::ReadRelayByte() | bit);
                matched = true;
            }
        }
        if (!matched) {
            port::WriteRelayByte(port::ReadRelayByte() & (255 - bit));
        }
    }
}
