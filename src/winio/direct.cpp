// The direct backend: raw port access for machines without ppdev. Opt-in only,
// since it bypasses the kernel's parport driver.
#include "backend.h"
#include "portmap.h"
#include "proc.h"
#include "sys.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace winio {

namespace {

constexpr const char* kRawRights =
    "raw port access needs CAP_SYS_RAWIO: run as root, or use WINIO_BACKEND=ppdev";
// Root's own folder: a lock file in a folder others can write could be
// planted or held by anyone.
constexpr int kIopermLimit = 0x400;
constexpr const char* kLockFile = "/run/vantrelo-direct.lock";

// Claims in init, translates addresses in read and write, releases in shutdown. Index i stands for
// the same base in m_address, m_granted and m_refusals. Access goes through /dev/port when
// m_portFd is set, otherwise through inb and outb on ports opened with ioperm or iopl; one init
// never mixes the two ways.
class DirectBackend final : public Backend {
public:
    explicit DirectBackend(SysCalls& sys) : m_sys(sys) {}
    ~DirectBackend() override { shutdown(); }

    bool init(std::string* error) override {
        // A repeated init starts with nothing held. This must run before mapAddresses, since the
        // release needs the addresses that were granted last time.
        shutdown();
        m_refusals = {};
        if (!m_sys.isX86()) {
            *error = "the direct backend needs an x86 processor; use WINIO_BACKEND=ppdev";
            return false;
        }
        if (!mapAddresses(error))
            return false;
        std::string notes;
        std::array<bool, kLptBaseCount> wanted{};
        const std::vector<KernelPort> kernel = kernelParports(m_sys.procRoot);
        // A base owned by the kernel is left out without failing the others. The owner is looked
        // up by the mapped address: with 0x378=0xd010, what counts is who owns 0xd010.
        for (int i = 0; i < kLptBaseCount; ++i) {
            std::string owner;
            for (const KernelPort& p : kernel)
                if (p.base == m_address[i])
                    owner = p.name;
            if (owner.empty())
                ioportsListParport(m_sys.procRoot, m_address[i], &owner);
            // Two writers on one port would garble each other's strobes.
            if (!owner.empty()) {
                m_refusals[i] =
                    hexPort(kLptBases[i]) + ": refused, the kernel driver " + owner + " owns " +
                    (m_address[i] == kLptBases[i] ? "this port" : hexPort(m_address[i])) +
                    "; use WINIO_BACKEND=ppdev";
                notes += m_refusals[i] + "\n";
                continue;
            }
            wanted[i] = true;
        }

        // Each base left out has added a line to notes, so there is a last newline to remove.
        if (wanted == std::array<bool, kLptBaseCount>{}) {
            notes.pop_back();
            *error = notes;
            return false;
        }

        // Taken before any port is opened, so a second instance stops here with no port access to
        // undo.
        if (!lock(error))
            return false;

        int claimed = 0;
        // /dev/port is checked by the kernel per access; ioperm needs the same
        // capability but works where /dev/port is missing.
        const int fd = m_sys.open(m_sys.procRoot + "/dev/port", O_RDWR | O_CLOEXEC);
        // Saved at once because later calls may change errno; it is used only when the open
        // failed.
        const int openErr = errno;
        if (fd >= 0) {
            m_portFd = fd;
            // One descriptor reaches every port, so all wanted bases are granted together.
            m_granted = wanted;
            for (bool w : wanted)
                claimed += w;
        } else {
            for (int i = 0; i < kLptBaseCount; ++i) {
                if (!wanted[i])
                    continue;
                // ioperm's bitmap ends at 0x3ff: a card above it needs the
                // whole I/O space opened with iopl.
                const bool high = m_address[i] + kPortsPerBase > kIopermLimit;
                // iopl opens the whole space, so one success serves the later high addresses too.
                // 0x3bc + 3 = 0x3bf is within 0x400 and takes ioperm; 0xd010 + 3 is past it and
                // takes iopl.
                if (high ? (m_iopl || m_sys.iopl(3) == 0)
                         : m_sys.ioperm(m_address[i], kPortsPerBase, 1) == 0) {
                    m_iopl = m_iopl || high;
                    m_granted[i] = true;
                    ++claimed;
                    continue;
                }
                const int err = errno;
                std::string& why = m_refusals[i];
                why = hexPort(kLptBases[i]) + ": ";
                if (err == EPERM || err == EACCES)
                    why += kRawRights;
                else
                    why += std::string(high ? "iopl" : "ioperm") + " failed: " + std::strerror(err);
                // A missing /dev/port is an expected case and goes unmentioned; another error is
                // added to the reason.
                if (openErr != ENOENT)
                    why += std::string(" (/dev/port: ") + std::strerror(openErr) + ")";
                notes += why + "\n";
            }
        }
        if (!notes.empty())
            notes.pop_back();
        *error = notes;
        // With no base opened, the lock is given back so that it does not shut out another
        // instance. With at least one, init succeeds and *error still carries the reasons for the
        // bases left out.
        if (claimed == 0)
            shutdown();
        return claimed > 0;
    }

