#include "sim.h"

#include "portmap.h"
#include "remote.h"
#include "simfile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winio {

namespace {

using sim::SharedState;

static_assert(sim::kBaseCount == kLptBaseCount);
static_assert(sim::kBases[0] == kLptBases[0] && sim::kBases[1] == kLptBases[1] &&
              sim::kBases[2] == kLptBases[2]);

constexpr uint16_t kDefaultBoxBase = 0x378;
// A latch is several accesses in a row and the window polls: the path is
// looked at (does it still lead to our file?) at most this often, and a box
// that was lost is looked for again at most this often.
constexpr auto kLookEvery = std::chrono::milliseconds(500);
constexpr auto kTakeEvery = std::chrono::seconds(1);

uint64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool parseBoxBase(const std::string& text, uint16_t* base) {
    if (text.empty()) {
        *base = kDefaultBoxBase;
        return true;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || lptBaseIndex(static_cast<uint16_t>(value)) < 0 ||
        value != kLptBases[lptBaseIndex(static_cast<uint16_t>(value))])
        return false;
    *base = static_cast<uint16_t>(value);
    return true;
}

// "0x278,0x378": the bases the virtual PC has; empty: all three.
bool parsePorts(const std::string& text, std::array<bool, kLptBaseCount>* present) {
    if (text.empty()) {
        present->fill(true);
        return true;
    }
    present->fill(false);
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos)
            to = text.size();
        uint16_t base = 0;
        const std::string item = text.substr(from, to - from);
        if (item.empty() || !parseBoxBase(item, &base))
            return false;
        (*present)[lptBaseIndex(base)] = true;
        from = to + 1;
    }
    return true;
}

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string boxBaseRefusal(const std::string& text) {
    return "WINIO_SIM_BOX_BASE is '" + text + "'; accepted values: 0x278, 0x378, 0x3bc";
}

// A port elsewhere asked for: driving the box on 0x378 instead would
// switch relays the user did not mean.
std::string portMapRefusal(const std::string& map) {
    return "WINIO_PORT_MAP is '" + map +
           "', but the virtual relay box has only the ports 0x278, 0x378 and 0x3bc; "
           "unset it to drive the virtual box";
}

