// The sim backend: writes go to the virtual relay box's shared file.
#pragma once

#include "backend.h"

#include <memory>
#include <string>

namespace winio {

struct SimOptions {
    std::string path;      // the shared file
    std::string tracePath; // text trace; empty for none
    std::string boxBase;   // port of the box when the file is created; empty: 0x378
    std::string ports;     // bases the virtual PC has, "0x378,0x3bc"; empty: all three
    std::string portMap;   // WINIO_PORT_MAP: the virtual PC has no cards to map to
};

// From WINIO_SIM_FILE (or the default path), WINIO_SIM_TRACE, WINIO_SIM_BOX_BASE,
// WINIO_SIM_PORTS, WINIO_PORT_MAP.
SimOptions simOptionsFromEnv();

std::unique_ptr<Backend> makeSimBackend(SimOptions options);

} // namespace winio
