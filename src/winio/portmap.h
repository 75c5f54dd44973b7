// Which port of the machine each LPT base drives. A card in a PCI or PCIe
// slot sits at an address its firmware gives it (0xd010, 0xe800), never at
// 0x278, 0x378 or 0x3bc, so a base may stand for a port elsewhere: by an
// explicit mapping, or else in the customary order of the LPT names.
#pragma once

#include "backend.h"
#include "proc.h"

#include <array>
#include <string>
#include <vector>

namespace winio {

class SysCalls;

// The setting: "0x378=/dev/parport1, 0x278=0xd010" in the environment, or
// one "BASE = TARGET" a line in the file (# starts a comment). The variable,
// when set and not empty, takes the place of the file.
inline constexpr const char* kPortMapVariable = "WINIO_PORT_MAP";
inline constexpr const char* kPortMapFile = "/etc/vantrelo/ports.conf";

struct PortMapEntry {
    int base = -1;        // index into kLptBases
    std::string device;   // "/dev/parport1", or empty when address is meant
    uint16_t address = 0; // the port's own address
    std::string origin;   // "WINIO_PORT_MAP", "/etc/vantrelo/ports.conf line 3"
    // "0x378=/dev/parport1", as written in a message.
    std::string text() const;
};

// Parses a mapping; on a fault returns false with *error naming origin.
// A file is read line by line, so its messages name the line.
bool parsePortMap(const std::string& text, const std::string& origin, bool isFile,
                  std::vector<PortMapEntry>* entries, std::string* error);

// The mapping in force: the variable's value (null or empty: not set), else
// the file under root, else none.
bool loadPortMap(const char* variable, const std::string& root, std::vector<PortMapEntry>* entries,
                 std::string* error);

struct PortChoice {
    bool found = false;
    KernelPort port;         // the kernel's name and the port's address
    bool explicitly = false; // named by the mapping
    std::string why;         // when not found: why, for a message after "0x378: "
};
using PortChoices = std::array<PortChoice, kLptBaseCount>;

// What each base drives. A base the kernel has drives that port; the bases
// without one take, in the order 0x378, 0x278, 0x3bc, the ports at no base
// in the kernel's order; an entry of the mapping overrides both. An entry
// whose target is not there, is no parallel port or is taken twice makes it
// return false with *error (one line per fault).
bool choosePorts(SysCalls& sys, const std::vector<KernelPort>& kernel,
                 const std::vector<PortMapEntry>& map, PortChoices* choices, std::string* error);

// "parport0 at 0xd010" when the base drives a port at another address.
std::string drivesElsewhere(int base, const PortChoices& choices);

// The machine's ports for a listing, one line each, tab-separated:
// name, address, device, modes, holder, the base that reaches it (or "-").
// A faulty mapping gives its error instead.
std::string listMachinePorts(SysCalls& sys, const char* variable);

} // namespace winio
