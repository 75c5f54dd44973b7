// Time-point timer: each row switches its channel once, at the second of
// the clock that its edit names.
#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "platform/events.h"
#include "platform/timer.h"
#include "platform/timetext.h"
#include "port/relay.h"
#include "timers/seconds.h"

void TForm1::buildTimePointRows() {
    m_timePointRows = {{
        {8, ui->RadioButton6, ui->CheckBox1, ui->CheckBox9, ui->Edit1},
        {7, ui->RadioButton7, ui->CheckBox2, ui->CheckBox10, ui->Edit2},
        {6, ui->RadioButton8, ui->CheckBox3, ui->CheckBox11, ui->Edit3},
        {5, ui->RadioButton9, ui->CheckBox4, ui->CheckBox12, ui->Edit4},
        {4, ui->RadioButton10, ui->CheckBox5, ui->CheckBox13, ui->Edit5},
        {3, ui->RadioButton11, ui->CheckBox6, ui->CheckBox14, ui->Edit6},
        {2, ui->RadioButton12, ui->CheckBox7, ui->CheckBox15, ui->Edit7},
        {1, ui->RadioButton13, ui->CheckBox8, ui->CheckBox16, ui->Edit8},
    }};
    m_lastTimePointSecond = timers::localSecond(platform::now()) - 1;
}

void TForm1::wireTimePointEvents() {
    using platform::onCheckBoxClick;
    using platform::onRadioClick;
    onCheckBoxClick(ui->CheckBox1, this, &TForm1::CheckBox1Click);
    onCheckBoxClick(ui->CheckBox2, this, &TForm1::CheckBox2Click);
    onCheckBoxClick(ui->CheckBox3, this, &TForm1::CheckBox3Click);
    onCheckBoxClick(ui->CheckBox4, this, &TForm1::CheckBox4Click);
    onCheckBoxClick(ui->CheckBox5, this, &TForm1::CheckBox5Click);
    onCheckBoxClick(ui->CheckBox6, this, &TForm1::CheckBox6Click);
    onCheckBoxClick(ui->CheckBox7, this, &TForm1::CheckBox7Click);
    onCheckBoxClick(ui->CheckBox8, this, &TForm1::CheckBox8Click);
    onCheckBoxClick(ui->CheckBox9, this, &TForm1::CheckBox9Click);
    onCheckBoxClick(ui->CheckBox10, this, &TForm1::CheckBox10Click);
    onCheckBoxClick(ui->CheckBox11, this, &TForm1::CheckBox11Click);
    onCheckBoxClick(ui->CheckBox12, this, &TForm1::CheckBox12Click);
    onCheckBoxClick(ui->CheckBox13, this, &TForm1::CheckBox13Click);
    onCheckBoxClick(ui->CheckBox14, this, &TForm1::CheckBox14Click);
    onCheckBoxClick(ui->CheckBox15, this, &TForm1::CheckBox15Click);
    onCheckBoxClick(ui->CheckBox16, this, &TForm1::CheckBox16Click);
    onRadioClick(ui->RadioButton6, this, &TForm1::RadioButton6Click);
    onRadioClick(ui->RadioButton7, this, &TForm1::RadioButton7Click);
    onRadioClick(ui->RadioButton8, this, &TForm1::RadioButton8Click);
    onRadioClick(ui->RadioButton9, this, &TForm1::RadioButton9Click);
    onRadioClick(ui->RadioButton10, this, &TForm1::RadioButton10Click);
    onRadioClick(ui->RadioButton11, this, &TForm1::RadioButton11Click);
    onRadioClick(ui->RadioButton12, this, &TForm1::RadioButton12Click);
    onRadioClick(ui->RadioButton13, this, &TForm1::RadioButton13Click);
    platform::onTimer(Timer3, this, &TForm1::Timer3Timer);
    // Seconds while the timer is off are never compared.
    connect(Timer3, &platform::Timer::enabledChanged, this, [this](bool enabled) {
        if (enabled) {
            timePointRestart();
        }
    });
}

// Comparing starts again with the second the clock is in now.
void TForm1::timePointRestart() {
    m_lastTimePointSecond = timers::localSecond(platform::now()) - 1;
}

// Checking a box arms its row and puts the channel into the opposite state
// now. Only the row's own channel changes: the byte is read back and the
// channel's bit set or cleared, so other pending rows keep their state.
void TForm1::timePointBoxClick(int row, bool switchOn) {
    const TimePointRow& r = m_timePointRows[row];
    QCheckBox* self = switchOn ? r.onBox : r.offBox;
    QCheckBox* other = switchOn ? r.offBox : r.onBox;
    if (!self->isChecked()) {
        return; // unchecked from code
    }
    other->setEnabled(true);
    other->setChecked(false);
    self->setEnabled(false);
    const int bit = 1 << (r.channel - 1);
    const int b = port::ReadRelayByte();
    port::WriteRelayByte(switchOn ? (b & ~bit) : (b | bit));
}

