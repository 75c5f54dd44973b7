#include "Unit2.h"

#include "ui_Unit2.h"

#include "maker.h"
#include "platform/events.h"
#include "platform/formfont.h"
#include "platform/shell.h"

TForm2* Form2 = nullptr;

TForm2::TForm2(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    // The designed heights: 11 px for the window, 14 px for the two lines
    // of the product, 13 px for the two links.
    setFont(platform::formFont(11));
    ui->Label1->setFont(platform::formFont(14));
    ui->Label2->setFont(platform::formFont(14));
    ui->Label4->setFont(platform::formFont(13));
    ui->Label5->setFont(platform::formFont(13));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Closing the main window ends the program even while this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    move(216, 213);
    ui->Label4->setText(QStringLiteral("网站:") + QString::fromUtf8(maker::kWebAddress) +
                        QStringLiteral("  电话：") + QString::fromUtf8(maker::kTelephone));
    ui->Label5->setText(QStringLiteral("邮箱:") + QString::fromUtf8(maker::kMailAddress) +
                        QStringLiteral(" "));
    platform::onLabelClick(ui->Label4, this, &TForm2::Label4Click);
    platform::onLabelClick(ui->Label5, this, &TForm2::Label5Click);
}

TForm2::~TForm2() = default;

void TForm2::Label4Click(QObject*) {
    platform::openAddress(QString::fromUtf8(maker::kWebAddress));
}

void TForm2::Label5Click(QObject*) {
    platform::openAddress(QStringLiteral("mailto:") + QString::fromUtf8(maker::kMailAddress));
}
