// The ppdev backend: the kernel's parport driver does the port access, and
// members of group lp need no further rights.
#include "backend.h"
#include "proc.h"
#include "sys.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace winio {

namespace {

std::string openHint(int err, const std::string& device) {
    switch (err) {
    case ENOENT:
    case ENODEV:
        return device + " is missing; load the drivers: sudo modprobe parport_pc ppdev";
    case EACCES:
    case EPERM:
        return "no permission to open " + device +
               "; add yourself to group lp: sudo usermod -aG lp $USER, then log in again";
    case ENXIO:
    case EBUSY:
        return device + " is held by the printer driver or another program; unload the lp " +
               "printer driver: sudo rmmod lp";
    default:
        return "cannot open " + device + ": " + std::strerror(err);
    }
}

std::string claimHint(int err, const std::string& device) {
    switch (err) {
    case ENXIO:
    case EBUSY:
        return "cannot claim " + device + ": the port is held by the printer driver or another " +
               "program; unload the lp printer driver: sudo rmmod lp, or end the program that " +
               "uses " + device;
    default:
        return "cannot claim " + device + ": " + std::strerror(err);
    }
}

class PpdevBackend final : public Backend {
public:
    explicit PpdevBackend(SysCalls& sys) : m_sys(sys) {}
    ~PpdevBackend() override { shutdown(); }

    bool init(std::string* error) override {
        shutdown();
        std::string notes;
        const std::vector<KernelPort> ports = kernelParports(m_sys.procRoot);
        if (ports.empty()) {
            *error = "no parallel port: /proc/sys/dev/parport lists none; load the drivers: "
                     "sudo modprobe parport_pc ppdev";
            return false;
        }
        int claimed = 0;
        for (int i = 0; i < kLptBaseCount; ++i) {
            const KernelPort* port = nullptr;
            for (const KernelPort& p : ports)
                if (p.base == kLptBases[i]) {
                    port = &p;
                    break;
                }
            if (!port) {
                notes += hexPort(kLptBases[i]) + ": no parallel port at this address\n";
                continue;
            }
            std::string why;
            if (claim(i, "/dev/" + port->name, &why))
                ++claimed;
            else
                notes += hexPort(kLptBases[i]) + ": " + why + "\n";
        }
        if (!notes.empty())
            notes.pop_back();
        *error = notes;
        return claimed > 0;
    }

    void shutdown() override {
        // Release only: the relays keep their latched byte when the program ends.
        for (int& fd : m_fds) {
            if (fd < 0)
                continue;
            m_sys.ioctl(fd, PPRELEASE, nullptr);
            m_sys.close(fd);
            fd = -1;
        }
    }

    bool read(uint16_t port, uint8_t* value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || m_fds[i] < 0)
            return false;
        static constexpr unsigned long kReads[kPortsPerBase] = {PPRDATA, PPRSTATUS, PPRCONTROL};
        unsigned char byte = 0;
        if (m_sys.ioctl(m_fds[i], kReads[port - kLptBases[i]], &byte) < 0)
            return false;
        *value = byte;
        return true;
    }

    bool write(uint16_t port, uint8_t value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || m_fds[i] < 0)
            return false;
        const uint16_t offset = port - kLptBases[i];
        // The status register is an input.
        if (offset == kStatusOffset)
            return false;
        // PPWCONTROL takes the register value, not pin levels: the port inverts
        // strobe, autofeed and select-in itself, as it does for a plain out.
        unsigned char byte = value;
        return m_sys.ioctl(m_fds[i], offset == 0 ? PPWDATA : PPWCONTROL, &byte) == 0;
    }

private:
    // Open and take our own lock, so a second controller fails at once instead
    // of blocking in PPCLAIM.
    int openLocked(const std::string& device, std::string* why) {
        const int fd = m_sys.open(m_sys.procRoot + device, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *why = openHint(errno, device);
            return -1;
        }
        if (m_sys.flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            m_sys.close(fd);
            *why = err == EWOULDBLOCK ? "another program holds " + device
                                      : "cannot lock " + device + ": " + std::strerror(err);
            return -1;
        }
        return fd;
    }

    bool claim(int index, const std::string& device, std::string* why) {
        int fd = openLocked(device, why);
        if (fd < 0)
            return false;
        if (m_sys.ioctl(fd, PPEXCL, nullptr) < 0) {
            *why = "cannot ask for exclusive use of " + device + ": " + std::strerror(errno);
            m_sys.close(fd);
            return false;
        }
        if (m_sys.ioctl(fd, PPCLAIM, nullptr) < 0) {
            int err = errno;
            if (err == ENXIO) {
                // Exclusive registration fails while another driver (lp) is
                // registered on the port; the flag sticks to the open file, so
                // share the port through a fresh one.
                m_sys.close(fd);
                fd = openLocked(device, why);
                if (fd < 0)
                    return false;
                if (m_sys.ioctl(fd, PPCLAIM, nullptr) == 0) {
                    m_fds[index] = fd;
                    return true;
                }
                err = errno;
            }
            m_sys.close(fd);
            *why = claimHint(err, device);
            return false;
        }
        m_fds[index] = fd;
        return true;
    }

    SysCalls& m_sys;
    std::array<int, kLptBaseCount> m_fds = {-1, -1, -1};
};

} // namespace

std::unique_ptr<Backend> makePpdevBackend(SysCalls& sys) {
    return std::make_unique<PpdevBackend>(sys);
}

} // namespace winio
