/*
 * Decides which kernel parallel port each LPT base drives. Text from the environment or the
 * mapping file is parsed into entries, at most one per base, and choosePorts matches these with
 * the kernel's ports. It works in passes: mapped bases first, then ports that sit at a base's own
 * address, then the remaining ports in the customary LPT order. A port goes to one base at most.
 * The port listing runs the same steps, so it shows the choice that a backend using them would
 * get.
 */
#include "portmap.h"

#include "remote.h"

#include "sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace winio {

namespace {

// Character-device majors of the kernel's drivers.
constexpr unsigned kPpdevMajor = 99;
constexpr unsigned kLpMajor = 6;
constexpr unsigned kUsbPrinterMajor = 180;

// Written out by hand for messages; it has to change together with kLptBases.
constexpr const char* kBaseList = "0x278, 0x378, 0x3bc";

std::string trimmed(const std::string& s) {
    const auto from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return {};
    return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// Accepts the whole text or nothing. Base 0 takes 0x378 as hexadecimal and 888 as decimal, but a
// leading 0 means octal, so 0378 fails at the 8. Signs are turned away first because strtoul would
// wrap a negative number to a large one. errno is cleared since strtoul sets it only on overflow.
// *value may be changed even when the result is false.
bool number(const std::string& text, unsigned long* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

bool parseEntry(const std::string& item, const std::string& origin, PortMapEntry* entry,
                std::string* error) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
        *error =
            origin + ": '" + item + "' is no mapping; write BASE=TARGET, as 0x378=/dev/parport1";
        return false;
    }
    const std::string base = trimmed(item.substr(0, eq));
    const std::string target = trimmed(item.substr(eq + 1));
    unsigned long value = 0;
    // The range is checked before the cast, which would otherwise turn 0x10378 into 0x378.
    // lptBaseIndex also accepts the status and control registers, so 0x379 gives index 1 and is
    // turned away by the comparison below.
    entry->base =
        number(base, &value) && value <= 0xFFFF ? lptBaseIndex(static_cast<uint16_t>(value)) : -1;
    if (entry->base < 0 || kLptBases[entry->base] != value) {
        *error = origin + ": '" + base + "' is not one of the bases " + kBaseList;
        return false;
    }
    entry->origin = origin;
    // Exactly one of device and address gets filled in; later code tells the two kinds of entry
    // apart by whether device is empty.
    if (target.rfind('/', 0) == 0) {
        entry->device = target;
        return true;
    }
    // The length check keeps out a bare "parport" without a number; parport1 becomes
    // /dev/parport1.
    if (target.rfind("parport", 0) == 0 && target.size() > 7 &&
        target.find_first_not_of("0123456789", 7) == std::string::npos) {
        entry->device = "/dev/" + target;
        return true;
    }
    if (!number(target, &value) || value == 0 || value > 0xFFFF) {
        *error = origin + ": '" + target +
                 "' is neither a device (/dev/parport1) nor a port address (0xd010)";
        return false;
    }
    entry->address = static_cast<uint16_t>(value);
    return true;
}

std::string listed(const std::vector<KernelPort>& kernel) {
    std::string text;
    for (const KernelPort& p : kernel)
        text += (text.empty() ? "" : ", ") + p.name + " at " + hexPort(p.base);
    return text.empty() ? "none" : text;
}

// The result points into kernel, so it is valid only while that vector lives unchanged. The same
// holds for byAddress and resolve.
const KernelPort* byName(const std::vector<KernelPort>& kernel, const std::string& name) {
    for (const KernelPort& p : kernel)
        if (p.name == name)
            return &p;
    return nullptr;
}

const KernelPort* byAddress(const std::vector<KernelPort>& kernel, uint16_t address) {
    for (const KernelPort& p : kernel)
        if (p.base == address)
            return &p;
    return nullptr;
}

// The kernel port an entry names, or why there is none.
const KernelPort* resolve(SysCalls& sys, const std::vector<KernelPort>& kernel,
                          const PortMapEntry& e, std::string* why) {
    if (e.device.empty()) {
        if (const KernelPort* p = byAddress(kernel, e.address))
            return p;
        *why = "the kernel has no parallel port at " + hexPort(e.address) + " (it has " +
               listed(kernel) + ")";
        return nullptr;
    }
    // A kernel name is matched directly, before the file is looked at: skipping the five
    // characters of "/dev/" leaves parport0. Other paths, and names the kernel does not list, go
    // on to the device number.
    if (e.device.rfind("/dev/parport", 0) == 0)
        if (const KernelPort* p = byName(kernel, e.device.substr(5)))
            return p;
    struct stat st {};
    if (sys.stat(sys.procRoot + e.device, &st) != 0) {
        const int err = errno;
        *why = err == ENOENT ? e.device + " is not there"
                             : "cannot look at " + e.device + ": " + std::strerror(err);
        return nullptr;
    }
    // A file that is no character device gets 0, which matches none of the majors below and ends
    // in the last message.
    const unsigned major = S_ISCHR(st.st_mode) ? ::major(st.st_rdev) : 0;
    if (major == kPpdevMajor) {
        // ppdev's minor is the port's number, so a node of any name with minor 1 leads to
        // parport1.
        const std::string name = "parport" + std::to_string(::minor(st.st_rdev));
        if (const KernelPort* p = byName(kernel, name))
            return p;
        *why = e.device + " has no port behind it (the kernel has " + listed(kernel) + ")";
        return nullptr;
    }
    if (major == kLpMajor || major == kUsbPrinterMajor) {
        *why = e.device +
               " is a printer, not a parallel port: a USB-to-parallel cable presents a "
               "printer, whose data lines no program can set; the box needs a port the kernel "
               "lists in /proc/sys/dev/parport (a PCI, PCIe or ExpressCard parallel card)";
        return nullptr;
    }
    *why = e.device + " is not a parallel port device (/dev/parportN)";
    return nullptr;
}

} // namespace

