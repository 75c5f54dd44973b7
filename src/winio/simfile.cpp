/*
 * Checks, maps, reads and updates the shared file that stands for the relay box. A writer brackets
 * its changes with beginUpdate and endUpdate: a record lock keeps writers apart, and a sequence
 * counter tells readers that a copy overlapped an update. Reader keeps one read-only mapping open,
 * rechecks the file's size before each copy and retries the copy when the counter moved. cutPower
 * instead opens, checks, maps and releases the file within one call. The check functions return an
 * empty string for a good file, else a phrase that callers put behind the path.
 */
#include "simfile.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace winio::sim {

// offsetof is only sure to work on a standard-layout type, and both checkHeader and the record
// lock in lockSequence depend on it.
static_assert(std::is_standard_layout_v<SharedState>);
// With 8 bytes of magic, version sits at offset 8 and size at 12, so the first 16 bytes are enough
// for checkHeader.
static_assert(offsetof(SharedState, version) == sizeof(kMagic));
static_assert(offsetof(SharedState, size) == sizeof(kMagic) + 4);

namespace {

// A writer that died inside an update leaves the sequence odd for good, so
// a reader gives up after this many tries instead of spinning forever.
constexpr unsigned kMaxTries = 10000;

// The reader's half of the sequence protocol. copy may run several times and may see a half-made
// update, so it must overwrite or clear what an earlier try left, and its result counts only when
// this returns true.
template <typename Copy>
bool readConsistently(const SharedState* state, unsigned* tries, Copy copy) {
    for (*tries = 1; *tries <= kMaxTries; ++*tries) {
        // Acquire pairs with the release store in endUpdate: a copy that starts from an even value
        // sees all of the update that produced it.
        const uint32_t before = state->sequence.load(std::memory_order_acquire);
        if (before & 1) {
            sched_yield();
            continue;
        }
        copy();
        // Keeps the relaxed loads in copy ahead of the second look at the sequence. Together with
        // the fence in beginUpdate, a copy that picked up a newer field also finds the sequence
        // moved.
        std::atomic_thread_fence(std::memory_order_acquire);
        // If it read 6 before the copy and a writer has since stored 7 or 8, the copy may mix two
        // states and is taken again.
        if (state->sequence.load(std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::string checkHeader(const void* header, uint64_t fileSize) {
    const auto* bytes = static_cast<const unsigned char*>(header);
    uint32_t version = 0;
    uint32_t size = 0;
    // Copied bytewise because header may be a plain byte buffer, as in cutPower, with no alignment
    // promised for a uint32_t.
    std::memcpy(&version, bytes + offsetof(SharedState, version), sizeof version);
    std::memcpy(&size, bytes + offsetof(SharedState, size), sizeof size);
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return "it is no virtual relay box file (wrong magic)";
    // The layout changes with the version; an old box cannot be converted,
    // only made anew (with every relay off).
    if (version != kVersion)
        return std::string("it was made by ") + (version < kVersion ? "an older" : "a newer") +
               " release of the port library (layout version " + std::to_string(version) +
               ", this library uses " + std::to_string(kVersion) + ")";
    // Both sizes must match, the recorded one and the real one, since callers go on to use a
    // mapping of exactly sizeof(SharedState) bytes.
    if (size != sizeof(SharedState) || fileSize != sizeof(SharedState))
        return "it has " + std::to_string(fileSize) + " bytes, " + std::to_string(size) +
               " in its header, this library uses " + std::to_string(sizeof(SharedState));
    return {};
}

// Callers pass the result of fstat on the descriptor they already hold, so the file judged here is
// the one they use, even if the path is changed meanwhile.
std::string checkOwnFile(const struct stat& st, const std::string& path) {
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file; remove it or point WINIO_SIM_FILE elsewhere";
    if (st.st_uid != geteuid())
        return "it belongs to user " + std::to_string(st.st_uid) +
               ", not to us; whoever owns it could read and switch the relays; remove it or "
               "point WINIO_SIM_FILE elsewhere";
    // Any permission bit for group or others is refused: 0640 leaves 040 and fails, while 0600 and
    // 0700 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("its mode ") + mode +
               " lets other users read or switch the relays; if you made it, make it private: "
               "chmod 600 " +
               path;
    }
    return {};
}

// cutPower relies on this check: its search through kBases for the box's data register finds an
// entry only for a base accepted here.
std::string checkState(const SharedState& state) {
    const uint16_t base = state.boxBase.load(std::memory_order_relaxed);
    for (uint16_t b : kBases)
        if (b == base)
            return {};
    char text[8];
    std::snprintf(text, sizeof text, "0x%03x", static_cast<unsigned>(base));
    return std::string("its box hangs on port ") + text +
           ", which is none of 0x278, 0x378, 0x3bc; remove it";
}

namespace {

bool lockSequence(int fd, short type) {
    // The empty braces also zero l_pid, which the kernel demands for open-file-description locks.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offsetof(SharedState, sequence);
    lock.l_len = sizeof(SharedState::sequence);
    // An open-file-description lock: two updaters in one process (a window
    // that cuts while a controller thread writes) exclude each other too.
    while (::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0) {
        // A signal can interrupt the wait for the lock, so that case tries again; on other errors
        // errno stays set for the caller's message.
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

bool beginUpdate(int fd, SharedState& state) {
    if (!lockSequence(fd, F_WRLCK))
        return false;
    // Relaxed is enough here, as the lock just taken keeps other updaters from changing the
    // sequence.
    uint32_t seq = state.sequence.load(std::memory_order_relaxed);
    // Odd under the lock: its last holder died inside an update. What it left
    // half-changed is as good a state as any; readers only need the sequence
    // to move on.
    if (seq & 1)
        ++seq;
    // From an even 4 this stores 5 and endUpdate makes it 6. From a 5 left by a dead updater, seq
    // becomes 6, this stores 7 and endUpdate makes it 8, so readers see a new value in both cases.
    state.sequence.store(seq + 1, std::memory_order_relaxed);
    // Puts the odd sequence ahead of the relaxed field stores that follow; without it a reader
    // could see a changed field and still find the old even value on its second look.
    std::atomic_thread_fence(std::memory_order_release);
    return true;
}

// Needs the descriptor and state of a beginUpdate that returned true. The sequence turns even
// before the lock goes; the other way round, the next updater could find it odd and take this one
// for dead.
void endUpdate(int fd, SharedState& state) {
    state.sequence.store(state.sequence.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
    lockSequence(fd, F_UNLCK);
}

bool cutPower(const std::string& path, std::string* error) {
    // error may be null here, whereas preparePathFolder needs a real string for its message.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    // The message already names the folder, so it is passed on without the path in front.
    if (std::string why; !preparePathFolder(path, &why)) {
        if (error)
            *error = why;
        return false;
    }
    // Without O_CREAT a power cut never makes a box. O_NOFOLLOW turns a link at the end of the
    // path into ELOOP, and O_NONBLOCK keeps a special file from holding up the open before
    // checkOwnFile can refuse it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return fail("there is no virtual relay box yet; a controller makes it when it starts "
                        "(WINIO_BACKEND=sim)");
        return fail(err == ELOOP ? "it is a symbolic link; remove it or point WINIO_SIM_FILE "
                                   "elsewhere"
                                 : std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(std::strerror(errno));
    if (std::string why = checkOwnFile(st, path); !why.empty())
        return fail(why);
    // Reading the header with pread first means a short file ends in a message; touching a mapped
    // page past its end would raise SIGBUS.
    unsigned char header[sizeof(kMagic) + 8] = {};
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return fail("it is too short for a virtual relay box");
    if (std::string why = checkHeader(header, static_cast<uint64_t>(st.st_size)); !why.empty())
        return fail(why);
    void* map = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return fail(std::strerror(errno));
    auto& state = *static_cast<SharedState*>(map);
    // From here failures are collected in why rather than returned, so that each path reaches the
    // munmap below.
    std::string why = checkState(state);
    // Not under the controller's flock: see beginUpdate.
    if (why.empty() && !beginUpdate(fd, state))
        why = std::string("cannot lock it for the power cut: ") + std::strerror(errno);
    if (why.empty()) {
        constexpr auto r = std::memory_order_relaxed;
        const uint16_t base = state.boxBase.load(r);
        state.relays.store(0, r);
        // An unpowered box clamps the data lines low: a controller that reads
        // the data register back sees 0 until it drives the lines again.
        for (int i = 0; i < kBaseCount; ++i) {
            if (kBases[i] == base)
                state.regs[i].data.store(0, r);
        }
        // A separate load and store lose no count, because the other updaters are shut out by the
        // lock.
        state.powerCutCount.store(state.powerCutCount.load(r) + 1, r);
        endUpdate(fd, state);
    }
    ::munmap(map, sizeof(SharedState));
    return why.empty() || fail(why);
}

// Only puts the path together; the fallback folder is created and checked later by
// preparePathFolder. A variable set to an empty string counts as unset.
std::string defaultPath() {
    if (std::string file = envOrEmpty("WINIO_SIM_FILE"); !file.empty())
        return file;
    if (std::string runtime = envOrEmpty("XDG_RUNTIME_DIR"); !runtime.empty())
        return runtime + "/vantrelo-relaybox";
    return privateTmpDir() + "/relaybox";
}

std::string privateTmpDir() {
    return "/tmp/vantrelo-" + std::to_string(geteuid());
}

// Creates first and inspects afterwards, so an existing folder and a new one pass the same test.
// error must not be null.
bool preparePrivateDir(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // /tmp is shared: someone else may have made the folder (or a link) first.
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link to a proper folder still fails the S_ISDIR
    // test.
    if (::lstat(dir.c_str(), &st) != 0) {
        *error = "cannot inspect " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The mask takes in the setuid, setgid and sticky bits too, so a folder with mode 01700 is
    // refused as well.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        // Someone else may have made it on purpose; only its owner or root
        // can remove it, so also say how to go on without it.
        *error = dir +
                 " is not a private folder of ours (owner us, mode 0700); remove it if it is "
                 "yours, or choose another place for the virtual relay box: set WINIO_SIM_FILE "
                 "to a file in a folder of your own, or set XDG_RUNTIME_DIR";
        return false;
    }
    return true;
}

// Searching from position 0 only makes rfind a prefix test. The added slash keeps user 1000 from
// matching /tmp/vantrelo-10001/relaybox. Other paths succeed with nothing created or checked.
bool preparePathFolder(const std::string& path, std::string* error) {
    const std::string dir = privateTmpDir();
    return path.rfind(dir + "/", 0) != 0 || preparePrivateDir(dir, error);
}

Reader::~Reader() {
    close();
}

// Can be called again at no harm, as the members go back to their unopened values. m_problem is
// left alone, since stillWhole sets it just before calling this.
void Reader::close() {
    if (m_state)
        ::munmap(const_cast<SharedState*>(m_state), m_size);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = nullptr;
    m_size = 0;
}

// Lets go of an earlier file first and sets the mapping members only after the last check, so a
// failed open leaves the reader closed.
bool Reader::open(const std::string& path, std::string* error, bool othersToo) {
    close();
    m_problem.clear();
    m_pending = false;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    m_pending = fd < 0 && errno == ENOENT;
    if (fd < 0 && errno == EACCES && othersToo) {
        // Someone else's box, kept from us: whose, and how to watch it.
        struct stat st {};
        // Needs no read permission on the file itself, only a way through its folders, so the
        // owner can often be named even though the open was refused.
        if (::lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return fail("it belongs to user " + std::to_string(st.st_uid) + " (mode " + mode +
                        ") and we may not read it; watch it as that user or as root");
        }
        // lstat may have changed errno, and the general message below must report why the open
        // failed.
        errno = EACCES;
    }
    if (fd < 0)
        return fail(errno == ELOOP ? "it is a symbolic link; remove it or point WINIO_SIM_FILE "
                                     "elsewhere"
                                   : std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    // Another user's box is only watched: who may switch it is theirs to say.
    const bool theirs = othersToo && S_ISREG(st.st_mode) && st.st_uid != geteuid();
    // Another user's regular file skips the owner and mode rules, but the size, header and state
    // checks below still apply to it.
    if (std::string why = theirs ? std::string() : checkOwnFile(st, path); !why.empty()) {
        ::close(fd);
        return fail(why);
    }
    // Must come before the mapping is read, which would go past the end of a shorter file.
    if (static_cast<uint64_t>(st.st_size) != sizeof(SharedState)) {
        ::close(fd);
        return fail("it has " + std::to_string(st.st_size) + " bytes, this library uses " +
                    std::to_string(sizeof(SharedState)));
    }
    void* map = ::mmap(nullptr, sizeof(SharedState), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    // The writer stores the magic last, behind a release fence.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::string why = checkHeader(map, sizeof(SharedState));
    if (why.empty())
        why = checkState(*static_cast<const SharedState*>(map));
    if (!why.empty()) {
        // The creator grows the file first and writes the magic last.
        static constexpr char kUnwritten[sizeof kMagic] = {};
        // A magic still all zero means the creator is not done, so a later open may succeed; other
        // wrong bytes mean a file that is refused.
        m_pending = std::memcmp(map, kUnwritten, sizeof kUnwritten) == 0;
        ::munmap(map, sizeof(SharedState));
        ::close(fd);
        return fail(why);
    }
    // From here the members own the mapping and the descriptor, and close releases both.
    m_state = static_cast<const SharedState*>(map);
    m_size = sizeof(SharedState);
    m_fd = fd;
    m_path = path;
    m_owner = st.st_uid;
    return true;
}

bool Reader::stillWhole() {
    if (!m_state)
        return false;
    struct stat st {};
    // Asks the open descriptor, not the path, so a file removed or replaced at the path does not
    // count as shrunk.
    if (::fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= sizeof(SharedState))
        return true;
    m_problem = m_path + ": the file shrank to " + std::to_string(st.st_size) +
                " bytes (truncated by someone); no longer shown";
    close();
    return false;
}

Snapshot Reader::snapshot() {
    Snapshot snap;
    m_lastTries = 0;
    if (!stillWhole())
        return snap;
    const SharedState& s = *m_state;
    constexpr auto r = std::memory_order_relaxed;
    // A writer that died inside an update leaves the same odd value for
    // good: after one full try, look once per call until it changes.
    const uint32_t seq = s.sequence.load(std::memory_order_acquire);
    // Zero in m_stuckSequence stands for none and cannot match, as only odd values are compared.
    // With a writer dead at 7, the first call uses up its tries and later ones return after this
    // single look.
    if ((seq & 1) && seq == m_stuckSequence) {
        m_lastTries = 1;
        return snap;
    }
    // Failed tries write into snap too, so while valid is false the other fields may hold a mix of
    // states.
    snap.valid = readConsistently(m_state, &m_lastTries, [&] {
        snap.writerPid = s.writerPid.load(r);
        snap.boxBase = s.boxBase.load(r);
        for (int i = 0; i < kBaseCount; ++i) {
            snap.data[i] = s.regs[i].data.load(r);
            snap.status[i] = s.regs[i].status.load(r);
            snap.control[i] = s.regs[i].control.load(r);
            snap.written[i] = s.regs[i].written.load(r) != 0;
        }
        snap.relays = s.relays.load(r);
        snap.latchCount = s.latchCount.load(r);
        snap.lastLatchRealtimeNs = s.lastLatchRealtimeNs.load(r);
        snap.powerCutCount = s.powerCutCount.load(r);
        snap.writeCount = s.writeCount.load(r);
    });
    const uint32_t after = s.sequence.load(std::memory_order_relaxed);
    // Remembered only if the sequence is odd now. If the tries ran out because of a busy writer
    // and it has since turned even, the next call makes a full attempt again.
    m_stuckSequence = !snap.valid && (after & 1) ? after : 0;
    return snap;
}

// An empty result can mean no writes yet, no open file or no consistent copy.
std::vector<TraceRecord> Reader::trace() {
    std::vector<TraceRecord> records;
    if (!stillWhole())
        return records;
    // Room for a full ring up front keeps push_back from allocating during the copy, which
    // shortens the time in which a writer can spoil it.
    records.reserve(kTraceSize);
    const SharedState& s = *m_state;
    constexpr auto r = std::memory_order_relaxed;
    unsigned tries = 0;
    const bool ok = readConsistently(m_state, &tries, [&] {
        // A retry starts afresh; clear keeps the reserved room.
        records.clear();
        const uint64_t count = s.writeCount.load(r);
        // After 5000 writes the ring holds numbers 904 to 4999, and 4096 sits in slot 0; after 10
        // writes it holds 0 to 9.
        const uint64_t first = count > kTraceSize ? count - kTraceSize : 0;
        for (uint64_t n = first; n < count; ++n) {
            const TraceEntry& e = s.trace[n % kTraceSize];
            records.push_back({n, e.monotonicNs.load(r), static_cast<uint16_t>(e.port.load(r)),
                               static_cast<uint8_t>(e.value.load(r))});
        }
    });
    // The last failed try may have left entries from different moments, so none are handed out.
    if (!ok)
        records.clear();
    return records;
}

} // namespace winio::sim