// Selecting a row cancels every pending row and leaves only that row usable.
void TForm1::timePointRowSelect(int row) {
    ClearTimePointBoxes();
    port::WriteRelayByte(0);
    for (int i = 0; i < 8; ++i) {
        const bool usable = i == row;
        m_timePointRows[i].offBox->setEnabled(usable);
        m_timePointRows[i].onBox->setEnabled(usable);
        m_timePointRows[i].edit->setEnabled(usable);
    }
}

void TForm1::timePointFire(const TimePointRow& r) {
    const int bit = 1 << (r.channel - 1);
    if (r.offBox->isChecked()) {
        port::WriteRelayByte(port::ReadRelayByte() & ~bit);
        r.offBox->setEnabled(true);
        r.offBox->setChecked(false);
    }
    if (r.onBox->isChecked()) {
        port::WriteRelayByte(port::ReadRelayByte() | bit);
        r.onBox->setEnabled(true);
        r.onBox->setChecked(false);
    }
}

// Every second since the last tick is compared, in order: a tick can come
// late or twice in one second, and a row whose second no tick saw would
// otherwise wait a whole day.
void TForm1::Timer3Timer(QObject*) {
    const int64_t now = timers::localSecond(platform::now());
    const std::vector<int64_t> seconds = timers::secondsToCompare(m_lastTimePointSecond, now);
    m_lastTimePointSecond = now;
    for (const int64_t second : seconds) {
        const QString text =
            platform::formatTimeText(timers::timeOfDay(second), platform::currentTimeFormat());
        for (const TimePointRow& row : m_timePointRows) {
            // Byte for byte: no trimming, and a text that is no time never matches.
            if (row.edit->text() == text) {
                timePointFire(row);
            }
        }
    }
}

void TForm1::ClearTimePointBoxes() {
    for (const TimePointRow& row : m_timePointRows) {
        row.offBox->setChecked(false);
    }
    for (const TimePointRow& row : m_timePointRows) {
        row.onBox->setChecked(false);
    }
}

void TForm1::CheckBox1Click(QObject*) {
    timePointBoxClick(0, false);
}
void TForm1::CheckBox2Click(QObject*) {
    timePointBoxClick(1, false);
}
void TForm1::CheckBox3Click(QObject*) {
    timePointBoxClick(2, false);
}
void TForm1::CheckBox4Click(QObject*) {
    timePointBoxClick(3, false);
}
void TForm1::CheckBox5Click(QObject*) {
    timePointBoxClick(4, false);
}
void TForm1::CheckBox6Click(QObject*) {
    timePointBoxClick(5, false);
}
void TForm1::CheckBox7Click(QObject*) {
    timePointBoxClick(6, false);
}
void TForm1::CheckBox8Click(QObject*) {
    timePointBoxClick(7, false);
}
void TForm1::CheckBox9Click(QObject*) {
    timePointBoxClick(0, true);
}
void TForm1::CheckBox10Click(QObject*) {
    timePointBoxClick(1, true);
}
void TForm1::CheckBox11Click(QObject*) {
    timePointBoxClick(2, true);
}
void TForm1::CheckBox12Click(QObject*) {
    timePointBoxClick(3, true);
}
void TForm1::CheckBox13Click(QObject*) {
    timePointBoxClick(4, true);
}
void TForm1::CheckBox14Click(QObject*) {
    timePointBoxClick(5, true);
}
void TForm1::CheckBox15Click(QObject*) {
    timePointBoxClick(6, true);
}
void TForm1::CheckBox16Click(QObject*) {
    timePointBoxClick(7, true);
}

void TForm1::RadioButton6Click(QObject*) {
    timePointRowSelect(0);
}
void TForm1::RadioButton7Click(QObject*) {
    timePointRowSelect(1);
}
void TForm1::RadioButton8Click(QObject*) {
    timePointRowSelect(2);
}
void TForm1::RadioButton9Click(QObject*) {
    timePointRowSelect(3);
}
void TForm1::RadioButton10Click(QObject*) {
    timePointRowSelect(4);
}
void TForm1::RadioButton11Click(QObject*) {
    timePointRowSelect(5);
}
void TForm1::RadioButton12Click(QObject*) {
    timePointRowSelect(6);
}
void TForm1::RadioButton13Click(QObject*) {
    timePointRowSelect(7);
}
