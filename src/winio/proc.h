// What the kernel tells about parallel ports under /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winio {

struct KernelPort {
    std::string name; // "parport0"
    uint16_t base = 0;
};

// Every /proc/sys/dev/parport/parportN with its base-addr (first decimal
// field), ordered by N. Empty when the folder is missing (parport not loaded).
std::vector<KernelPort> kernelParports(const std::string& procRoot);

// Whether /proc/ioports lists a parport range that holds port. Without
// CAP_SYS_ADMIN the kernel shows every range as 0000-0000, so this only sees
// what it is allowed to see.
bool ioportsListParport(const std::string& procRoot, uint16_t port, std::string* owner);

// What /proc/sys/dev/parport/NAME/devices/active says: the device that has
// the port claimed, "none" when it is free, empty when it cannot be read.
std::string parportActive(const std::string& procRoot, const std::string& name);

// "name (process N)" for every process we may inspect that has device open,
// leaving out self. Other users' processes stay hidden to non-root callers.
std::vector<std::string> processesUsing(const std::string& procRoot, const std::string& device,
                                        int self);

} // namespace winio