// What the kernel calls process pid; empty when it cannot be read.
std::string processName(uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A process of another user still counts (EPERM).
bool processExists(uint32_t pid) {
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

class SimBackend final : public Backend {
public:
    SimBackend(SimOptions options, SimClock clock)
        : m_options(std::move(options)), m_clock(std::move(clock)) {
        if (!m_clock)
            m_clock = [] { return std::chrono::steady_clock::now(); };
    }
    ~SimBackend() override { shutdown(); }

    bool init(std::string* error) override {
        shutdown();
        if (!parseBoxBase(m_options.boxBase, &m_boxBase)) {
            *error = boxBaseRefusal(m_options.boxBase);
            return false;
        }
        if (!parsePorts(m_options.ports, &m_present)) {
            *error = "WINIO_SIM_PORTS is '" + m_options.ports +
                     "'; give one or more of 0x278, 0x378, 0x3bc, separated by commas";
            return false;
        }
        if (!m_options.portMap.empty()) {
            *error = portMapRefusal(m_options.portMap);
            return false;
        }
        if (!openState(true, error)) {
            shutdown();
            return false;
        }
        if (!m_options.tracePath.empty()) {
            m_traceFd = ::open(m_options.tracePath.c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (m_traceFd < 0) {
                *error = "cannot open the trace file " + m_options.tracePath +
                         " (WINIO_SIM_TRACE): " + std::strerror(errno);
                shutdown();
                return false;
            }
        }
        if (!claimWriter()) {
            *error = m_updateFailure;
            shutdown();
            return false;
        }
        m_lookedAt = m_clock();
        return true;
    }

    void shutdown() override {
        release();
        if (m_traceFd >= 0)
            ::close(m_traceFd);
        m_traceFd = -1;
        m_lost.clear();
        m_updateFailure.clear();
    }

    bool read(uint16_t port, uint8_t* value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || !usable() || !present(i))
            return false;
        const sim::Registers& regs = m_state->regs[i];
        switch (port - kLptBases[i]) {
        case 0:
            *value = regs.data.load(std::memory_order_relaxed);
            break;
        case kStatusOffset:
            *value = sim::kIdleStatus;
            break;
        default:
            *value = regs.control.load(std::memory_order_relaxed);
            break;
        }
        return true;
    }

    bool write(uint16_t port, uint8_t value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || !usable() || !present(i))
            return false;
        const uint64_t monotonic = nowNs(CLOCK_MONOTONIC);
        constexpr auto r = std::memory_order_relaxed;
        SharedState& s = *m_state;
        sim::Registers& regs = s.regs[i];

        if (!beginUpdate())
            return false;
        const uint16_t offset = port - kLptBases[i];
        if (offset == 0) {
            regs.data.store(value, r);
        } else if (offset == kControlOffset) {
            const uint8_t before = regs.control.exchange(value, r);
            // Register bit 0 set drives the inverted strobe pin low: the box
            // takes the data lines on that edge, and only the box's own port.
            const bool rising = !(before & sim::kStrobeBit) && (value & sim::kStrobeBit);
            if (rising && kLptBases[i] == s.boxBase.load(r)) {
                s.relays.store(regs.data.load(r), r);
                s.latchCount.store(s.latchCount.load(r) + 1, r);
                s.lastLatchRealtimeNs.store(nowNs(CLOCK_REALTIME), r);
            }
        }
        // A status write changes nothing (it is an input) but is still traced.
        regs.written.store(1, r);
        const uint64_t n = s.writeCount.load(r);
        sim::TraceEntry& entry = s.trace[n % sim::kTraceSize];
        entry.monotonicNs.store(monotonic, r);
        entry.port.store(port, r);
        entry.value.store(value, r);
        s.writeCount.store(n + 1, r);
        endUpdate();

        if (m_traceFd >= 0)
            traceLine(monotonic, port, value);
        return true;
    }

    std::string refusal(uint16_t port) const override {
        if (!m_lost.empty())
            return m_lost;
        if (!m_updateFailure.empty())
            return m_updateFailure;
        const int i = lptBaseIndex(port);
        return i < 0 || m_present[i] ? std::string() : m_absent;
    }

    std::string boxKey(uint16_t) override { return simBoxKey(m_options.path); }

    std::string deviceFile(uint16_t) override { return m_options.path; }

private:
    // Opens the box at the path and locks it. create (init): a missing file
    // is made and an empty one set up. Otherwise (after a loss) only a whole
    // box that is there already is taken: an empty or half-made file may be
    // another controller's, being made right now.
    bool openState(bool create, std::string* error) {
        const std::string& path = m_options.path;
        // Not even the private folder is made again: no folder, no box.
        if (!create) {
            const std::filesystem::path folder = std::filesystem::path(path).parent_path();
            std::error_code ec;
            if (!std::filesystem::exists(folder.empty() ? "." : folder, ec)) {
                *error = "no folder for " + path;
                return false;
            }
        }
        if (!sim::preparePathFolder(path, error))
            return false;

        // Never through a link, and a file we did not make is only used
        // when it is private to us (see checkOwnFile).
        constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        bool created = false;
        for (int attempt = 0; attempt < 2 && m_fd < 0; ++attempt) {
            m_fd = ::open(path.c_str(), kFlags);
            if (m_fd < 0 && errno == ENOENT && create) {
                m_fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
                created = m_fd >= 0;
            }
            if (m_fd < 0 && errno != EEXIST)
                break;
        }
        if (m_fd < 0) {
            const int err = errno;
            *error = err == ELOOP
                         ? "refusing " + path +
                               ": it is a symbolic link; remove it or point "
                               "WINIO_SIM_FILE elsewhere"
                         : "cannot open the virtual relay box " + path + ": " + std::strerror(err);
            return false;
        }
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            *error = "cannot inspect " + path + ": " + std::strerror(errno);
            return false;
        }
        // The umask may have taken bits off 0600 of a file we just made.
        if (created && ::fchmod(m_fd, 0600) == 0)
            st.st_mode = (st.st_mode & ~07777) | 0600;
        if (std::string why = sim::checkOwnFile(st, path); !why.empty()) {
            *error = "refusing " + path + ": " + why;
            return false;
        }
        // One controller at a time, as one program owns a real port.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                sim::Reader reader;
                const uint32_t pid = reader.open(path) ? reader.snapshot().writerPid : 0;
                // Named, so the user knows whether the window, the tool or
                // the service has it.
                const std::string name = pid != 0 ? processName(pid) : std::string();
                *error = "another controller" +
                         (pid ? " (" + (name.empty() ? std::string() : name + ", ") + "process " +
                                    std::to_string(pid) + ")"
                              : std::string()) +
                         " holds the virtual relay box " + path + "; close it first";
            } else {
                *error = "cannot lock the virtual relay box " + path + ": " + std::strerror(err);
            }
            return false;
        }
        m_locked = true;
        if (::fstat(m_fd, &st) != 0) {
            *error = "cannot inspect " + path + ": " + std::strerror(errno);
            return false;
        }

        unsigned char header[sizeof(sim::kMagic) + 8] = {};
        bool fresh = st.st_size == 0;
        if (!fresh) {
            const ssize_t got = ::pread(m_fd, header, sizeof header, 0);
            // A creator that died between growing the file and writing the
            // magic leaves a zero header: ours to finish, nobody else's data.
            fresh = got == static_cast<ssize_t>(sizeof header) &&
                    st.st_size == static_cast<off_t>(sizeof(SharedState)) &&
                    std::all_of(std::begin(header), std::end(header),
                                [](unsigned char b) { return b == 0; });
            const std::string why =
                got == static_cast<ssize_t>(sizeof header)
                    ? sim::checkHeader(header, static_cast<uint64_t>(st.st_size))
                    : "it is too short for a virtual relay box";
            if (!fresh && !why.empty()) {
                *error = "refusing " + path + ": " + why +
                         "; remove it or point WINIO_SIM_FILE elsewhere";
                return false;
            }
        }
        if (fresh && !create) {
            *error = "refusing " + path + ": it is no whole virtual relay box";
            return false;
        }
        if (st.st_size == 0) {
            // Every block now, so a full file system fails here with a clear
            // error instead of with SIGBUS at some later write to the map.
            if (const int err = ::posix_fallocate(m_fd, 0, sizeof(SharedState)); err != 0) {
                *error =
                    "cannot create the virtual relay box " + path + ": " + std::strerror(err) +
                    (err == ENOSPC ? "; free some space or point WINIO_SIM_FILE elsewhere" : "");
                [[maybe_unused]] const int ignored = ::ftruncate(m_fd, 0);
                return false;
            }
        }
        void* map =
            ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (map == MAP_FAILED) {
            *error = "cannot map the virtual relay box " + path + ": " + std::strerror(errno);
            return false;
        }
        m_state = static_cast<SharedState*>(map);
        if (fresh) {
            initHeader(m_boxBase);
        } else if (std::string why = sim::checkState(*m_state); !why.empty()) {
            *error = "refusing " + path + ": " + why;
            // Left exactly as found.
            ::munmap(m_state, sizeof(SharedState));
            m_state = nullptr;
            return false;
        }
        // A writer that died inside an update left the sequence odd: the
        // first update (claimWriter) sees to that, under the update lock.
        return true;
    }

    // Names us in the box, so a refused controller can tell who has it.
    bool claimWriter() {
        if (!beginUpdate())
            return false;
        m_state->writerPid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
        endUpdate();
        return true;
    }

    // Lets go of the file; closing drops the lock. Our name comes off a box
    // that is still whole: a store past the end of a shrunk file is SIGBUS.
    void release() {
        if (m_state) {
            struct stat st {};
            const bool whole =
                ::fstat(m_fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedState));
            if (whole && m_locked && beginUpdate()) {
                m_state->writerPid.store(0, std::memory_order_relaxed);
                endUpdate();
            }
            ::munmap(m_state, sizeof(SharedState));
            m_state = nullptr;
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_locked = false;
    }

    // The box is gone from under us: let go of the file, so that whoever
    // puts a box back at the path is not locked out by a file nobody sees.
    void lose(const std::string& what) {
        m_lost = "the virtual relay box " + m_options.path + " " + what +
                 "; port access stops until a whole box file is back at that path";
        release();
        m_triedAt = m_clock();
    }

    // Whether an access may touch the box now.
    bool usable() {
        if (!m_state)
            return !m_lost.empty() && takeAgain();
        if (!stillWhole())
            return false;
        const auto now = m_clock();
        if (now - m_lookedAt < kLookEvery)
            return true;
        m_lookedAt = now;
        return stillAtPath();
    }

    // Anyone with write access can shrink the file under the map, and a
    // store past its end raises SIGBUS: look before every access, under our
    // lock, and let go of a file that shrank.
    bool stillWhole() {
        struct stat st {};
        if (::fstat(m_fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedState)))
            return true;
        lose("shrank to " + std::to_string(st.st_size) + " bytes (someone truncated it)");
        return false;
    }

    // A file removed or replaced while we hold it stays ours alone: a new
    // controller at the path would make or take another box beside us.
    bool stillAtPath() {
        struct stat mine {};
        struct stat there {};
        if (::fstat(m_fd, &mine) != 0)
            return true;
        if (::lstat(m_options.path.c_str(), &there) != 0) {
            // A folder we may not search tells nothing.
            if (errno != ENOENT && errno != ENOTDIR)
                return true;
            lose("was removed");
            return false;
        }
        if (there.st_dev != mine.st_dev || there.st_ino != mine.st_ino || mine.st_nlink == 0) {
            lose("was replaced by another file");
            return false;
        }
        return true;
    }

    // After a loss: the box at the path, if a whole one is there and free.
    bool takeAgain() {
        const auto now = m_clock();
        if (now - m_triedAt < kTakeEvery)
            return false;
        m_triedAt = now;
        std::string why;
        if (!openState(false, &why) || !claimWriter()) {
            release();
            return false;
        }
        m_lost.clear();
        m_lookedAt = now;
        return true;
    }

    bool present(int i) {
        if (m_present[i])
            return true;
        m_absent = hexPort(kLptBases[i]) +
                   ": no parallel port at this address in the virtual PC (WINIO_SIM_PORTS=" +
                   m_options.ports + "); choose another port";
        return false;
    }

    void initHeader(uint16_t boxBase) {
        SharedState& s = *m_state;
        s.version = sim::kVersion;
        s.size = sizeof(SharedState);
        s.boxBase.store(boxBase, std::memory_order_relaxed);
        for (sim::Registers& regs : s.regs)
            regs.status.store(sim::kIdleStatus, std::memory_order_relaxed);
        // Readers check the magic first: it goes in last.
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(s.magic, sim::kMagic, sizeof s.magic);
    }

    // Our flock keeps other controllers out, but a power cut may write at
    // any time: every update also takes the update lock (see sim::beginUpdate).
    bool beginUpdate() {
        if (sim::beginUpdate(m_fd, *m_state)) {
            m_updateFailure.clear();
            return true;
        }
        m_updateFailure = "cannot lock the virtual relay box " + m_options.path +
                          " for an update: " + std::strerror(errno);
        return false;
    }

    void endUpdate() { sim::endUpdate(m_fd, *m_state); }

    void traceLine(uint64_t monotonic, uint16_t port, uint8_t value) {
        char line[64];
        const int len = std::snprintf(line, sizeof line, "%" PRIu64 " 0x%03x 0x%02x\n", monotonic,
                                      static_cast<unsigned>(port), static_cast<unsigned>(value));
        // One write per line and no buffer, so a reader sees whole lines at once.
        while (::write(m_traceFd, line, static_cast<size_t>(len)) < 0 && errno == EINTR) {
        }
    }

    SimOptions m_options;
    SimClock m_clock;
    uint16_t m_boxBase = kDefaultBoxBase;
    std::array<bool, kLptBaseCount> m_present{};
    std::string m_absent;
    std::string m_lost; // why the box was let go; empty while we hold it
    std::string m_updateFailure;
    int m_fd = -1;
    int m_traceFd = -1;
    bool m_locked = false;
    SharedState* m_state = nullptr;
    std::chrono::steady_clock::time_point m_lookedAt{}; // last look at the path
    std::chrono::steady_clock::time_point m_triedAt{};  // last try to take the box again
};

