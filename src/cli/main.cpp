// vantrelo-relay: switches the relay box from a shell, through the same port
// library binding and relay latch as the window.
#include "cli/args.h"
#include "port/relay.h"
#include "port/target.h"

#include "platform/dynlib.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef VANTRELO_VERSION
#define VANTRELO_VERSION "unknown"
#endif

namespace port {
// Loaded only after the command line was read, so that --help or a typo
// never claims the port.
TWinIo PortLibrary;
TLptPort LptPort(0x378);
} // namespace port

namespace {

using cli::BadInput;
using cli::Command;
using cli::Parsed;
using cli::Request;

constexpr const char* kProgram = "vantrelo-relay";

enum ExitStatus { kOk = 0, kPortFailed = 1, kBadInput = 2 };

using Names = std::array<std::string, 8>;

const Names kChannelNames = {"第一路", "第二路", "第三路", "第四路",
                             "第五路", "第六路", "第七路", "第八路"};

constexpr const char* kUsage =
    "Usage: vantrelo-relay [--port PORT] COMMAND\n"
    "Switches the channels of the relay box on a parallel port.\n"
    "\n"
    "Commands:\n"
    "  status [--json]  show the relay byte read back and the eight channels\n"
    "  on N...          switch channels N (1 to 8) on, the others stay as they are\n"
    "  off N...         switch channels N (1 to 8) off, the others stay as they are\n"
    "  set BYTE         latch the whole relay byte (0 to 255, decimal or 0x hex)\n"
    "  all-on           switch all eight channels on\n"
    "  all-off          switch all eight channels off\n"
    "  ports            list the machine's parallel ports and the base that reaches each\n"
    "\n"
    "Options:\n"
    "  --port PORT      the parallel port: a base, 0x278, 0x378 (default) or 0x3bc;\n"
    "                   an address the kernel lists (0xd010); or a device (/dev/parport1)\n"
    "  --json           status as one JSON object\n"
    "  --verbose        also say who holds the box when a command succeeds\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 the port cannot be used, 2 bad command line.\n"
    "The port library's backend follows WINIO_BACKEND (ppdev, direct, sim).\n";

// The window's selector becomes the --port value; there is no status timer.
class CommandLineHost final : public port::RelayHost {
public:
    explicit CommandLineHost(std::string portText) : m_portText(std::move(portText)) {}
    std::string PortSelectorText() const override { return m_portText; }
    void SetStatusTimerEnabled(bool) override {}

private:
    std::string m_portText;
};

// A name from a service's file may hold a quote or a backslash.
std::string jsonText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// The names a service that holds the box gives its channels, so that the
// tool says what its page and the hub say; our own when it keeps none (an
// older service) or the library drives the box.
Names channelNames(bool throughService) {
    Names names = kChannelNames;
    if (!throughService) {
        return names;
    }
    platform::LibraryHandle library = platform::loadLibrary(port::kWinIoLibraryName);
    const auto get = library == nullptr
                         ? nullptr
                         : reinterpret_cast<WinIoChannelNamesFn>(
                               platform::getProcAddress(library, "WinIoChannelNames"));
    if (get != nullptr) {
        // Eight names of at most 64 bytes, and their line breaks.
        char text[1024] = {};
        const size_t length = get(port::LptPort.Data, text, sizeof text);
        Names got;
        size_t n = 0;
        const std::string all(text);
        for (size_t from = 0, to; length < sizeof text && n < got.size() &&
                                  (to = all.find('\n', from)) != std::string::npos;
             from = to + 1) {
            got[n++] = all.substr(from, to - from);
        }
        if (n == got.size() && length == all.size()) {
            names = got;
        }
    }
    if (library != nullptr) {
        platform::freeLibrary(library);
    }
    return names;
}

void printStatus(const std::string& port, uint8_t byte, bool json, const std::string& holder,
                 const Names& names) {
    const char* portText = port.c_str();
    if (json) {
        std::printf("{\"port\":\"%s\",", portText);
        // A service's box id is letters, digits, '-' and '_': nothing to escape.
        if (!holder.empty()) {
            std::printf("\"held_by\":\"%s\",", holder.c_str());
        }
        std::printf("\"byte\":%u,\"channels\":[", byte);
        for (unsigned n = 0; n < 8; ++n) {
            std::printf("%s{\"channel\":%u,\"name\":\"%s\",\"on\":%s}", n ? "," : "", n + 1,
                        jsonText(names[n]).c_str(), (byte >> n) & 1u ? "true" : "false");
        }
        std::printf("]}\n");
        return;
    }
    std::printf("port %s relay byte 0x%02x (%u)\n", portText, byte, byte);
    for (unsigned n = 0; n < 8; ++n) {
        std::printf("%u %s %s\n", n + 1, names[n].c_str(), (byte >> n) & 1u ? "on" : "off");
    }
}

void error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// The listing reads the kernel's tables only: the library is bound without
// being initialised, so a port that is held or missing still shows.
int listPorts() {
    platform::LibraryHandle library = platform::loadLibrary(port::kWinIoLibraryName);
    const auto list = library == nullptr ? nullptr
                                         : reinterpret_cast<WinIoListPortsFn>(
                                               platform::getProcAddress(library, "WinIoListPorts"));
    if (list == nullptr) {
        error(std::string("the port library libwinio.so cannot list ports: ") +
              platform::lastLibraryError());
        if (library != nullptr) {
            platform::freeLibrary(library);
        }
        return kPortFailed;
    }
    std::string text(list(nullptr, 0) + 1, '\0');
    text.resize(list(text.data(), text.size()));
    platform::freeLibrary(library);
    if (text.starts_with("error: ")) {
        error(text.substr(7));
        return kPortFailed;
    }
    if (text.empty()) {
        error("no parallel port: /proc/sys/dev/parport lists none; load the drivers: sudo "
              "modprobe parport_pc ppdev");
        return kPortFailed;
    }
    std::vector<std::array<std::string, 6>> rows = {
        {"port", "address", "device", "modes", "holder", "base"}};
    for (size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
        std::array<std::string, 6> row;
        size_t field = 0;
        for (size_t at = from; at <= to && field < row.size(); ++at) {
            if (at == to || text[at] == '\t') {
                ++field;
            } else {
                row[field] += text[at];
            }
        }
        rows.push_back(row);
    }
    std::array<size_t, 6> width{};
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            width[i] = std::max(width[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line += std::string(width[i] - row[i].size() + 2, ' ');
            }
        }
        std::printf("%s\n", line.c_str());
    }
    return kOk;
}

