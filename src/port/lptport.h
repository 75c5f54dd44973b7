// Register addresses of one parallel port.
#pragma once

#include <cstdint>

namespace port {

class TLptPort {
public:
    explicit TLptPort(uint16_t base) { SetBase(base); }
    void SetBase(uint16_t base) {
        Data = base;
        Status = static_cast<uint16_t>(base + 1);
        Control = static_cast<uint16_t>(base + 2);
    }
    uint16_t Data = 0;
    uint16_t Status = 0;
    uint16_t Control = 0;
};

} // namespace port
