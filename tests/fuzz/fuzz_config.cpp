// The service's configuration file: read whole, or refused with one line
// that names the file.
#include "check.h"
#include "daemon/config.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string& filePath() {
    static const std::string path = fuzz::scratchFolder() + "/vantrelod.toml";
    return path;
}

// [A-Za-z0-9_-]{1,64}
bool topicWord(const std::string& s) {
    if (s.empty() || s.size() > 64) {
        return false;
    }
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = filePath();
    // Private, as a file with a password must be.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, data, size) == static_cast<ssize_t>(size),
               "cannot write " + path);
    ::close(fd);

    const std::string text(reinterpret_cast<const char*>(data), size);
    vantrelod::Config config;
    std::string error;
    if (!vantrelod::loadConfig(path, &config, &error)) {
        FUZZ_CHECK(error.starts_with(path + ":") && error.find('\n') == std::string::npos,
                   fuzz::quoted(text) + " refused with " + fuzz::quoted(error));
        return 0;
    }
    const std::string what = fuzz::quoted(text) + " read as " + fuzz::quoted(describe(config));
    FUZZ_CHECK(topicWord(config.box), what);
    FUZZ_CHECK(config.port.base == "0x278" || config.port.base == "0x378" ||
                   config.port.base == "0x3bc",
               what);
    // Names go into log lines: never a line break or another control.
    auto oneLine = [](const std::string& name) {
        for (char ch : name) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                return false;
            }
        }
        return true;
    };
    FUZZ_CHECK(oneLine(config.name), what);
    // Compared with a Host header made lower case, its port taken off.
    for (const std::string& h : config.web.hosts) {
        const bool v6 = h.size() > 2 && h.front() == '[' && h.back() == ']';
        FUZZ_CHECK(
            !h.empty() && oneLine(h) && (v6 || h.find(':') == std::string::npos) &&
                std::none_of(h.begin(), h.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }),
            what);
    }
    for (const vantrelod::Channel& c : config.channels) {
        FUZZ_CHECK(!c.name.empty() && oneLine(c.name) && oneLine(c.icon), what);
        FUZZ_CHECK(c.deviceClass.empty() || c.deviceClass == "outlet" || c.deviceClass == "switch",
                   what);
        FUZZ_CHECK(c.scheduled || c.periods.empty(), what);
        for (const vantrelod::Period& p : c.periods) {
            FUZZ_CHECK(p.startMs >= 0 && p.startMs < vantrelod::kMsPerDay && p.endMs >= 0 &&
                           p.endMs < vantrelod::kMsPerDay,
                       what);
        }
    }
    return 0;
}
