// The ppdev backend: the kernel's parport driver does the port access, and
// members of group lp need no further rights. A base is claimed when it is
// first used, and never by a call that could sleep in the kernel.
#include "backend.h"
#include "portmap.h"
#include "proc.h"
#include "sys.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace winio {

namespace {

// A refused claim is tried again no sooner than this: every exclusive
// registration that fails leaves a warning in the kernel log.
constexpr uint64_t kRetryMs = 2000;

constexpr const char* kLoadDrivers = "load the drivers: sudo modprobe parport_pc ppdev";

std::string openHint(int err, const std::string& device) {
    switch (err) {
    case ENOENT:
        return device + " is missing; " + kLoadDrivers;
    case ENXIO:
    case ENODEV:
        // The node exists, but no driver or no port answers behind it.
        return device + " has no port behind it (ppdev not loaded, or the port is gone); " +
               kLoadDrivers;
    case EACCES:
    case EPERM:
        return "no permission to open " + device +
               "; add yourself to group lp: sudo usermod -aG lp $USER, then log in again";
    default:
        return "cannot open " + device + ": " + std::strerror(err);
    }
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

class PpdevBackend final : public Backend {
public:
    explicit PpdevBackend(SysCalls& sys) : m_sys(sys) {}
    ~PpdevBackend() override { shutdown(); }

    bool init(std::string* error) override {
        shutdown();
        const std::vector<KernelPort> ports = kernelParports(m_sys.procRoot);
        if (ports.empty()) {
            *error =
                "no parallel port: /proc/sys/dev/parport lists none; " + std::string(kLoadDrivers);
            return false;
        }
        // A mapping that names what is not there is refused whole: switching
        // another port than the one meant is worse than switching none.
        if (!loadPortMap(std::getenv(kPortMapVariable), m_sys.procRoot, &m_map, error) ||
            !choosePorts(m_sys, ports, m_map, &m_choices, error))
            return false;
        // Opening registers nothing with the kernel: it only shows that the
        // device is there and ours to use. The claim waits for the first use.
        std::string notes;
        bool usable = false;
        for (int i = 0; i < kLptBaseCount; ++i) {
            if (!m_choices[i].found) {
                notes += hexPort(kLptBases[i]) + ": " + m_choices[i].why + "\n";
                continue;
            }
            const std::string device = "/dev/" + m_choices[i].port.name;
            const int fd = m_sys.open(m_sys.procRoot + device, O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                notes += hexPort(kLptBases[i]) + ": " + openHint(errno, device) + "\n";
                continue;
            }
            m_sys.close(fd);
            usable = true;
        }
        m_started = usable;
        if (!usable) {
            notes.pop_back();
            *error = notes;
        }
        return usable;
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
        m_refusals = {};
        m_lastTryMs = {};
        m_tried = {};
        m_started = false;
    }

    std::string drives(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i < 0 || !m_started ? std::string() : drivesElsewhere(i, m_choices);
    }

    bool drivesByMapping(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i >= 0 && m_choices[i].explicitly;
    }

    bool read(uint16_t port, uint8_t* value) override {
        const int i = lptBaseIndex(port);
        if (i < 0 || !usable(i, port))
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
        if (i < 0 || port - kLptBases[i] == kStatusOffset) // the status register is an input
            return false;
        if (!usable(i, port))
            return false;
        // PPWCONTROL takes the register value, not pin levels: the port inverts
        // strobe, autofeed and select-in itself, as it does for a plain out.
        unsigned char byte = value;
        return m_sys.ioctl(m_fds[i], port == kLptBases[i] ? PPWDATA : PPWCONTROL, &byte) == 0;
    }

    std::string refusal(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i < 0 ? std::string() : m_refusals[i];
    }

    std::string boxKey(uint16_t port) override {
        std::string device, why;
        const int i = lptBaseIndex(port);
        return i >= 0 && deviceFor(i, &device, &why) ? device.substr(std::strlen("/dev/"))
                                                     : std::string();
    }

    std::string deviceFile(uint16_t port) override {
        std::string device, why;
        const int i = lptBaseIndex(port);
        return i >= 0 && deviceFor(i, &device, &why) ? m_sys.procRoot + device : std::string();
    }

private:
    // The claim is made on the data register only, so a strobe never reaches
    // a port whose data byte we did not put there.
    bool usable(int i, uint16_t port) {
        if (m_fds[i] >= 0)
            return true;
        if (!m_started || port != kLptBases[i])
            return false;
        const uint64_t now = m_sys.monotonicMs();
        if (m_tried[i] && now - m_lastTryMs[i] < kRetryMs)
            return false;
        m_tried[i] = true;
        m_lastTryMs[i] = now;
        std::string why;
        if (claim(i, &why)) {
            m_refusals[i].clear();
            return true;
        }
        m_refusals[i] = hexPort(kLptBases[i]) + ": " + why;
        return false;
    }

    // The port of base i now: ports the kernel lists may have come or gone
    // since init, so the choice is made again with the same mapping.
    bool deviceFor(int i, std::string* device, std::string* why) {
        PortChoices choices;
        if (!choosePorts(m_sys, kernelParports(m_sys.procRoot), m_map, &choices, why))
            return false;
        if (!choices[i].found) {
            *why = choices[i].why;
            return false;
        }
        *device = "/dev/" + choices[i].port.name;
        return true;
    }

    std::string holders(const std::string& device) const {
        const std::vector<std::string> found =
            processesUsing(m_sys.procRoot, device, m_sys.getpid());
        return found.empty() ? std::string() : " (" + joined(found) + ")";
    }

    // Open and take our own lock, so a second controller fails at once.
    int openLocked(const std::string& device, std::string* why) {
        const int fd = m_sys.open(m_sys.procRoot + device, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *why = openHint(errno, device);
            return -1;
        }
        if (m_sys.flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            m_sys.close(fd);
            *why = err == EWOULDBLOCK
                       ? "another controller holds " + device + holders(device) + "; close it first"
                       : "cannot lock " + device + ": " + std::strerror(err);
            return -1;
        }
        return fd;
    }

    // Why the port is taken, from the name of the device that has it.
    std::string heldBy(const std::string& active, const std::string& device) const {
        if (active.rfind("lp", 0) == 0)
            return "the port is in use by the printer driver (" + active +
                   "); wait for the print job to end, or unload it: sudo rmmod lp";
        if (active.rfind("ppdev", 0) == 0)
            return "the port is in use by another program through " + device + " (" + active + ")" +
                   holders(device) + "; end that program first";
        return "the port is in use by the kernel driver " + active + "; unload that driver";
    }

    bool claim(int index, std::string* why) {
        std::string device;
        if (!deviceFor(index, &device, why))
            return false;
        const std::string name = device.substr(std::strlen("/dev/"));
        int fd = openLocked(device, why);
        if (fd < 0)
            return false;
        // Exclusive registration fails at once while any other device (lp, or
        // another program's ppdev) is registered on the port; it never sleeps.
        if (m_sys.ioctl(fd, PPEXCL, nullptr) == 0 && m_sys.ioctl(fd, PPCLAIM, nullptr) == 0) {
            m_fds[index] = fd;
            return true;
        }
        int err = errno;
        m_sys.close(fd);
        if (err != ENXIO) {
            *why = "cannot claim " + device + ": " + std::strerror(err);
            return false;
        }
        // A shared claim of a port someone else has claimed sleeps in the
        // kernel (holding ppdev's lock) until they let go: only a free port
        // is claimed. The exclusive flag sticks to the open file, so share
        // through a fresh one.
        const std::string active = parportActive(m_sys.procRoot, name);
        if (active.empty()) {
            *why = "cannot tell whether " + device + " is free (/proc/sys/dev/parport/" + name +
                   "/devices/active is unreadable); not claiming it";
            return false;
        }
        if (active != "none") {
            *why = heldBy(active, device);
            return false;
        }
        fd = openLocked(device, why);
        if (fd < 0)
            return false;
        if (m_sys.ioctl(fd, PPCLAIM, nullptr) == 0) {
            m_fds[index] = fd;
            return true;
        }
        err = errno;
        m_sys.close(fd);
        *why = err == ENXIO ? "another program has " + device + " for its exclusive use" +
                                  holders(device) + "; end that program first"
                            : "cannot claim " + device + ": " + std::strerror(err);
        return false;
    }

    SysCalls& m_sys;
    bool m_started = false;
    std::vector<PortMapEntry> m_map;
    PortChoices m_choices;
    std::array<int, kLptBaseCount> m_fds = {-1, -1, -1};
    std::array<std::string, kLptBaseCount> m_refusals;
    std::array<uint64_t, kLptBaseCount> m_lastTryMs{};
    std::array<bool, kLptBaseCount> m_tried{};
};

} // namespace

std::unique_ptr<Backend> makePpdevBackend(SysCalls& sys) {
    return std::make_unique<PpdevBackend>(sys);
}

} // namespace winio
