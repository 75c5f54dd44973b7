// Reads the virtual relay box's text trace (WINIO_SIM_TRACE): one line per
// port write, "<monotonic ns> 0x<port> 0x<value>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct PortWrite {
    uint64_t ns = 0;
    unsigned port = 0;
    unsigned value = 0;
    bool operator==(const PortWrite& o) const { return port == o.port && value == o.value; }
};

// Remembers where the trace ended when it was made (or reset), and returns
// the writes that came after that.
class Trace {
public:
    Trace() : m_path(envPath()) { reset(); }
    explicit Trace(std::string path) : m_path(std::move(path)) { reset(); }

    void reset() { m_offset = fileSize(); }

    std::vector<PortWrite> writes() const {
        std::vector<PortWrite> out;
        std::ifstream in(m_path);
        if (!in) {
            return out;
        }
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string line;
        while (std::getline(in, line)) {
            PortWrite w;
            unsigned long long ns = 0;
            if (std::sscanf(line.c_str(), "%llu 0x%x 0x%x", &ns, &w.port, &w.value) == 3) {
                w.ns = ns;
                out.push_back(w);
            }
        }
        return out;
    }

    // The data bytes latched: each data write followed by the strobe on base+2.
    std::vector<unsigned> dataBytes(unsigned base) const {
        std::vector<unsigned> out;
        for (const PortWrite& w : writes()) {
            if (w.port == base) {
                out.push_back(w.value);
            }
        }
        return out;
    }

    const std::string& path() const { return m_path; }

private:
    static std::string envPath() {
        const char* p = std::getenv("WINIO_SIM_TRACE");
        return p != nullptr ? p : "";
    }
    size_t fileSize() const {
        std::ifstream in(m_path, std::ios::ate | std::ios::binary);
        return in ? static_cast<size_t>(in.tellg()) : 0;
    }
    std::string m_path;
    size_t m_offset = 0;
};

// The four writes of one latched byte: data, then the strobe 0x00 0x01 0x00.
inline std::vector<PortWrite> latchSequence(unsigned base, unsigned value) {
    return {{0, base, value}, {0, base + 2, 0x00}, {0, base + 2, 0x01}, {0, base + 2, 0x00}};
}

} // namespace testsupport
