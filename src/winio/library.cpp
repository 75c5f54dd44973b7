#include "library.h"

namespace winio {

bool Library::initialize(const char* name) {
    std::lock_guard lock(m_mutex);
    if (m_backend)
        return true;
    std::string error;
    std::unique_ptr<Backend> backend = m_factory(name, &error);
    if (!backend) {
        m_say(error);
        return false;
    }
    if (!backend->init(&error)) {
        if (!name || std::string(name) != "sim")
            error += "\nwithout the hardware, WINIO_BACKEND=sim drives the virtual relay box";
        m_say(error);
        return false;
    }
    m_backend = std::move(backend);
    m_said = {};
    // A base that stands for a card elsewhere by the customary order is
    // told, so the user knows which port switches.
    for (uint16_t base : kLptBases) {
        const std::string where = m_backend->drives(base);
        if (!where.empty() && !m_backend->drivesByMapping(base))
            m_say(hexPort(base) + " drives " + where);
    }
    return true;
}

std::string Library::drives(uint16_t port) {
    std::lock_guard lock(m_mutex);
    return m_backend ? m_backend->drives(port) : std::string();
}

void Library::shutdown() {
    std::lock_guard lock(m_mutex);
    m_backend.reset();
}

bool Library::getPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    if (!value)
        return false;
    // A failed read gives 0, as the caller's cleared cell would.
    *value = 0;
    std::lock_guard lock(m_mutex);
    uint8_t byte = 0;
    // Only the 8-bit registers of the LPT ports exist here.
    if (!m_backend || size != 1)
        return false;
    if (!m_backend->read(port, &byte)) {
        reportFailure(port);
        return false;
    }
    *value = byte;
    return true;
}

bool Library::setPortVal(uint16_t port, uint32_t value, uint8_t size) {
    std::lock_guard lock(m_mutex);
    if (!m_backend || size != 1)
        return false;
    if (!m_backend->write(port, static_cast<uint8_t>(value & 0xFF))) {
        reportFailure(port);
        return false;
    }
    return true;
}

void Library::reportFailure(uint16_t port) {
    const int i = lptBaseIndex(port);
    const std::string why = m_backend->refusal(port);
    if (i < 0 || why.empty() || why == m_said[i])
        return;
    m_said[i] = why;
    m_say(why);
}

} // namespace winio
