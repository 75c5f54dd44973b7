// Small helpers for the winio tests: a temporary folder, environment
// variables set for one scope, whole-file reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/env.h"

namespace winio::test {

// Owns one fresh directory. Copying is deleted because two owners would both remove the same tree.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "winio-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern then holds the real path.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec, so a failed removal doesn't throw
        // out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

using testsupport::ScopedEnv;

// Returns an empty string if the file can't be opened.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Replaces existing content; the temporary stream closes at the semicolon, so a following
    // readFile sees the text.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace winio::test
