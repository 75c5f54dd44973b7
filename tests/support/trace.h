// Reads the virtual relay box's text trace (WINIO_SIM_TRACE): one line per
// port write, "<monotonic ns> 0x<port> 0x<value>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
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
    // The trace of this test program's virtual box (WINIO_SIM_TRACE). Without
    // one every "writes nothing" check would pass on an empty trace.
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

    // What the relays got: the data register's byte at each rise of the
    // strobe (bit 0 of the control register, base + 2), as the box latches.
    // A data write without a strobe latches nothing.
    std::vector<PortWrite> latches(unsigned base) const {
        std::vector<PortWrite> out;
        std::optional<unsigned> data;
        unsigned control = 0;
        for (const PortWrite& w : writes()) {
            if (w.port == base) {
                data = w.value;
            } else if (w.port == base + 2) {
                if ((control & 1) == 0 && (w.value & 1) != 0 && data) {
                    out.push_back({w.ns, base, *data});
                }
                control = w.value;
            }
        }
        return out;
    }
    std::vector<unsigned> latched(unsigned base) const {
        std::vector<unsigned> out;
        for (const PortWrite& w : latches(base)) {
            out.push_back(w.value);
        }
        return out;
    }

    const std::string& path() const { return m_path; }

private:
    static std::string envPath() {
        const char* p = std::getenv("WINIO_SIM_TRACE");
        if (p == nullptr || *p == '\0') {
            std::fprintf(stderr, "WINIO_SIM_TRACE is not set: run this test through ctest, "
                                 "which gives it a virtual relay box and its trace\n");
            std::abort();
        }
        return p;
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
