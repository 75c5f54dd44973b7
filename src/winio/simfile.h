// Layout of the virtual relay box's shared file. The sim backend of
// libwinio.so is its one controller; a power cut (cutPower) is the only other
// writer; the relaybox window maps it read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winio::sim {

inline constexpr char kMagic[8] = {'V', 'T', 'R', 'L', 'B', 'O', 'X', '\0'};
inline constexpr uint32_t kVersion = 2; // 2: power cuts counted
inline constexpr int kBaseCount = 3;
inline constexpr uint16_t kBases[kBaseCount] = {0x278, 0x378, 0x3BC};
inline constexpr uint32_t kTraceSize = 4096; // entries in the trace ring
inline constexpr uint8_t kStrobeBit = 0x01;  // control register bit 0
// What the status register reads: the box drives no status line, so every
// input floats high; the port inverts busy, so bit 7 reads 0 and the rest 1.
inline constexpr uint8_t kIdleStatus = 0x7F;

struct Registers {
    std::atomic<uint8_t> data;
    std::atomic<uint8_t> status;
    std::atomic<uint8_t> control;
    std::atomic<uint8_t> written; // non-zero once a controller wrote this base
};

struct TraceEntry {
    std::atomic<uint64_t> monotonicNs;
    std::atomic<uint32_t> port;
    std::atomic<uint32_t> value;
};

// Every field is atomic so that a reader in another process never tears a
// value; the sequence counter is odd while a writer changes the state (see
// beginUpdate) and readers retry until they see the same even value before
// and after a copy.
struct SharedState {
    char magic[8];
    uint32_t version;
    uint32_t size; // sizeof(SharedState) at creation
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> writerPid; // 0 when no controller holds the box
    std::atomic<uint16_t> boxBase;   // the port the relay box hangs on
    Registers regs[kBaseCount];
    std::atomic<uint8_t> relays; // the latched relay outputs, bit n-1 = channel n
    std::atomic<uint64_t> latchCount;
    std::atomic<uint64_t> lastLatchRealtimeNs; // wall clock of the last latch
    std::atomic<uint64_t> powerCutCount;       // power cuts ever, see cutPower
    std::atomic<uint64_t> writeCount;          // port writes ever; ring index = n % kTraceSize
    TraceEntry trace[kTraceSize];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// A plain copy of the state, taken consistently.
struct Snapshot {
    bool valid = false;
    uint32_t writerPid = 0;
    uint16_t boxBase = 0x378;
    uint8_t data[kBaseCount] = {};
    uint8_t status[kBaseCount] = {};
    uint8_t control[kBaseCount] = {};
    bool written[kBaseCount] = {};
    uint8_t relays = 0;
    uint64_t latchCount = 0;
    uint64_t lastLatchRealtimeNs = 0;
    uint64_t powerCutCount = 0;
    uint64_t writeCount = 0;
};

// One entry of the trace ring, copied out.
struct TraceRecord {
    uint64_t index = 0; // number of the write, counting from 0
    uint64_t monotonicNs = 0;
    uint16_t port = 0;
    uint8_t value = 0;
};

// Why a file that starts with header (at least sizeof(magic) + 8 bytes) and
// has fileSize bytes is no virtual relay box of this version; empty if it is.
std::string checkHeader(const void* header, uint64_t fileSize);

// Why the box's file with this status is not ours to use (not a regular
// file, another owner, open to group or others); empty if it is.
std::string checkOwnFile(const struct stat& st, const std::string& path);
// Why a mapped state cannot be a box of ours (a box base that no port has);
// empty if it can.
std::string checkState(const SharedState& state);

// Default path: $WINIO_SIM_FILE, else $XDG_RUNTIME_DIR/vantrelo-relaybox,
// else a private 0700 folder /tmp/vantrelo-<uid>/relaybox.
std::string defaultPath();
// The fallback folder /tmp/vantrelo-<uid>.
std::string privateTmpDir();
// Creates dir with mode 0700 if missing; fails unless it then is a real
// folder (no symbolic link) owned by us with mode 0700, and says how to go on.
bool preparePrivateDir(const std::string& dir, std::string* error);
// preparePrivateDir for the fallback folder, when path lies in it.
bool preparePathFolder(const std::string& path, std::string* error);

// Every change of the state happens between these two calls, on a
// descriptor open for writing. The controller holds the box (flock) for as
// long as it runs, so a power cut cannot wait for that lock; instead every
// single update, the controller's included, holds a record lock on the
// sequence word. The kernel drops that lock when its holder dies, so an
// updater that holds it and finds the sequence odd knows the last updater
// died mid-update, and carries on from there. False, with errno, if the lock
// cannot be had.
bool beginUpdate(int fd, SharedState& state);
void endUpdate(int fd, SharedState& state);

// Cuts the box's power for a moment: every relay drops off and the data
// register of the box's port reads 0 until a controller writes it again;
// nothing else changes. Works whether or not a controller holds the box,
// under the same rules as the controller's (our own private regular file,
// no symbolic link, the box's header). error gets one line naming the file.
bool cutPower(const std::string& path, std::string* error);

// Read-only view used by the relaybox window and by tests.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Maps the file read-only if it is our own regular file with the right
    // header; never blocks (a FIFO at the path is refused). othersToo: also
    // a box of another user that we may read (a service's), only to watch.
    bool open(const std::string& path, std::string* error = nullptr, bool othersToo = false);
    bool isOpen() const { return m_state != nullptr; }
    // Who owns the open file: another user's only with othersToo.
    uid_t owner() const { return m_owner; }
    // After a failed open: the file is simply not there yet (missing, or its
    // creator has not written the header), as opposed to a file refused.
    bool pending() const { return m_pending; }
    // valid is false when no consistent copy could be taken (a writer that
    // died in the middle of an update) or the file shrank; a file that shrank
    // is let go, and problem() says so.
    Snapshot snapshot();
    const std::string& problem() const { return m_problem; }
    // How many copies the last snapshot() tried.
    unsigned lastTries() const { return m_lastTries; }
    // The entries the ring still holds, oldest first (at most kTraceSize).
    std::vector<TraceRecord> trace();
    void close();

private:
    // Touching a page past the end of a shrunk file raises SIGBUS.
    bool stillWhole();

    const SharedState* m_state = nullptr;
    size_t m_size = 0;
    int m_fd = -1;
    std::string m_path;
    std::string m_problem;
    uid_t m_owner = 0;
    uint32_t m_stuckSequence = 0;
    bool m_pending = false;
    unsigned m_lastTries = 0;
};

} // namespace winio::sim
