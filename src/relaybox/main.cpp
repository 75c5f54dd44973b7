// relaybox [FILE]: shows the virtual relay box that libwinio.so's sim
// backend drives through FILE (default: the same path the library uses).
// relaybox --power-cut [FILE]: cuts the box's power for a moment and exits.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <memory>

#include "relayboxwindow.h"
#include "winio/simfile.h"

namespace {

const char kPowerCut[] = "--power-cut";

// Before any application object: the window's would need a display.
bool wantsPowerCut(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], kPowerCut) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const bool powerCut = wantsPowerCut(argc, argv);
    // Without a window, a core application parses the command line, so that
    // the power cut works on a machine without a display.
    std::unique_ptr<QCoreApplication> app;
    if (powerCut)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relaybox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("虚拟继电器盒"));
    parser.addHelpOption();
    parser.addOption(QCommandLineOption(
        QStringLiteral("power-cut"),
        QStringLiteral("cut the box's power for a moment (all relays off, the data register "
                       "reads 0 until a controller writes it) and exit; no window")));
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("shared file of the box (default: "
                       "$WINIO_SIM_FILE, else the sim backend's own path)"),
        QStringLiteral("[FILE]"));
    // A bad command line is 2, as with vantrelo-relay; process() alone
    // would make it 1, the status of a box file that cannot be used.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "relaybox: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    parser.process(*app); // --help, --help-all
    const QStringList args = parser.positionalArguments();
    if (args.size() > 1) {
        fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    }
    const std::string path =
        args.isEmpty() ? winio::sim::defaultPath() : QFile::encodeName(args.first()).toStdString();

    if (powerCut) {
        std::string why;
        if (!winio::sim::cutPower(path, &why)) {
            std::fprintf(stderr, "relaybox: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }

    relaybox::RelayBoxWindow window(path);
    window.show();
    return QApplication::exec();
}