int run(const Request& request) {
    if (request.command == Command::Ports) {
        return listPorts();
    }
    // An address or a device: the library maps the base to it, and refuses
    // at once when it is not there.
    port::ApplyPortMapping(request.port);
    // Unloaded before main returns: the library's own statics are destroyed
    // at exit before PortLibrary's destructor would shut it down.
    struct Unload {
        ~Unload() { port::PortLibrary.Unload(); }
    } unload;
    if (!port::PortLibrary.Load(port::kWinIoLibraryName)) {
        // A failed InitializeWinIo has said why itself, on the lines above.
        const std::string why = platform::lastLibraryError();
        error(why.empty() ? "the port library libwinio.so found no usable port"
                          : "cannot use the port library libwinio.so: " + why);
        return kPortFailed;
    }
    CommandLineHost host(request.port.base);
    port::SetRelayHost(&host);
    struct Unregister {
        ~Unregister() { port::SetRelayHost(nullptr); }
    } unregister;
    port::SetPortFromText(request.port.base);

    // The library may hold some ports and not others; the relay routines
    // ignore failures, so ask once before reading or latching anything.
    if (!port::PortUsable()) {
        error("port " + request.port.text +
              " cannot be used: the port library reaches no parallel port there (missing, or "
              "held by another program)");
        return kPortFailed;
    }

    // A service that holds the box switched it through its own port; others
    // may switch it between our read and our latch.
    const std::string holder = port::PortHeldBy();
    const std::string heldText = holder.empty() ? "" : " (held by " + holder + ")";
    if (request.command == Command::Status) {
        if (!holder.empty()) {
            error("port " + request.port.text + " is held by " + holder + "; read through it");
        }
        printStatus(request.port.text, port::ReadRelayByte(), request.json, holder,
                    channelNames(!holder.empty()));
        return kOk;
    }
    // Through a service the byte read here is what the latch is measured
    // against: it changes only the channels that differ from it.
    const uint8_t before =
        request.command == Command::On || request.command == Command::Off || !holder.empty()
            ? port::ReadRelayByte()
            : 0;
    uint8_t written = 0;
    switch (request.command) {
    case Command::On:
        // Or-ing the bit in leaves the other channels alone even when this
        // one is already on (adding its value would carry into the next).
        written = static_cast<uint8_t>(before | request.mask);
        break;
    case Command::Off:
        written = static_cast<uint8_t>(before & ~request.mask);
        break;
    case Command::Set:
        written = request.value;
        break;
    case Command::AllOn:
        written = 0xFF;
        break;
    case Command::AllOff:
    case Command::Status:
    case Command::Ports:
        written = 0x00;
        break;
    }
    if (request.verbose && !holder.empty()) {
        error("port " + request.port.text + " is held by " + holder +
              "; the command went through it");
    }
    port::WriteRelayByte(written);
    // The port's data register is the only record; a write that did not
    // reach it must not look like success. Alone on the port every bit is
    // ours; through a service, only the channels this command changed are
    // (another controller may have switched the others meanwhile).
    const uint8_t ours = holder.empty() ? 0xFF : static_cast<uint8_t>(written ^ before);
    if (!port::PortUsable()) {
        error("port " + request.port.text + " cannot be read after latching " + hexByte(written) +
              heldText + "; the relays may not have switched");
        return kPortFailed;
    }
    const uint8_t readBack = port::ReadRelayByte();
    if (((readBack ^ written) & ours) != 0) {
        error("port " + request.port.text + " reads back " + hexByte(readBack) +
              " after latching " + hexByte(written) + heldText +
              "; the relays may not have switched");
        return kPortFailed;
    }
    return kOk;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    Parsed parsed;
    try {
        parsed = cli::parseArguments(args);
    } catch (const BadInput& bad) {
        error(bad.message);
        return kBadInput;
    }
    int status = kOk;
    if (parsed.help) {
        std::fputs(kUsage, stdout);
    } else if (parsed.version) {
        std::printf("%s %s\n", kProgram, VANTRELO_VERSION);
    } else {
        status = run(parsed.request);
    }
    // A status that never reached its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error(std::string("cannot write the output: ") + std::strerror(errno));
        return kPortFailed;
    }
    return status;
}
