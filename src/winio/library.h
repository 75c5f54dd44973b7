// What the ten entry points do, over a backend made by a factory, so that
// the reporting can be tested with a backend of the test's own.
#pragma once

#include "backend.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace winio {

class Library {
public:
    using Factory = std::function<std::unique_ptr<Backend>(const char* name, std::string* error)>;
    using Say = std::function<void(const std::string& text)>;

    Library(Factory factory, Say say) : m_factory(std::move(factory)), m_say(std::move(say)) {}

    // name: the backend's name (WINIO_BACKEND); nullptr for the default.
    bool initialize(const char* name);
    void shutdown();
    bool getPortVal(uint16_t port, uint32_t* value, uint8_t size);
    bool setPortVal(uint16_t port, uint32_t value, uint8_t size);
    // "parport0 at 0xd010" when the base of port drives a port elsewhere.
    std::string drives(uint16_t port);

private:
    // Says why an access failed, once per reason and base, so a status
    // poll of an unusable port does not repeat it.
    void reportFailure(uint16_t port);

    Factory m_factory;
    Say m_say;
    std::mutex m_mutex;
    std::unique_ptr<Backend> m_backend;
    std::array<std::string, kLptBaseCount> m_said;
};

} // namespace winio
