// Manual control: one box per channel, the channel menu, all on and all off.
#include "Unit1.h"

#include "ui_Unit1.h"

#include "port/relay.h"

namespace {
const QString kTimePrompt = QStringLiteral("在此输入时间");
}

// A box switches its own channel and nothing else: its bit is set or
// cleared in the byte read back, never added or subtracted, which would
// carry into or borrow from the other channels.
void TForm1::manualBoxClick(int channel) {
    syncChannelMark(channel);
    const int r = port::ReadRelayByte();
    const int v = 1 << (channel - 1);
    port::WriteRelayByte(m_manualBoxes[channel - 1]->isChecked() ? (r | v) : (r & ~v));
}

// The channel menu's marks show the boxes, whatever changed them.
void TForm1::syncChannelMark(int channel) {
    m_channelMenu[channel - 1]->setChecked(m_manualBoxes[channel - 1]->isChecked());
}

void TForm1::channelMenuClick(int channel) {
    QCheckBox* box = m_manualBoxes[channel - 1];
    if (box->isChecked()) {
        box->setChecked(false);
        m_channelMenu[channel - 1]->setChecked(false);
    } else {
        box->setChecked(true);
        m_channelMenu[channel - 1]->setChecked(true);
    }
}

void TForm1::CheckBox32Click(QObject*) {
    manualBoxClick(1);
}
void TForm1::CheckBox31Click(QObject*) {
    manualBoxClick(2);
}
void TForm1::CheckBox30Click(QObject*) {
    manualBoxClick(3);
}
void TForm1::CheckBox29Click(QObject*) {
    manualBoxClick(4);
}
void TForm1::CheckBox28Click(QObject*) {
    manualBoxClick(5);
}
void TForm1::CheckBox27Click(QObject*) {
    manualBoxClick(6);
}
void TForm1::CheckBox26Click(QObject*) {
    manualBoxClick(7);
}
void TForm1::CheckBox25Click(QObject*) {
    manualBoxClick(8);
}

// Each entry switches the channel its caption names.
void TForm1::N8Click(QObject*) {
    channelMenuClick(1);
}
void TForm1::N9Click(QObject*) {
    channelMenuClick(2);
}
void TForm1::N10Click(QObject*) {
    channelMenuClick(3);
}
void TForm1::N11Click(QObject*) {
    channelMenuClick(4);
}
void TForm1::N12Click(QObject*) {
    channelMenuClick(5);
}
void TForm1::N13Click(QObject*) {
    channelMenuClick(6);
}
void TForm1::N14Click(QObject*) {
    channelMenuClick(7);
}
void TForm1::N15Click(QObject*) {
    channelMenuClick(8);
}

// The time-point rows start over: no box checked, every time the prompt.
void TForm1::resetTimePoints() {
    ClearTimePointBoxes();
    for (const TimePointRow& row : m_timePointRows) {
        row.edit->setText(kTimePrompt);
    }
}

void TForm1::Button2Click(QObject*) {
    // Channels 8 down to 1; each box that changes latches its own byte.
    for (int channel = 8; channel >= 1; --channel) {
        m_manualBoxes[channel - 1]->setChecked(true);
    }
    resetTimePoints();
    port::WriteRelayByte(255);
}

void TForm1::Button3Click(QObject*) {
    for (int channel = 8; channel >= 1; --channel) {
        m_manualBoxes[channel - 1]->setChecked(false);
    }
    resetTimePoints();
    port::WriteRelayByte(0);
}

// A click from code runs the button's handler whether or not it is enabled.
void TForm1::N17Click(QObject*) {
    Button2Click(ui->Button2);
}
void TForm1::N18Click(QObject*) {
    Button3Click(ui->Button3);
}
