// The direct backend: raw port access for machines without ppdev. Opt-in only,
// since it bypasses the kernel's parport driver.
#include "backend.h"
#include "proc.h"
#include "sys.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace winio {

namespace {

constexpr const char* kRawRights =
    "raw port access needs CAP_SYS_RAWIO: run as root, or use WINIO_BACKEND=ppdev";

class DirectBackend final : public Backend {
public:
    explicit DirectBackend(SysCalls& sys) : m_sys(sys) {}
    ~DirectBackend() override { shutdown(); }

    bool init(std::string* error) override {
        shutdown();
        if (!m_sys.isX86()) {
            *error = "the direct backend needs an x86 processor; use WINIO_BACKEND=ppdev";
            return false;
        }
        std::string notes;
        std::array<bool, kLptBaseCount> wanted{};
        const std::vector<KernelPort> kernel = kernelParports(m_sys.procRoot);
        for (int i = 0; i < kLptBaseCount; ++i) {
            std::string owner;
            for (const KernelPort& p : kernel)
                if (p.base == kLptBases[i])
                    owner = p.name;
            if (owner.empty())
                ioportsListParport(m_sys.procRoot, kLptBases[i], &owner);
            // Two writers on one port would garble each other's strobes.
            if (!owner.empty()) {
                notes += hexPort(kLptBases[i]) + ": refused, the kernel driver " + owner +
                         " owns this port; use WINIO_BACKEND=ppdev\n";
                continue;
            }
            wanted[i] = true;
        }

        if (wanted == std::array<bool, kLptBaseCount>{}) {
            notes.pop_back();
            *error = notes;
            return false;
        }

        int claimed = 0;
        // /dev/port is checked by the kernel per access; ioperm needs the same
        // capability but works where /dev/port is missing.
        const int fd = m_sys.open(m_sys.procRoot + "/dev/port", O_RDWR | O_CLOEXEC);
        const int openErr = errno;
        if (fd >= 0) {
            m_portFd = fd;
            m_granted = wanted;
            for (bool w : wanted)
                claimed += w;
        } else {
            for (int i = 0; i < kLptBaseCount; ++i) {
                if (!wanted[i])
                    continue;
                if (m_sys.ioperm(kLptBases[i], kPortsPerBase, 1) == 0) {
                    m_granted[i] = true;
                    ++claimed;
                    continue;
                }
                const int err = errno;
                notes += hexPort(kLptBases[i]) + ": ";
                if (err == EPERM || err == EACCES)
                    notes += kRawRights;
                else
                    notes += std::string("ioperm failed: ") + std::strerror(err);
                if (openErr != ENOENT)
                    notes += std::string(" (/dev/port: ") + std::strerror(openErr) + ")";
                notes += "\n";
            }
        }
        if (!notes.empty())
            notes.pop_back();
        *error = notes;
        if (claimed == 0)
            shutdown();
        return claimed > 0;
    }

    void shutdown() override {
        if (m_portFd >= 0) {
            m_sys.close(m_portFd);
            m_portFd = -1;
        } else {
            for (int i = 0; i < kLptBaseCount; ++i)
                if (m_granted[i])
                    m_sys.ioperm(kLptBases[i], kPortsPerBase, 0);
        }
        m_granted = {};
    }

    bool read(uint16_t port, uint8_t* value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || !m_granted[i])
            return false;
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

    bool write(uint16_t port, uint8_t value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || !m_granted[i])
            return false;
        if (m_portFd < 0) {
            m_sys.outb(value, port);
            return true;
        }
        return m_sys.pwrite(m_portFd, &value, 1, port) == 1;
    }

private:
    SysCalls& m_sys;
    int m_portFd = -1;
    std::array<bool, kLptBaseCount> m_granted{};
};

} // namespace

std::unique_ptr<Backend> makeDirectBackend(SysCalls& sys) {
    return std::make_unique<DirectBackend>(sys);
}

} // namespace winio
