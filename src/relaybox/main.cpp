// relaybox [FILE]: shows the virtual relay box that libwinio.so's sim
// backend drives through FILE (default: the same path the library uses).
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>

#include "relayboxwindow.h"
#include "winio/simfile.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("relaybox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("虚拟继电器盒"));
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("shared file of the box (default: "
                       "$WINIO_SIM_FILE, else the sim backend's own path)"),
        QStringLiteral("[FILE]"));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() > 1) {
        fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    }
    const std::string path =
        args.isEmpty() ? winio::sim::defaultPath() : QFile::encodeName(args.first()).toStdString();

    relaybox::RelayBoxWindow window(path);
    window.show();
    return app.exec();
}