// "a\tb" in a path would split its row of the listing.
std::string rowField(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    return text;
}

} // namespace

SimOptions simOptionsFromEnv() {
    return {sim::defaultPath(), envOrEmpty("WINIO_SIM_TRACE"), envOrEmpty("WINIO_SIM_BOX_BASE"),
            envOrEmpty("WINIO_SIM_PORTS"), envOrEmpty("WINIO_PORT_MAP")};
}

std::unique_ptr<Backend> makeSimBackend(SimOptions options, SimClock clock) {
    return std::make_unique<SimBackend>(std::move(options), std::move(clock));
}

std::string simBoxKey(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    std::string canonical;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        const std::string resolved = real;
        std::free(real);
        canonical = (resolved == "/" ? std::string() : resolved) + "/" + name;
    } else {
        // A folder that is not there (yet) cannot hide behind a link.
        std::error_code ec;
        canonical = std::filesystem::absolute(text, ec).lexically_normal().string();
        if (canonical.size() > 1 && canonical.back() == '/')
            canonical.pop_back();
    }
    // 64-bit FNV-1a: short enough for a socket name, and no two boxes of
    // one machine are expected to meet in it.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : canonical) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char key[32];
    std::snprintf(key, sizeof key, "box-%016llx", static_cast<unsigned long long>(hash));
    return key;
}

