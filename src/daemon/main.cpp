// vantrelod: the relay box unattended, on a schedule and on MQTT.
#include "config.h"
#include "service.h"

#include "port/relay.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#ifndef VANTRELO_VERSION
#define VANTRELO_VERSION "unknown"
#endif

namespace port {
// Bound only after the configuration was read: --help, --check and a faulty
// file never claim the port.
TWinIo PortLibrary;
TLptPort LptPort(0x378);
} // namespace port

namespace {

enum ExitStatus { kOk = 0, kPortFailed = 1, kBadConfig = 2 };

constexpr const char* kUsage =
    "Usage: vantrelod [--config FILE] [--port PORT] [--check]\n"
    "Runs the relay box unattended: its weekly schedule, and switching and watching over MQTT.\n"
    "\n"
    "Options:\n"
    "  --config FILE  the configuration (default /etc/vantrelo/vantrelod.toml)\n"
    "  --port PORT    the port instead of the file's: 0x278, 0x378, 0x3bc, an address\n"
    "                 the kernel lists (0xd010) or a device (/dev/parport1)\n"
    "  --check        check the file and print the schedule as it will run; touches\n"
    "                 neither the port nor the network\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 the port cannot be used, 2 bad command line or configuration.\n"
    "Signals: TERM or INT end it (the relays stay as latched), HUP reloads the file.\n";

} // namespace

int main(int argc, char** argv) {
    std::string path = vantrelod::kDefaultConfig;
    bool check = false;
    std::optional<std::string> portText;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        if (arg == "--version") {
            std::printf("vantrelod %s\n", VANTRELO_VERSION);
            return kOk;
        }
        if (arg == "--check") {
            check = true;
        } else if (arg == "--config" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg.starts_with("--config=")) {
            path = std::string(arg.substr(9));
        } else if (arg == "--port" && i + 1 < argc) {
            portText = argv[++i];
        } else if (arg.starts_with("--port=")) {
            portText = std::string(arg.substr(7));
        } else {
            std::fprintf(stderr, "vantrelod: unknown argument '%s'; try --help\n", argv[i]);
            return kBadConfig;
        }
    }

    vantrelod::Config config;
    std::string error;
    if (!vantrelod::loadConfig(path, &config, &error)) {
        vantrelod::say(error);
        return kBadConfig;
    }
    if (portText && !vantrelod::overridePort(&config, *portText)) {
        vantrelod::say("unknown port '" + *portText +
                       "'; give 0x278, 0x378, 0x3bc, an address (0xd010) or a device "
                       "(/dev/parport1)");
        return kBadConfig;
    }
    if (check) {
        std::printf("%s: fine\n%s", path.c_str(), vantrelod::describe(config).c_str());
        return kOk;
    }

    // Qt's own event dispatcher: the GLib one costs a few more calls and
    // locks for every socket event, and the service uses nothing of GLib.
    qputenv("QT_NO_GLIB", "1");
    // The service holds the port itself: never through another service.
    qputenv("WINIO_DIRECT", "1");
    QCoreApplication app(argc, argv);
    int status = kOk;
    {
        vantrelod::Service service(config, portText);
        if (!service.start(&error)) {
            // The port library has said why, on the lines above.
            vantrelod::say(error);
            status = kPortFailed;
        } else {
            status = app.exec();
        }
    }
    // Releases the port without writing to it: the relays stay as latched.
    port::PortLibrary.Unload();
    return status;
}
