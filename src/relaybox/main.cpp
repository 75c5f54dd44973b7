// relaybox [FILE]: shows the virtual relay box that libwinio.so's sim
// backend drives through FILE (default: the same path the library uses).
// relaybox --power-cut [FILE]: cuts the box's power for a moment and exits.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "relayboxwindow.h"
#include "winio/simfile.h"

#ifndef VANTRELO_VERSION
#define VANTRELO_VERSION "unknown"
#endif

namespace {

enum ExitStatus { kOk = 0, kBoxFailed = 1, kBadInput = 2 };

struct Options {
    std::string path;
    bool powerCut = false;
};

// Reads the command line under a core application, which needs no display:
// help, version and a bad command line end here, with their exit status.
std::optional<int> parse(int argc, char** argv, Options* options) {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relaybox"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTRELO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("虚拟继电器盒"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption powerCut(
        QStringLiteral("power-cut"),
        QStringLiteral("cut the box's power for a moment (all relays off, the data register "
                       "reads 0 until a controller writes it) and exit; no window"));
    parser.addOption(powerCut);
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("shared file of the box (default: "
                       "$WINIO_SIM_FILE, else the sim backend's own path)"),
        QStringLiteral("[FILE]"));
    // A bad command line is 2, as with vantrelo-relay; 1 is a box file that
    // cannot be used.
    if (!parser.parse(QCoreApplication::arguments()) || parser.positionalArguments().size() > 1) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("one FILE at most, got %1")
                                      .arg(parser.positionalArguments().size())
                                : parser.errorText();
        std::fprintf(stderr, "relaybox: %s\nTry 'relaybox --help' for more information.\n",
                     qPrintable(why.simplified()));
        return kBadInput;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return std::fflush(stdout) == 0 ? kOk : kBoxFailed;
    }
    if (parser.isSet(version)) {
        std::printf("relaybox %s\n", VANTRELO_VERSION);
        return std::fflush(stdout) == 0 ? kOk : kBoxFailed;
    }
    const QStringList files = parser.positionalArguments();
    options->path = files.isEmpty() ? winio::sim::defaultPath()
                                    : QFile::encodeName(files.first()).toStdString();
    options->powerCut = parser.isSet(powerCut);
    return std::nullopt;
}

// The name to become that user by; empty for a user without one.
std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse(argc, argv, &options))
        return *status;

    if (options.powerCut) {
        // A service's box is cut by the service's user, not removed.
        struct stat st {};
        if (::lstat(options.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid != ::geteuid()) {
            const std::string name = userName(st.st_uid);
            const std::string how =
                name.empty() ? std::string()
                             : ": runuser -u " + name + " -- relaybox --power-cut " + options.path;
            std::fprintf(stderr,
                         "relaybox: %s: it belongs to user %s; only that user cuts its power%s\n",
                         options.path.c_str(), relaybox::userText(st.st_uid).c_str(), how.c_str());
            return kBoxFailed;
        }
        std::string why;
        if (!winio::sim::cutPower(options.path, &why)) {
            std::fprintf(stderr, "relaybox: %s\n", why.c_str());
            return kBoxFailed;
        }
        return kOk;
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relaybox"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTRELO_VERSION));
    relaybox::RelayBoxWindow window(options.path);
    window.show();
    return QApplication::exec();
}
