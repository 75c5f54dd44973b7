// Backends of libwinio.so. Every backend handles 8-bit accesses to the data,
// status and control registers of the LPT bases it claimed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace winio {

class SysCalls;

inline constexpr int kLptBaseCount = 3;
inline constexpr uint16_t kLptBases[kLptBaseCount] = {0x278, 0x378, 0x3BC};
inline constexpr uint16_t kStatusOffset = 1;
inline constexpr uint16_t kControlOffset = 2;
inline constexpr uint16_t kPortsPerBase = 3;
// The status register of a port with nothing on its inputs.
inline constexpr uint8_t kIdleStatus = 0x7F;

// Index into kLptBases of the base whose registers hold port, or -1.
int lptBaseIndex(uint16_t port);
// "0x378"
std::string hexPort(uint16_t port);

class Backend {
public:
    virtual ~Backend() = default;
    // Checks that at least one LPT base can be served and takes what the
    // backend needs for all of them; never blocks. On failure returns false
    // and sets *error to one or more lines that say what went wrong and what
    // to do.
    virtual bool init(std::string* error) = 0;
    // Releases every claim and writes nothing to any port.
    virtual void shutdown() = 0;
    virtual bool read(uint16_t port, uint8_t* value) = 0;
    virtual bool write(uint16_t port, uint8_t value) = 0;
    // After a failed access: why the base of port cannot be driven and what
    // to do, in one line; empty when there is nothing to tell.
    virtual std::string refusal(uint16_t port) const = 0;
    // After init: "parport0 at 0xd010" when the base of port drives a port
    // at another address; empty otherwise.
    virtual std::string drives(uint16_t /*port*/) const { return {}; }
    // Whether that is what the user's mapping asked for (nothing to tell).
    virtual bool drivesByMapping(uint16_t /*port*/) const { return false; }
    // The box behind the base of port, as a file name ("parport0"): what a
    // service that holds it names its control socket after. Works whether
    // or not init succeeded; empty when the base leads nowhere.
    virtual std::string boxKey(uint16_t /*port*/) { return {}; }
    // The file whose owner, group and mode say who may drive the base of
    // port (/dev/parport0, the virtual box's file); empty when none.
    virtual std::string deviceFile(uint16_t /*port*/) { return {}; }
};

// Names accepted in WINIO_BACKEND, for messages.
inline constexpr const char* kBackendNames = "ppdev, direct, sim";

// Creates the backend named by name (nullptr or empty: ppdev), configured from
// the environment. Unknown name: nullptr and *error says which names exist.
std::unique_ptr<Backend> makeBackend(const char* name, std::string* error);

std::unique_ptr<Backend> makePpdevBackend(SysCalls& sys);
std::unique_ptr<Backend> makeDirectBackend(SysCalls& sys);

} // namespace winio
