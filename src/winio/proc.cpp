/*
 * Answers questions about parallel ports and the processes using them by reading text files and
 * links under /proc, with every path starting at procRoot. Nothing is cached, so each call shows
 * the state of that moment. Folder walks report errors through error_code, and unreadable entries
 * shorten the result or leave it empty. A name from kernelParports is the folder name that
 * parportActive expects.
 */
#include "proc.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace winio {

namespace {

// parport10 sorts after parport9.
bool byNumber(const KernelPort& a, const KernelPort& b) {
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    // Equally long names have equally many digits, so text order is number order.
    return a.name < b.name;
}

} // namespace

std::vector<KernelPort> kernelParports(const std::string& procRoot) {
    std::vector<KernelPort> ports;
    std::error_code ec;
    const std::filesystem::path dir = procRoot + "/proc/sys/dev/parport";
    for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "default" holds the timeslice settings, not a port.
        if (name.rfind("parport", 0) != 0)
            continue;
        std::ifstream in(it->path() / "base-addr");
        std::string first;
        if (!(in >> first))
            continue;
        char* end = nullptr;
        const unsigned long base = std::strtoul(first.c_str(), &end, 10);
        // The whole word must be decimal: "888" becomes 0x378, while "0x378" stops at the x and is
        // skipped. The bound keeps the cast below from dropping high bits.
        if (end == first.c_str() || *end != '\0' || base > 0xFFFF)
            continue;
        ports.push_back({name, static_cast<uint16_t>(base)});
    }
    std::sort(ports.begin(), ports.end(), byNumber);
    return ports;
}

bool ioportsListParport(const std::string& procRoot, uint16_t port, std::string* owner) {
    std::ifstream in(procRoot + "/proc/ioports");
    std::string line;
    while (std::getline(in, line)) {
        // "  0378-037a : parport0"
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto nameAt = line.find_first_not_of(' ', colon + 1);
        const std::string name = nameAt == std::string::npos ? "" : line.substr(nameAt);
        if (name.find("parport") == std::string::npos)
            continue;
        char* end = nullptr;
        const char* range = line.c_str();
        const unsigned long from = std::strtoul(range, &end, 16);
        if (*end != '-')
            continue;
        const unsigned long to = std::strtoul(end + 1, nullptr, 16);
        // Both ends belong to the range, so 0378-037a holds 0x37a but not 0x37b. A masked
        // 0000-0000 would otherwise match port 0.
        if (from <= port && port <= to && to != 0) {
            if (owner)
                *owner = name;
            return true;
        }
    }
    return false;
}

std::string parportActive(const std::string& procRoot, const std::string& name) {
    std::ifstream in(procRoot + "/proc/sys/dev/parport/" + name + "/devices/active");
    std::string first;
    // An empty result means unknown, not free; the claim in ppdev.cpp refuses on it.
    if (!(in >> first))
        return {};
    return first;
}

std::vector<std::string> processesUsing(const std::string& procRoot, const std::string& device,
                                        int self) {
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(procRoot + "/proc", ec), last; !ec && it != last;
         it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(self))
            continue;
        // A separate error code, so a process that has ended or hides its fd folder is passed over
        // without ending the outer walk.
        std::error_code fdEc;
        for (std::filesystem::directory_iterator fd(it->path() / "fd", fdEc), end;
             !fdEc && fd != end; fd.increment(fdEc)) {
            std::error_code linkEc;
            if (std::filesystem::read_symlink(fd->path(), linkEc).string() != device)
                continue;
            std::ifstream comm(it->path() / "comm");
            std::string name;
            std::getline(comm, name);
            found.push_back((name.empty() ? "a program" : name) + " (process " + pid + ")");
            // One entry per process, however many descriptors it has on the device.
            break;
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace winio
