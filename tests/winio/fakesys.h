// A recording stand-in for the system calls of the hardware backends. Device
// files exist only in the fake; /proc files are real files under a temporary
// procRoot. Every call is recorded as one line of text, with the device path
// in place of the descriptor, so tests compare whole call sequences.
#pragma once

#include "sys.h"
#include "testutil.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/ioctl.h>
// after sys/ioctl.h, which defines the _IO macros it uses
#include <linux/ppdev.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace winio::test {

// Stands in for the kernel: a call is turned into a line of text, checked against a queue of
// scripted errors, and answered from values the test set beforehand. Descriptors map to device
// names in m_open, which is how later calls on a descriptor get their name and how leaks are
// counted. Tests script failures and values first, run the backend, then read calls() and
// openCount(). The stat, clock, process number and processor queries are answered without being
// recorded. Nothing touches real hardware, but the /proc files are written to disk under the
// temporary root.
class FakeSys final : public SysCalls {
public:
    FakeSys() { procRoot = m_root.path(); }

    // A /proc/sys/dev/parport/NAME folder with that base-addr text.
    void addParport(const std::string& name, const std::string& baseAddr) {
        writeFile(m_root / ("proc/sys/dev/parport/" + name + "/base-addr"), baseAddr);
    }
    void addParportDefaults() {
        writeFile(m_root / "proc/sys/dev/parport/default/timeslice", "200\n");
    }
    void setIoports(const std::string& text) { writeFile(m_root / "proc/ioports", text); }
    // What devices/active of a port says ("none", "lp0", "ppdev0").
    void setActive(const std::string& name, const std::string& active) {
        writeFile(m_root / ("proc/sys/dev/parport/" + name + "/devices/active"), active + "\n");
    }
    // A process that has device open as descriptor 3.
    void addProcess(int pid, const std::string& comm, const std::string& device) {
        const std::string dir = m_root / ("proc/" + std::to_string(pid));
        writeFile(dir + "/comm", comm + "\n");
        std::filesystem::create_directories(dir + "/fd");
        // The link's target need not exist; only its text matters, as when reading the links in a
        // real /proc/PID/fd.
        std::filesystem::create_symlink(device, dir + "/fd/3");
    }
    // Time stands still unless a test moves it here, so waits can be tested without sleeping.
    void advanceMs(uint64_t ms) { m_nowMs += ms; }

    // The next calls with this key fail with these errno values in turn
    // (0 lets one succeed). Keys: "open /dev/parport0", "flock /dev/parport0",
    // "PPCLAIM /dev/parport0", "ioperm 0x378", ...
    void failNext(const std::string& key, std::deque<int> errors) {
        // Assigning replaces whatever is left of an earlier queue for the same key. With {0,
        // EBUSY} the first call succeeds, the second fails with EBUSY, and later ones succeed
        // again.
        m_failures[key] = std::move(errors);
    }
    void setX86(bool x86) { m_x86 = x86; }
    // A node that stat finds: a character device with its major and minor.
    void addCharDevice(const std::string& path, unsigned major, unsigned minor) {
        m_nodes[path] = {S_IFCHR | 0660, makedev(major, minor)};
    }
    void addFile(const std::string& path) { m_nodes[path] = {S_IFREG | 0644, 0}; }
    // What a read of a register returns.
    void setRegister(const std::string& device, unsigned long request, uint8_t value) {
        // The key is the read request, such as PPRSTATUS, so a value written with PPWDATA does not
        // come back through PPRDATA by itself.
        m_registers[{device, request}] = value;
    }

