// What every fuzz target does when a property fails: say which, and abort so
// that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            const std::string fuzzDetail = (detail);                                               \
            std::fprintf(stderr, "property failed: %s\n  %s\n", #condition, fuzzDetail.c_str());   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Bytes as a C string literal would show them, for the messages above.
inline std::string quoted(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// Printable ASCII, or the ellipsis that marks a cut: what may go into a
// log line or an answer.
inline bool printable(const std::string& s) {
    const std::string ellipsis = "…";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, ellipsis.size(), ellipsis) == 0) {
            i += ellipsis.size() - 1;
        } else if (s[i] < 0x20 || s[i] >= 0x7F) {
            return false;
        }
    }
    return true;
}

// A private folder for the files a target writes, removed at exit. In
// memory when it can be: a file cut short on disk can cost milliseconds,
// a hundred times the rest of a run.
inline const std::string& scratchFolder() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string* folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string parent = tmp && *tmp ? tmp : "/tmp";
        if (!(tmp && *tmp) && ::access("/dev/shm", W_OK | X_OK) == 0) {
            parent = "/dev/shm";
        }
        auto* dir = new std::string(parent + "/vantrelo-fuzz-XXXXXX");
        if (::mkdtemp(dir->data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return dir;
    }();
    return *folder;
}

} // namespace fuzz
