// A small program for the guest of the kernel test: drives libwinio.so as
// the controller does, one step per argument group, and prints one line per
// step. Also plays the other program that holds the port through ppdev.
#include "winio/winio.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <string>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The base the window would drive; "base ADDR" changes it.
uint16_t kBase = 0x378;
// Writes here leave a mark in the device's log and change nothing: the
// emulated port ignores its EPP address register in standard mode.
constexpr uint16_t kMarkPort = 0x378 + 3;

InitializeWinIoFn initialize;
ShutdownWinIoFn shutdown;
GetPortValFn getPortVal;
SetPortValFn setPortVal;
WinIoListPortsFn listPorts;

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

unsigned number(const char* text) {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 0));
}

bool load() {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const std::string path = self.substr(0, self.rfind('/')) + "/libwinio.so";
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) {
        std::printf("load fail %s\n", dlerror());
        return false;
    }
    initialize = reinterpret_cast<InitializeWinIoFn>(dlsym(library, "InitializeWinIo"));
    shutdown = reinterpret_cast<ShutdownWinIoFn>(dlsym(library, "ShutdownWinIo"));
    getPortVal = reinterpret_cast<GetPortValFn>(dlsym(library, "GetPortVal"));
    setPortVal = reinterpret_cast<SetPortValFn>(dlsym(library, "SetPortVal"));
    listPorts = reinterpret_cast<WinIoListPortsFn>(dlsym(library, "WinIoListPorts"));
    return initialize && shutdown && getPortVal && setPortVal;
}

// The relay latch: data, then the strobe on the control register.
void latch(unsigned value) {
    const long long start = nowMs();
    bool ok = setPortVal(kBase, value, 1);
    for (unsigned control : {0x00u, 0x01u, 0x00u}) {
        ok = setPortVal(kBase + 2, control, 1) && ok;
        if (control == 0x00u || control == 0x01u)
            usleep(2000);
    }
    uint32_t back = 0;
    const bool read = getPortVal(kBase, &back, 1);
    std::printf("latch 0x%02x %s readback %s 0x%02x ms=%lld\n", value, ok ? "ok" : "fail",
                read ? "ok" : "fail", back, nowMs() - start);
}

void waitFor(const char* path) {
    for (int i = 0; i < 2000 && access(path, F_OK) != 0; ++i)
        usleep(10000);
}

// Another program on the port: claims it through ppdev and keeps it.
[[noreturn]] void holdPpdev(const char* device, const char* ready) {
    const int fd = open(device, O_RDWR);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::printf("hold fail %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::printf("holding %s\n", device);
    close(open(ready, O_WRONLY | O_CREAT, 0600));
    for (;;)
        pause();
}

// Another program leaves the port in EPP mode with its data lines turned
// round (inputs), as a card's other software may; then lets go of it. The
// control register is read raw: the driver's own read hides the direction.
int leaveMode(const char* device, unsigned address) {
    const int fd = open(device, O_RDWR);
    int mode = IEEE1284_MODE_EPP;
    int reverse = 1;
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0 || ioctl(fd, PPSETMODE, &mode) != 0 ||
        ioctl(fd, PPDATADIR, &reverse) != 0 || iopl(3) != 0) {
        std::printf("leavemode fail %s\n", std::strerror(errno));
        return 1;
    }
    ioctl(fd, PPRELEASE);
    close(fd);
    std::printf("leavemode control 0x%02x\n", inb(static_cast<uint16_t>(address + 2)));
    return 0;
}

// The data register of the port at address, read past every driver.
void peek(unsigned address) {
    if (iopl(3) != 0) {
        std::printf("peek fail %s\n", std::strerror(errno));
        return;
    }
    std::printf("peek 0x%x 0x%02x\n", address, inb(static_cast<uint16_t>(address)));
    iopl(0);
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc >= 4 && std::strcmp(argv[1], "holdppdev") == 0)
        holdPpdev(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "leavemode") == 0)
        return leaveMode(argv[2], number(argv[3]));
    if (!load())
        return 2;
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        const bool hasArg = i + 1 < argc;
        if (op == "init") {
            const long long start = nowMs();
            const bool ok = initialize();
            std::printf("init %s ms=%lld\n", ok ? "ok" : "fail", nowMs() - start);
        } else if (op == "shutdown") {
            shutdown();
            std::printf("shutdown\n");
        } else if (op == "latch" && hasArg) {
            latch(number(argv[++i]));
        } else if (op == "mark" && hasArg) {
            const unsigned value = number(argv[++i]);
            if (ioperm(kMarkPort, 1, 1) != 0) {
                std::printf("mark fail %s\n", std::strerror(errno));
                return 3;
            }
            outb(static_cast<unsigned char>(value), kMarkPort);
            ioperm(kMarkPort, 1, 0);
        } else if (op == "list" && listPorts) {
            std::string text(listPorts(nullptr, 0) + 1, '\0');
            text.resize(listPorts(text.data(), text.size()));
            std::printf("%s", text.c_str());
        } else if (op == "base" && hasArg) {
            kBase = static_cast<uint16_t>(number(argv[++i]));
        } else if (op == "peek" && hasArg) {
            peek(number(argv[++i]));
        } else if (op == "touch" && hasArg) {
            close(open(argv[++i], O_WRONLY | O_CREAT, 0600));
        } else if (op == "waitfor" && hasArg) {
            waitFor(argv[++i]);
        } else {
            std::printf("unknown step %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
