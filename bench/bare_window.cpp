// The floor for the window benchmark: a bare Qt main window of the same size
// that shows Chinese text in the same CJK face and sizes as the program, so
// the face's loaded glyphs and tables count on both sides.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei")});
    QApplication::setFont(font);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.menuBar()->addMenu(QStringLiteral("系统"));
    auto* label = new QLabel(QStringLiteral("第一路 第二路 手动控制 控制方式选择"), &window);
    QFont small = font;
    small.setPixelSize(11);
    label->setFont(small);
    window.setCentralWidget(label);
    window.resize(896, 450);
    window.show();
    return app.exec();
}
