#include "sys.h"

#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define WINIO_X86 1
#else
#include <cerrno>
#define WINIO_X86 0
#endif

namespace winio {

namespace {

class RealSysCalls final : public SysCalls {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        return ::open(path.c_str(), flags, mode);
    }
    uint64_t monotonicMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Widened to 64 bits before the multiplication, so a 32-bit time_t cannot overflow. The
        // nanoseconds are cut, not rounded: 2 s and 345678901 ns give 2345.
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    pid_t getpid() override { return ::getpid(); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    int flock(int fd, int operation) override { return ::flock(fd, operation); }
    int stat(const std::string& path, struct stat* st) override { return ::stat(path.c_str(), st); }
    ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
        return ::pread(fd, buf, count, offset);
    }
    ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        return ::pwrite(fd, buf, count, offset);
    }
#if WINIO_X86
    int ioperm(unsigned long from, unsigned long num, int turnOn) override {
        return ::ioperm(from, num, turnOn);
    }
    int iopl(int level) override {
        return ::iopl(level);
    }
    uint8_t inb(uint16_t port) override {
        return ::inb(port);
    }
    void outb(uint8_t value, uint16_t port) override {
        ::outb(value, port);
    }
    bool isX86() const override {
        return true;
    }
#else
    int ioperm(unsigned long, unsigned long, int) override {
        // No system call runs here, so errno is set by hand to keep the interface's contract of -1
        // with errno.
        errno = ENOSYS;
        return -1;
    }
    int iopl(int) override {
        errno = ENOSYS;
        return -1;
    }
    uint8_t inb(uint16_t) override {
        // Looks like a reading with all lines high; only isX86 tells a caller that no port was
        // read.
        return 0xFF;
    }
    void outb(uint8_t, uint16_t) override {}
    bool isX86() const override {
        return false;
    }
#endif
};

} // namespace

SysCalls& realSysCalls() {
    static RealSysCalls sys;
    return sys;
}

} // namespace winio