// Needs a valid base index, which parseEntry ensures for the entries it accepts.
std::string PortMapEntry::text() const {
    return hexPort(kLptBases[base]) + "=" + (device.empty() ? hexPort(address) : device);
}

bool parsePortMap(const std::string& text, const std::string& origin, bool isFile,
                  std::vector<PortMapEntry>* entries, std::string* error) {
    entries->clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    std::array<bool, kLptBaseCount> seen{};
    while (std::getline(lines, line)) {
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const std::string where = isFile ? origin + " line " + std::to_string(number) : origin;
        // Commas and blanks part the entries; blanks around '=' belong to one.
        std::vector<std::string> items;
        std::string word;
        std::istringstream words(line);
        while (std::getline(words, word, ',')) {
            std::istringstream parts(word);
            std::string part;
            // A comma ends an entry, even one that ends with '='.
            const size_t first = items.size();
            while (parts >> part) {
                // "0x378 = parport1" arrives as three parts and is joined to "0x378=parport1". In
                // "0x378=,0x278=0xd010" the comma keeps the second entry apart, so the first is
                // reported for its empty target instead of swallowing it.
                const bool joins =
                    items.size() > first && (items.back().back() == '=' || part[0] == '=');
                if (joins)
                    items.back() += part;
                else
                    items.push_back(part);
            }
        }
        for (const std::string& item : items) {
            PortMapEntry entry;
            if (!parseEntry(item, where, &entry, error))
                return false;
            // seen spans all lines, so a base repeated further down is also an error rather than
            // an override.
            if (seen[entry.base]) {
                *error = where + ": " + hexPort(kLptBases[entry.base]) + " is mapped twice";
                return false;
            }
            seen[entry.base] = true;
            entries->push_back(entry);
        }
    }
    return true;
}

bool loadPortMap(const char* variable, const std::string& root, std::vector<PortMapEntry>* entries,
                 std::string* error) {
    entries->clear();
    // A variable that is set and not empty replaces the file altogether; the two are not merged.
    if (variable != nullptr && *variable != '\0')
        return parsePortMap(variable, kPortMapVariable, false, entries, error);
    std::ifstream in(root + kPortMapFile);
    // A mapping file that cannot be opened counts as no mapping, not as an error.
    if (!in)
        return true;
    std::stringstream text;
    text << in.rdbuf();
    return parsePortMap(text.str(), kPortMapFile, true, entries, error);
}