std::string listVirtualBox(const SimOptions& options) {
    if (!options.portMap.empty()) {
        std::vector<PortMapEntry> map;
        std::string error;
        if (!parsePortMap(options.portMap, kPortMapVariable, false, &map, &error))
            return "error: " + error;
        return "error: " + portMapRefusal(options.portMap);
    }
    sim::Reader reader;
    sim::Snapshot snap;
    if (reader.open(options.path))
        snap = reader.snapshot();
    // The file knows its base; WINIO_SIM_BOX_BASE only counts when it is made.
    uint16_t base = snap.valid ? snap.boxBase : 0;
    if (!snap.valid && !parseBoxBase(options.boxBase, &base))
        return "error: " + boxBaseRefusal(options.boxBase);
    // A service is named by its socket: its process may be hidden from us.
    std::string holder;
    for (const std::string& path : serviceSocketCandidates(simBoxKey(options.path))) {
        if (const std::string box = ServiceLink::who(path); !box.empty()) {
            holder = "vantrelod (" + box + ")";
            break;
        }
    }
    // A controller that died leaves its pid in the file.
    if (holder.empty() && snap.valid && processExists(snap.writerPid)) {
        const std::string name = processName(snap.writerPid);
        const std::string process = "process " + std::to_string(snap.writerPid);
        holder = name.empty() ? process : name + " (" + process + ")";
    }
    return "virtual\t" + hexPort(base) + "\t" + rowField(options.path) + "\t-\t" +
           rowField(holder.empty() ? "-" : holder) + "\t" + hexPort(base) + "\n";
}

} // namespace winio
