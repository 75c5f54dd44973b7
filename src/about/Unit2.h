// The About window: product, version and the maker's links.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class TForm2;
}

class TForm2 : public QWidget {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    void Label4Click(QObject* Sender);
    void Label5Click(QObject* Sender);

private:
    std::unique_ptr<Ui::TForm2> ui;
};

extern TForm2* Form2;
