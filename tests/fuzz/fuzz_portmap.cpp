// The port mapping (WINIO_PORT_MAP, /etc/vantrelo/ports.conf): what it reads,
// written back as messages show it, reads the same again. The first byte
// says whether the text is the file (odd) or the variable.
#include "check.h"
#include "winio/portmap.h"

#include <string>
#include <vector>

namespace {

using winio::PortMapEntry;

std::string show(const std::vector<PortMapEntry>& entries) {
    std::string out;
    for (const PortMapEntry& e : entries) {
        out += fuzz::quoted(e.text()) + " ";
    }
    return out;
}

bool same(const std::vector<PortMapEntry>& a, const std::vector<PortMapEntry>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].base != b[i].base || a[i].device != b[i].device || a[i].address != b[i].address) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool isFile = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string origin = isFile ? winio::kPortMapFile : winio::kPortMapVariable;
    std::vector<PortMapEntry> entries;
    std::string error;
    if (!winio::parsePortMap(text, origin, isFile, &entries, &error)) {
        FUZZ_CHECK(error.starts_with(origin) && error.find('\n') == std::string::npos,
                   fuzz::quoted(text) + " refused with " + fuzz::quoted(error));
        return 0;
    }
    FUZZ_CHECK(entries.size() <= winio::kLptBaseCount,
               fuzz::quoted(text) + " gave " + show(entries));
    std::string again;
    for (const PortMapEntry& e : entries) {
        FUZZ_CHECK(e.base >= 0 && e.base < winio::kLptBaseCount, fuzz::quoted(text));
        FUZZ_CHECK(e.device.empty() ? e.address != 0 : e.device[0] == '/', fuzz::quoted(text));
        again += (again.empty() ? "" : ", ") + e.text();
    }
    std::vector<PortMapEntry> reread;
    FUZZ_CHECK(winio::parsePortMap(again, winio::kPortMapVariable, false, &reread, &error) &&
                   same(entries, reread),
               fuzz::quoted(text) + " gave " + show(entries) + ", which reads as " + show(reread) +
                   " " + error);
    return 0;
}
