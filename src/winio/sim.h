// The sim backend: writes go to the virtual relay box's shared file.
#pragma once

#include "backend.h"

#include <chrono>
#include <functional>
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

// The clock that paces the backend's looks at the file; tests set their own.
using SimClock = std::function<std::chrono::steady_clock::time_point()>;

// clock: empty for the steady clock.
std::unique_ptr<Backend> makeSimBackend(SimOptions options, SimClock clock = {});

// "box-" and 16 hex digits, from the box file's path with its folder
// resolved: what a service that holds the box names its socket after. A
// path, not the file, so it stays the same when the file is removed or
// replaced, and two spellings of one path give one key.
std::string simBoxKey(const std::string& path);

// The virtual box as a row of the port listing (see listMachinePorts):
// "virtual", its base, the file, "-", its holder, its base. Opens the file
// read-only and never creates it; a setting that keeps the box from being
// driven gives its message instead, starting with "error: ".
std::string listVirtualBox(const SimOptions& options);

} // namespace winio
