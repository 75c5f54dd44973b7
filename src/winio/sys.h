// The system calls of the hardware backends, behind one interface so that
// tests can replace them with a recording fake.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace winio {

class SysCalls {
public:
    virtual ~SysCalls() = default;

    // Same contract as the system calls: -1 with errno set on failure.
    virtual int open(const std::string& path, int flags, mode_t mode = 0) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) = 0;
    virtual int stat(const std::string& path, struct stat* st) = 0;
    virtual int ioperm(unsigned long from, unsigned long num, int turnOn) = 0;
    // ioperm reaches only ports below 0x400; a card's port above needs this.
    virtual int iopl(int level) = 0;
    virtual uint8_t inb(uint16_t port) = 0;
    virtual void outb(uint8_t value, uint16_t port) = 0;
    virtual bool isX86() const = 0;
    // Milliseconds of a clock that never goes back.
    virtual uint64_t monotonicMs() = 0;
    virtual pid_t getpid() = 0;

    // Prefix for every /proc and /dev path; tests point it at a fake tree.
    std::string procRoot;
};

// The real system calls.
SysCalls& realSysCalls();

} // namespace winio
