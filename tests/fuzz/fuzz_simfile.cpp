// The virtual relay box's file, as anyone who can write it may leave it: read
// by the relaybox window's reader and taken over by the sim backend.
//
// Input: one mode byte, then either the file itself (even mode) or patches
// to a valid box file (odd mode: 3 bytes offset, 1 byte length, the bytes),
// since the header refuses nearly every random file. Bits 1-2 of the mode
// choose the ports of the virtual PC.
#include "check.h"
#include "winio/sim.h"
#include "winio/simfile.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace winio;
using sim::kBaseCount;
using sim::kBases;
using sim::SharedState;

const char* const kPorts[] = {"", "0x378", "0x278,0x3bc", "0x378,0x3bc"};

const std::string& filePath() {
    static const std::string path = fuzz::scratchFolder() + "/box";
    return path;
}

void writeFile(const std::string& bytes) {
    const int fd =
        ::open(filePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0 && ::fchmod(fd, 0600) == 0, "cannot write " + filePath());
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "cannot write " + filePath());
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string readFile() {
    std::string bytes(sizeof(SharedState), '\0');
    const int fd = ::open(filePath().c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0 &&
                   ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
               "cannot read " + filePath());
    ::close(fd);
    return bytes;
}

SimOptions options(const char* ports = "") {
    return {filePath(), "", "", ports, ""};
}

// A box file as the backend makes it, with a few writes in its trace.
const std::string& validImage() {
    static const std::string image = [] {
        ::unlink(filePath().c_str());
        auto backend = makeSimBackend(options());
        std::string error;
        FUZZ_CHECK(backend->init(&error), "cannot make a box: " + error);
        for (uint8_t v : {0x00, 0x5A, 0xFF}) {
            backend->write(0x378, v);
            backend->write(0x37A, 0x00);
            backend->write(0x37A, 0x01);
        }
        backend->shutdown();
        return readFile();
    }();
    return image;
}

bool oneLine(const std::string& s) {
    return !s.empty() && s.find('\n') == std::string::npos;
}

bool zeroHeader(const std::string& file) {
    return file.size() == sizeof(SharedState) &&
           file.find_first_not_of('\0') >= sizeof(sim::kMagic) + 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const char* ports = kPorts[(mode >> 1) & 3];
    std::string file;
    if (mode & 1) {
        file = validImage();
        for (size_t at = 1; at + 4 <= size;) {
            const size_t offset =
                (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % sizeof(SharedState);
            const size_t length =
                std::min<size_t>({data[at + 3], size - at - 4, sizeof(SharedState) - offset});
            std::memcpy(file.data() + offset, data + at + 4, length);
            at += 4 + length;
        }
    } else {
        file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    writeFile(file);
    const std::string& path = filePath();

    // The window's reader: refused with a reason, or a bounded trace.
    sim::Snapshot before;
    bool readerTookIt = false;
    {
        sim::Reader reader;
        std::string error;
        readerTookIt = reader.open(path, &error);
        if (!readerTookIt) {
            FUZZ_CHECK(oneLine(error) && error.starts_with(path + ": "),
                       "refused with " + fuzz::quoted(error));
        } else {
            before = reader.snapshot();
            // Without a consistent copy (a writer died mid-update) the trace
            // would only spend all its tries again.
            if (before.valid) {
                const std::vector<sim::TraceRecord> trace = reader.trace();
                const uint64_t count = before.writeCount;
                FUZZ_CHECK(trace.size() == std::min<uint64_t>(count, sim::kTraceSize) &&
                               (trace.empty() || trace.back().index == count - 1),
                           std::to_string(trace.size()) + " entries for " + std::to_string(count) +
                               " writes");
                for (size_t i = 1; i < trace.size(); ++i) {
                    FUZZ_CHECK(trace[i].index == trace[i - 1].index + 1, "entries out of order");
                }
            }
        }
    }

    // The backend: refused with a reason, or reads give what was written.
    auto backend = makeSimBackend(options(ports));
    std::string error;
    if (!backend->init(&error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        FUZZ_CHECK(!readerTookIt, "the reader took a file the backend refused: " + error);
        FUZZ_CHECK(file.size() != sizeof(SharedState) || readFile() == file,
                   "a refused file was changed");
        return 0;
    }
    // Only an empty file or a zero header (a creation cut short) is made anew.
    FUZZ_CHECK(readerTookIt || file.empty() || zeroHeader(file),
               "the backend took a file the reader refused");

    const uint8_t seed = data[size / 2];
    uint8_t written[kBaseCount] = {};
    bool present[kBaseCount] = {};
    uint64_t writes = 0;
    for (int i = 0; i < kBaseCount; ++i) {
        const uint16_t base = kBases[i];
        const auto v = static_cast<uint8_t>(seed + 37 * i);
        uint8_t got = 0;
        present[i] = backend->write(base, v);
        if (!present[i]) {
            FUZZ_CHECK(!backend->read(base, &got) && !backend->refusal(base).empty(),
                       "a missing port " + std::to_string(base) + " read or gave no reason");
            continue;
        }
        FUZZ_CHECK(backend->read(base, &got) && got == v,
                   "wrote " + std::to_string(v) + ", read " + std::to_string(got));
        FUZZ_CHECK(backend->read(base + 1, &got) && got == sim::kIdleStatus, "status");
        FUZZ_CHECK(backend->write(base + 2, 0x00) && backend->write(base + 2, 0x01), "strobe");
        FUZZ_CHECK(backend->read(base, &got) && got == v, "the strobe changed the data");
        written[i] = v;
        writes += 3;
    }
    backend->shutdown();

    // What the backend left is a box the reader takes, showing those writes.
    sim::Reader reader;
    FUZZ_CHECK(reader.open(path, &error), "left a file the reader refuses: " + error);
    const sim::Snapshot after = reader.snapshot();
    FUZZ_CHECK(after.valid && after.writerPid == 0, "left an unreadable or held box");
    for (int i = 0; i < kBaseCount; ++i) {
        if (present[i]) {
            FUZZ_CHECK(after.data[i] == written[i] && after.control[i] == 0x01 &&
                           (after.boxBase != kBases[i] || after.relays == written[i]),
                       "base " + std::to_string(kBases[i]) + " does not show its writes");
        }
    }
    if (readerTookIt && before.valid) {
        FUZZ_CHECK(after.writeCount == before.writeCount + writes, "write count");
    }
    return 0;
}
