// The ten C entry points of libwinio.so over the backend that WINIO_BACKEND
// names. Nothing may escape into the caller: every failure is a return value
// and a message on standard error.
#include "winio.h"

#include "backend.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::unique_ptr<winio::Backend> g_backend;

// One write for the whole text, so lines of two processes do not mix.
void say(const std::string& text) {
    std::string out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        out += "libwinio: " + text.substr(from, to - from) + "\n";
        from = to + 1;
    }
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, out.data(), out.size());
}

} // namespace

bool InitializeWinIo(void) {
    try {
        std::lock_guard lock(g_mutex);
        if (g_backend)
            return true;
        const char* name = std::getenv("WINIO_BACKEND");
        std::string error;
        std::unique_ptr<winio::Backend> backend = winio::makeBackend(name, &error);
        if (!backend) {
            say(error);
            return false;
        }
        if (!backend->init(&error)) {
            if (!name || std::string(name) != "sim")
                error += "\nwithout the hardware, WINIO_BACKEND=sim drives the virtual relay box";
            say(error);
            return false;
        }
        g_backend = std::move(backend);
        return true;
    } catch (const std::exception& e) {
        say(std::string("initialisation failed: ") + e.what());
        return false;
    }
}

void ShutdownWinIo(void) {
    std::lock_guard lock(g_mutex);
    g_backend.reset();
}

bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    if (!value)
        return false;
    // A failed read gives 0, as the caller's cleared cell would.
    *value = 0;
    std::lock_guard lock(g_mutex);
    uint8_t byte = 0;
    // Only the 8-bit registers of the LPT ports exist here.
    if (!g_backend || size != 1 || !g_backend->read(port, &byte))
        return false;
    *value = byte;
    return true;
}

bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
    std::lock_guard lock(g_mutex);
    if (!g_backend || size != 1)
        return false;
    return g_backend->write(port, static_cast<uint8_t>(value & 0xFF));
}

uint8_t* MapPhysToLin(uint64_t, uint32_t, void** handle) {
    if (handle)
        *handle = nullptr;
    return nullptr;
}

bool UnmapPhysicalMemory(void*, uint8_t*) {
    return false;
}

bool GetPhysLong(uint64_t, uint32_t*) {
    return false;
}

bool SetPhysLong(uint64_t, uint32_t) {
    return false;
}

bool InstallWinIoDriver(const char*, bool) {
    return false;
}

bool RemoveWinIoDriver(void) {
    return false;
}
