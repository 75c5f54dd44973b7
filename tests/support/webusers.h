// Password hashes for the web users of a test's own configuration.
#pragma once

#include "daemon/password.h"

#include <map>
#include <string>

namespace testsupport {

// Hashed once a program: Argon2id takes its time on purpose.
inline const std::string& hashOf(const std::string& password) {
    static std::map<std::string, std::string> hashes;
    auto& h = hashes[password];
    if (h.empty()) {
        h = vantrelod::hashPassword(password);
    }
    return h;
}

} // namespace testsupport