bool choosePorts(SysCalls& sys, const std::vector<KernelPort>& kernel,
                 const std::vector<PortMapEntry>& map, PortChoices* choices, std::string* error) {
    *choices = {};
    std::string faults;
    std::vector<std::string> taken;
    // Mapped bases come first, so that the automatic passes can only use what is left. Faults are
    // gathered to report every bad entry at once; after a failure the choices are incomplete.
    for (const PortMapEntry& e : map) {
        PortChoice& c = (*choices)[e.base];
        c.explicitly = true;
        std::string why;
        const KernelPort* p = resolve(sys, kernel, e, &why);
        if (p == nullptr) {
            c.why = e.text() + " (" + e.origin + "): " + why;
            faults += c.why + "\n";
            continue;
        }
        // Compared by kernel name, because a device path and an address can mean the same port.
        // With parport0 at 0x378, the entries 0x278=parport0 and 0x378=0x378 clash.
        for (int other = 0; other < kLptBaseCount; ++other) {
            const PortChoice& o = (*choices)[other];
            if (other != e.base && o.found && o.port.name == p->name) {
                c.why = e.text() + " (" + e.origin + "): " + p->name + " is mapped to " +
                        hexPort(kLptBases[other]) + " already";
                faults += c.why + "\n";
            }
        }
        if (!c.why.empty())
            continue;
        c.found = true;
        c.port = *p;
        taken.push_back(p->name);
    }
    if (!faults.empty()) {
        faults.pop_back();
        *error = faults;
        return false;
    }
    auto isTaken = [&](const KernelPort& p) {
        for (const std::string& name : taken)
            if (name == p.name)
                return true;
        return false;
    };
    for (int i = 0; i < kLptBaseCount; ++i) {
        PortChoice& c = (*choices)[i];
        if (c.explicitly)
            continue;
        // The port at this address may already be taken: 0x278=parport0 with parport0 at 0x378
        // leaves 0x378 without its own port.
        const KernelPort* p = byAddress(kernel, kLptBases[i]);
        if (p != nullptr && !isTaken(*p)) {
            c.found = true;
            c.port = *p;
            taken.push_back(p->name);
        }
    }
    // The customary order of the LPT names on a PC: LPT1 0x378, LPT2 0x278, LPT3 0x3bc.
    static constexpr int kCustomary[kLptBaseCount] = {1, 0, 2};
    // With no mapping, cards at 0xd010 and 0xd020, listed in that order, get 0x378 and 0x278. With
    // 0x378=parport1, a parport0 at 0x378 has lost its base and moves to 0x278 if that is free.
    // Ports beyond the free bases get none.
    for (const KernelPort& p : kernel) {
        // A port at a base stays with that base, unless the mapping sent
        // the base elsewhere.
        const int at = lptBaseIndex(p.base);
        if (isTaken(p) || (at >= 0 && kLptBases[at] == p.base && !(*choices)[at].explicitly))
            continue;
        for (int i : kCustomary) {
            PortChoice& c = (*choices)[i];
            if (!c.found && !c.explicitly) {
                c.found = true;
                c.port = p;
                taken.push_back(p.name);
                break;
            }
        }
    }
    // A base without a port is no failure here: the result is still true, so callers must look at
    // found, and why holds the reason.
    for (int i = 0; i < kLptBaseCount; ++i) {
        PortChoice& c = (*choices)[i];
        if (!c.found)
            c.why = "no parallel port at this address (the kernel has " + listed(kernel) +
                    "); choose another port";
    }
    return true;
}

// base is an index into kLptBases, not a port number. The text is empty both for a base without a
// port and for one that drives its own address.
std::string drivesElsewhere(int base, const PortChoices& choices) {
    const PortChoice& c = choices[base];
    if (!c.found || c.port.base == kLptBases[base])
        return {};
    return c.port.name + " at " + hexPort(c.port.base);
}

// Gives one line per kernel port with six fields parted by tabs: name, address, device, modes,
// holder and the base that drives it, with "-" for an empty one. A mapping fault gives a single
// text starting with "error: " instead; no kernel ports give an empty text.
std::string listMachinePorts(SysCalls& sys, const char* variable) {
    std::vector<PortMapEntry> map;
    std::string error;
    if (!loadPortMap(variable, sys.procRoot, &map, &error))
        return "error: " + error;
    const std::vector<KernelPort> kernel = kernelParports(sys.procRoot);
    PortChoices choices;
    if (!choosePorts(sys, kernel, map, &choices, &error))
        return "error: " + error;
    std::string out;
    for (const KernelPort& p : kernel) {
        std::ifstream in(sys.procRoot + "/proc/sys/dev/parport/" + p.name + "/modes");
        std::string modes;
        std::getline(in, modes);
        std::string holder = parportActive(sys.procRoot, p.name);
        const std::string device = "/dev/" + p.name;
        // A service's process may be hidden from others; its socket is not,
        // and it names the box.
        std::string service;
        // The first socket that names a box settles it; the other candidates are not asked.
        for (const std::string& path : serviceSocketCandidates(p.name)) {
            if (const std::string box = ServiceLink::who(path); !box.empty()) {
                service = "vantrelod (" + box + ")";
                break;
            }
        }
        // Once the socket has named the service, its process entry is left out, or the same holder
        // would appear twice.
        for (const std::string& who : processesUsing(sys.procRoot, device, sys.getpid()))
            if (service.empty() || !who.starts_with("vantrelod "))
                holder += " " + who;
        if (!service.empty())
            holder += " " + service;
        std::string base = "-";
        for (int i = 0; i < kLptBaseCount; ++i)
            if (choices[i].found && choices[i].port.name == p.name)
                base = hexPort(kLptBases[i]);
        out += p.name + "\t" + hexPort(p.base) + "\t" + device + "\t" +
               (modes.empty() ? "-" : modes) + "\t" + (holder.empty() ? "-" : holder) + "\t" +
               base + "\n";
    }
    return out;
}

} // namespace winio
