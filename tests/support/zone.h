// The process's time zone for one test.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

// Switches TZ for the object's lifetime and then restores it, so overlapping objects must end in
// reverse order.
class InZone {
public:
    explicit InZone(const std::string& zone) {
        if (const char* tz = std::getenv("TZ")) {
            m_old = tz;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~InZone() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    InZone(const InZone&) = delete;
    InZone& operator=(const InZone&) = delete;

private:
    // Holds a copy because setenv can invalidate getenv's pointer; no value means TZ was unset, so
    // the destructor removes it.
    std::optional<std::string> m_old;
};

} // namespace testsupport
