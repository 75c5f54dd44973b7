/*
 * Turns port numbers into the index and text the backends work with, and builds the backend a name
 * asks for, leaving it to that backend's init to claim ports.
 */
#include "backend.h"

#include "sim.h"
#include "sys.h"

#include <cstdio>
#include <cstring>

namespace winio {

int lptBaseIndex(uint16_t port) {
    // 0x37a gives 1, being below 0x378 + 3; 0x37b belongs to no base and gives -1.
    for (int i = 0; i < kLptBaseCount; ++i)
        if (port >= kLptBases[i] && port < kLptBases[i] + kPortsPerBase)
            return i;
    return -1;
}

std::string hexPort(uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%03x", static_cast<unsigned>(port));
    return text;
}

std::unique_ptr<Backend> makeBackend(const char* name, std::string* error) {
    const std::string chosen = name ? name : "";
    if (chosen.empty() || chosen == "ppdev")
        return makePpdevBackend(realSysCalls());
    if (chosen == "direct")
        return makeDirectBackend(realSysCalls());
    // The simulator only when asked for: it must never hide a missing port.
    if (chosen == "sim")
        return makeSimBackend(simOptionsFromEnv());
    *error = "unknown WINIO_BACKEND '" + chosen + "'; accepted values: " + kBackendNames;
    return nullptr;
}

} // namespace winio
