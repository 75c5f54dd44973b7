// A port as a user names it: one of the bases, an address the kernel lists
// (a card's 0xd010) or a device (/dev/parport1).
#pragma once

#include <string>
#include <string_view>

namespace port {

struct PortTarget {
    // As shown back to the user: "0x378", "0xd010", "/dev/parport1".
    std::string text = "0x378";
    // The base the program drives.
    std::string base = "0x378";
    // For an address or a device: the library's mapping that makes the base
    // stand for it ("0x378=0xd010"); empty for a base.
    std::string mapping;
};

// nullopt-like: false on a text that is none of the three forms.
bool ParsePortTarget(std::string_view text, PortTarget* target);

// Puts the mapping in force for this process (before the library starts).
void ApplyPortMapping(const PortTarget& target);

} // namespace port
