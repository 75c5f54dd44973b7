// Light effects: start checks, one step per tick of Timer2, stop.
#include "app/Unit1.h"

#include "ui_Unit1.h"

#include "effects/patterns.h"
#include "platform/dialogs.h"
#include "platform/timer.h"
#include "port/relay.h"
#include "port/strtoint.h"

void TForm1::Button1Click(QObject*) {
    // Each check converts the text afresh; a text that is no integer raises
    // the conversion error and start ends there.
    const std::string text = ui->Edit9->text().toStdString();
    if (text.empty()) {
        platform::showMessage(QStringLiteral("输入的时间数非法"));
        return;
    }
    if (port::StrToInt(text) < 0) {
        platform::showMessage(QStringLiteral("输入的时间数非法"));
        return;
    }
    if (port::StrToInt(text) == 0) {
        platform::showMessage(QStringLiteral("输入的时间数非法"));
        return;
    }
    if (port::StrToInt(text) < 200) {
        platform::showMessage(QStringLiteral("输入的延时数必须大于等于200"));
        return;
    }
    if (!ui->RadioButton1->isChecked() && !ui->RadioButton2->isChecked()) {
        platform::showMessage(QStringLiteral("请选择彩灯控制方式"));
        return;
    }
    Timer2->setInterval(port::StrToInt(text));
    Timer2->setEnabled(true);
}

void TForm1::Timer2Timer(QObject*) {
    if (ui->RadioButton1->isChecked()) {
        port::WriteRelayByte(effects::StepPattern(ChaserPattern, ChaserIndex));
    }
    if (ui->RadioButton2->isChecked()) {
        port::WriteRelayByte(effects::StepPattern(FlashPattern, FlashIndex));
    }
}

void TForm1::Button4Click(QObject*) {
    Timer2->setEnabled(false);
}
