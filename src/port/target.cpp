#include "target.h"

#include "strtoint.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace port {

bool ParsePortTarget(std::string_view text, PortTarget* target) {
    static constexpr std::array<const char*, 3> kBases = {"0x278", "0x378", "0x3bc"};
    // The same conversion as the window's selector, so "0x3BC" works too.
    const std::optional<int32_t> address = TryStrToInt(text);
    for (const char* base : kBases) {
        if (address && *address == std::strtol(base, nullptr, 16)) {
            *target = {base, base, {}};
            return true;
        }
    }
    std::string where;
    if (address && *address > 0 && *address <= 0xFFFF) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(*address));
        where = hex;
    } else if (text.starts_with("/dev/") &&
               // The library's mapping parts its entries at these.
               text.find_first_of(", \t\n\v\f\r=#") == std::string_view::npos) {
        where = text;
    } else {
        return false;
    }
    // An address or a device stands in for the window's default base.
    *target = {where, "0x378", "0x378=" + where};
    return true;
}

void ApplyPortMapping(const PortTarget& target) {
    if (!target.mapping.empty()) {
        setenv("WINIO_PORT_MAP", target.mapping.c_str(), 1);
    }
}

} // namespace port