    void shutdown() override {
        // Undoes the way of access that init chose. ioperm is withdrawn only within its own range;
        // higher addresses came with iopl, which is lowered once. The state is cleared afterwards,
        // so a second call, such as the destructor's, releases nothing twice.
        if (m_portFd >= 0) {
            m_sys.close(m_portFd);
            m_portFd = -1;
        } else {
            for (int i = 0; i < kLptBaseCount; ++i)
                if (m_granted[i] && m_address[i] + kPortsPerBase <= kIopermLimit)
                    m_sys.ioperm(m_address[i], kPortsPerBase, 0);
            if (m_iopl)
                m_sys.iopl(0);
        }
        m_iopl = false;
        m_granted = {};
        // Closing drops the lock.
        if (m_lockFd >= 0)
            m_sys.close(m_lockFd);
        m_lockFd = -1;
    }

    std::string refusal(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i < 0 || m_granted[i] ? std::string() : m_refusals[i];
    }

    std::string drives(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i < 0 || !m_granted[i] || m_address[i] == kLptBases[i] ? std::string()
                                                                      : hexPort(m_address[i]);
    }

    // An address differs from its base only where the mapping set it, so there is no automatic
    // choice to announce.
    bool drivesByMapping(uint16_t) const override { return true; }

    bool read(uint16_t base, uint8_t* value) override {
        const int i = lptBaseIndex(base);
        if (i < 0 || !m_granted[i])
            return false;
        // Keeps the register's offset: with 0x378 mapped to 0xd010, the control register 0x37a
        // becomes 0x37a - 0x378 + 0xd010 = 0xd012.
        const uint16_t port = static_cast<uint16_t>(base - kLptBases[i] + m_address[i]);
        if (m_portFd < 0) {
            *value = m_sys.inb(port);
            return true;
        }
        // /dev/port maps the file offset to the port number.
        uint8_t byte = 0;
        if (m_sys.pread(m_portFd, &byte, 1, port) != 1)
            return false;
        *value = byte;
        return true;
    }

    bool write(uint16_t base, uint8_t value) override {
        const int i = lptBaseIndex(base);
        if (i < 0 || !m_granted[i])
            return false;
        const uint16_t port = static_cast<uint16_t>(base - kLptBases[i] + m_address[i]);
        if (m_portFd < 0) {
            m_sys.outb(value, port);
            return true;
        }
        return m_sys.pwrite(m_portFd, &value, 1, port) == 1;
    }

private:
    // Raw access knows no kernel ports: a base drives its own address, or
    // the address the mapping gives it.
    bool mapAddresses(std::string* error) {
        // Starting from the bases themselves drops what an earlier mapping set and leaves unmapped
        // bases at their own address.
        for (int i = 0; i < kLptBaseCount; ++i)
            m_address[i] = kLptBases[i];
        std::vector<PortMapEntry> map;
        if (!loadPortMap(std::getenv(kPortMapVariable), m_sys.procRoot, &map, error))
            return false;
        std::string faults;
        // Device entries are collected, so that one message names them all.
        for (const PortMapEntry& e : map) {
            if (!e.device.empty()) {
                faults += e.text() + " (" + e.origin +
                          "): raw port access takes a port address, not a device\n";
                continue;
            }
            m_address[e.base] = e.address;
        }
        if (!faults.empty()) {
            faults.pop_back();
            *error = faults;
            return false;
        }
        return true;
    }

    // Two instances of this backend would interleave their strobes.
    bool lock(std::string* error) {
        // O_NOFOLLOW below makes the open fail when this name is a symbolic link.
        const std::string path = m_sys.procRoot + kLockFile;
        const int fd =
            m_sys.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            const int err = errno;
            *error = "cannot open the lock file " + std::string(kLockFile) + ": " +
                     std::strerror(err) +
                     (err == EACCES || err == EPERM ? "; " + std::string(kRawRights) : "");
            return false;
        }
        // LOCK_NB keeps init from waiting for the holder. The lock lasts as long as this
        // descriptor stays open, hence m_lockFd; the file itself is left in place.
        if (m_sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            m_sys.close(fd);
            *error = err == EWOULDBLOCK
                         ? "another controller already drives the ports directly (it holds " +
                               std::string(kLockFile) + "); close it first"
                         : "cannot lock " + std::string(kLockFile) + ": " + std::strerror(err);
            return false;
        }
        m_lockFd = fd;
        return true;
    }

    SysCalls& m_sys;
    int m_lockFd = -1;
    std::array<std::string, kLptBaseCount> m_refusals;
    int m_portFd = -1;
    std::array<bool, kLptBaseCount> m_granted{};
    std::array<uint16_t, kLptBaseCount> m_address{};
    bool m_iopl = false;
};

} // namespace

std::unique_ptr<Backend> makeDirectBackend(SysCalls& sys) {
    return std::make_unique<DirectBackend>(sys);
}

} // namespace winio
