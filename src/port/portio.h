// The six port routines through which every port access passes.
#pragma once

#include <cstdint>

namespace port {

struct PortIoRoutines {
    uint8_t (*PortReadByte)(uint16_t port);
    uint16_t (*PortReadWord)(uint16_t port);
    uint32_t (*PortReadDword)(uint16_t port);
    void (*PortWriteByte)(uint16_t port, uint8_t value);
    void (*PortWriteWord)(uint16_t port, uint16_t value);
    void (*PortWriteDword)(uint16_t port, uint32_t value);
    bool operator==(const PortIoRoutines&) const = default;
};

// The processor's own port instructions. They need port rights that a Linux
// process normally lacks, so they exist for the Windows NT family only.
extern const PortIoRoutines kDirectRoutines;
// GetPortVal/SetPortVal of the library that filled the table.
extern const PortIoRoutines kLibraryRoutines;

// Reads give 0, writes go nowhere: the table once its library is gone.
extern const PortIoRoutines kNoRoutines;

// Process-wide; holds the direct routines until a TWinIo selects.
extern PortIoRoutines PortIoTable;

} // namespace port
