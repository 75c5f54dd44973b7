// Choice of the control mode: each mode enables its own controls, stops the
// other modes' timers and switches every channel off.
#include "Unit1.h"

#include "ui_Unit1.h"

#include "platform/timer.h"
#include "port/relay.h"

namespace {

void setMarks(Ui::TForm1& ui, QAction* on) {
    for (QAction* mark : {ui.N4, ui.N5, ui.N6, ui.N20}) {
        mark->setChecked(mark == on);
    }
}

void setSchedulePagesEnabled(Ui::TForm1& ui) {
    for (QGroupBox* group : {ui.GroupBox6, ui.GroupBox7, ui.GroupBox8, ui.GroupBox9, ui.GroupBox10,
                             ui.GroupBox11, ui.GroupBox12, ui.GroupBox13}) {
        group->setEnabled(true);
    }
}

} // namespace

void TForm1::RadioButton3Click(QObject*) {
    if (!ui->RadioButton3->isChecked()) {
        return;
    }
    setMarks(*ui, ui->N4);
    Timer2->setEnabled(false);
    Timer3->setEnabled(false);
    ui->Button2->setEnabled(true);
    ui->N16->menuAction()->setEnabled(true);
    ui->Button3->setEnabled(true);
    ui->GroupBox3->setEnabled(true);
    ui->N7->menuAction()->setEnabled(true);
    ui->GroupBox2->setEnabled(false);
    ui->GroupBox4->setEnabled(false);
    ui->PageControl1->setEnabled(false);
    Timer5->setEnabled(false);
    ui->Button5->setEnabled(false);
    ui->Button6->setEnabled(false);
    port::WriteRelayByte(0);
}

void TForm1::RadioButton4Click(QObject*) {
    setMarks(*ui, ui->N5);
    Timer3->setEnabled(false);
    ui->N16->menuAction()->setEnabled(false);
    ui->Button2->setEnabled(false);
    ui->Button3->setEnabled(false);
    // The only mode change that touches the manual boxes: each box that was
    // checked runs its click handling and latches its byte on the way.
    for (int channel = 8; channel >= 1; --channel) {
        m_manualBoxes[channel - 1]->setChecked(false);
    }
    ui->GroupBox3->setEnabled(false);
    ui->N7->menuAction()->setEnabled(false);
    ui->GroupBox2->setEnabled(false);
    ui->GroupBox4->setEnabled(true);
    ui->PageControl1->setEnabled(false);
    Timer5->setEnabled(false);
    ui->Button5->setEnabled(false);
    ui->Button6->setEnabled(false);
    port::WriteRelayByte(0);
}

void TForm1::RadioButton5Click(QObject*) {
    setMarks(*ui, ui->N6);
    Timer2->setEnabled(false);
    Timer3->setEnabled(true);
    ui->N16->menuAction()->setEnabled(false);
    ui->Button2->setEnabled(false);
    ui->Button3->setEnabled(false);
    ui->GroupBox3->setEnabled(false);
    ui->N7->menuAction()->setEnabled(false);
    ui->GroupBox2->setEnabled(true);
    ui->GroupBox4->setEnabled(false);
    ui->PageControl1->setEnabled(false);
    Timer5->setEnabled(false);
    ui->Button5->setEnabled(false);
    ui->Button6->setEnabled(false);
    port::WriteRelayByte(0);
}

void TForm1::RadioButton14Click(QObject*) {
    ui->GroupBox3->setEnabled(false);
    ui->N7->menuAction()->setEnabled(false);
    ui->GroupBox2->setEnabled(false);
    ui->GroupBox4->setEnabled(false);
    ui->PageControl1->setEnabled(true);
    ui->Button5->setEnabled(true);
    ui->TabSheet1->setEnabled(true);
    setSchedulePagesEnabled(*ui);
    setMarks(*ui, ui->N20);
    Timer2->setEnabled(false);
    Timer3->setEnabled(false);
    ui->Button2->setEnabled(true);
    ui->N16->menuAction()->setEnabled(true);
    ui->Button3->setEnabled(true);
    port::WriteRelayByte(0);
}

// Checking a radio runs its handler only when it was not checked before.
void TForm1::N4Click(QObject*) {
    ui->RadioButton3->setChecked(true);
}
void TForm1::N5Click(QObject*) {
    ui->RadioButton4->setChecked(true);
}
void TForm1::N6Click(QObject*) {
    ui->RadioButton5->setChecked(true);
}
void TForm1::N20Click(QObject*) {
    ui->RadioButton14->setChecked(true);
}