    const std::vector<std::string>& calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }
    size_t openCount() const { return m_open.size(); }

    int open(const std::string& path, int flags, mode_t mode) override {
        const std::string device = stripRoot(path);
        // Recorded before the failure check, so that refused attempts show up too. The mode is
        // added only with O_CREAT and in decimal: 0600 reads as 384.
        m_calls.push_back("open " + device + " " + openFlags(flags) +
                          (flags & O_CREAT ? " " + std::to_string(mode) : ""));
        if (fails("open " + device))
            return -1;
        // Numbers are not reused after a close, so a stale descriptor shows up as a bad one and
        // cannot hit a newer device.
        const int fd = m_nextFd++;
        m_open[fd] = device;
        return fd;
    }
    int close(int fd) override {
        // The name is looked up before the entry is erased; afterwards it could not be told.
        const std::string device = deviceOf(fd);
        m_calls.push_back("close " + device);
        return m_open.erase(fd) ? 0 : (errno = EBADF, -1);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        const std::string device = deviceOf(fd);
        std::string call = "ioctl " + device + " " + ioctlName(request);
        // Only these two requests carry a byte worth showing. For the others arg is not read here,
        // since it may be of another type or null.
        const bool writes = request == PPWDATA || request == PPWCONTROL;
        if (writes)
            call += " " + hexByte(*static_cast<unsigned char*>(arg));
        m_calls.push_back(call);
        if (!m_open.count(fd))
            return errno = EBADF, -1;
        // The failure key differs from the recorded line: it is "PPCLAIM /dev/parport0", without
        // the leading "ioctl".
        if (fails(ioctlName(request) + " " + device))
            return -1;
        // A register that no test has set reads as 0, because the lookup creates a zero entry.
        if (request == PPRDATA || request == PPRSTATUS || request == PPRCONTROL)
            *static_cast<unsigned char*>(arg) = m_registers[{device, request}];
        return 0;
    }
    // No lock is really held, so a second flock on the same path succeeds too. A test that wants a
    // conflict queues EWOULDBLOCK.
    int flock(int fd, int operation) override {
        const std::string device = deviceOf(fd);
        m_calls.push_back("flock " + device +
                          (operation == (LOCK_EX | LOCK_NB) ? " LOCK_EX|LOCK_NB"
                                                            : " " + std::to_string(operation)));
        if (!m_open.count(fd))
            return errno = EBADF, -1;
        return fails("flock " + device) ? -1 : 0;
    }
    // Every port reads the same value, and one byte is filled in whatever the count. Queued
    // failures are not consulted for pread or pwrite; they fail only on a descriptor that is not
    // open.
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
        m_calls.push_back("pread " + deviceOf(fd) + " " + std::to_string(count) + " at " +
                          hexPort(offset));
        if (!m_open.count(fd))
            return errno = EBADF, -1;
        *static_cast<uint8_t*>(buf) = m_portValue;
        return static_cast<ssize_t>(count);
    }
    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        m_calls.push_back("pwrite " + deviceOf(fd) + " " + std::to_string(count) + " at " +
                          hexPort(offset) + " " + hexByte(*static_cast<const uint8_t*>(buf)));
        if (!m_open.count(fd))
            return errno = EBADF, -1;
        return static_cast<ssize_t>(count);
    }
    // Knows only nodes added by addCharDevice or addFile and answers ENOENT for the rest.
    int stat(const std::string& path, struct stat* st) override {
        auto it = m_nodes.find(stripRoot(path));
        if (it == m_nodes.end())
            return errno = ENOENT, -1;
        *st = {};
        st->st_mode = it->second.first;
        st->st_rdev = it->second.second;
        return 0;
    }
    int iopl(int level) override {
        m_calls.push_back("iopl " + std::to_string(level));
        // The key carries no level, so a queued error hits the next iopl call, whether it raises
        // or drops the level.
        return fails("iopl") ? -1 : 0;
    }
    int ioperm(unsigned long from, unsigned long num, int turnOn) override {
        m_calls.push_back("ioperm " + hexPort(from) + " " + std::to_string(num) +
                          (turnOn ? " on" : " off"));
        // The key leaves out the count and on or off. An error queued for a base is used up by the
        // first ioperm on it, and turning it off later succeeds.
        return fails("ioperm " + hexPort(from)) ? -1 : 0;
    }
    uint8_t inb(uint16_t port) override {
        m_calls.push_back("inb " + hexPort(port));
        return m_portValue;
    }
    void outb(uint8_t value, uint16_t port) override {
        m_calls.push_back("outb " + hexPort(port) + " " + hexByte(value));
    }
    bool isX86() const override { return m_x86; }
    uint64_t monotonicMs() override { return m_nowMs; }
    pid_t getpid() override { return 1; }

    // What pread of /dev/port and inb return.
    void setPortValue(uint8_t value) { m_portValue = value; }

private:
    // Takes one entry off the key's queue per call. A missing or used-up queue means success, and
    // so does a 0 entry, though that one still sets errno to 0.
    bool fails(const std::string& key) {
        auto it = m_failures.find(key);
        if (it == m_failures.end() || it->second.empty())
            return false;
        const int err = it->second.front();
        it->second.pop_front();
        errno = err;
        return err != 0;
    }
    std::string stripRoot(const std::string& path) const {
        // Device paths are expected under procRoot as well, so /dev/port is recorded without the
        // temporary folder. A path that bypasses the root is marked, which makes the comparison
        // fail visibly.
        return path.rfind(procRoot, 0) == 0 ? path.substr(procRoot.size())
                                            : "(outside root) " + path;
    }
    std::string deviceOf(int fd) const {
        auto it = m_open.find(fd);
        return it == m_open.end() ? "(bad fd " + std::to_string(fd) + ")" : it->second;
    }
    static std::string openFlags(int flags) {
        // Only exact combinations get a name. One flag more or less prints a number instead, so a
        // dropped O_NOFOLLOW breaks the expected line.
        if (flags == (O_RDWR | O_CLOEXEC))
            return "O_RDWR|O_CLOEXEC";
        if (flags == (O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC))
            return "O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC";
        return "flags=" + std::to_string(flags);
    }
    static std::string ioctlName(unsigned long request) {
        static const std::map<unsigned long, std::string> kNames = {
            {PPEXCL, "PPEXCL"},         {PPCLAIM, "PPCLAIM"},       {PPRELEASE, "PPRELEASE"},
            {PPWDATA, "PPWDATA"},       {PPRDATA, "PPRDATA"},       {PPRSTATUS, "PPRSTATUS"},
            {PPWCONTROL, "PPWCONTROL"}, {PPRCONTROL, "PPRCONTROL"}, {PPSETMODE, "PPSETMODE"},
            {PPNEGOT, "PPNEGOT"},       {PPDATADIR, "PPDATADIR"}};
        auto it = kNames.find(request);
        // An unlisted request stays visible by its number and does not stop the test.
        return it == kNames.end() ? "ioctl#" + std::to_string(request) : it->second;
    }
    static std::string hexByte(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", value);
        return text;
    }
    static std::string hexPort(unsigned long value) {
        char text[16];
        // Three digits are a minimum, not a limit: port 0x80 prints as 0x080, while a mapped
        // 0xd010 keeps all four. Expected lines and failure keys must use this form.
        std::snprintf(text, sizeof text, "0x%03lx", value);
        return text;
    }

    TempDir m_root;
    std::vector<std::string> m_calls;
    std::map<int, std::string> m_open;
    std::map<std::string, std::deque<int>> m_failures;
    std::map<std::pair<std::string, unsigned long>, uint8_t> m_registers;
    std::map<std::string, std::pair<mode_t, dev_t>> m_nodes;
    int m_nextFd = 10;
    bool m_x86 = true;
    uint8_t m_portValue = 0;
    uint64_t m_nowMs = 1000000;
};

} // namespace winio::test
