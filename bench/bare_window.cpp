// The floor for the window benchmark: a bare Qt main window of the same size.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.menuBar()->addMenu(QStringLiteral("Menu"));
    window.resize(896, 450);
    window.show();
    return app.exec();
}
