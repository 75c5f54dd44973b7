/* A stand-in libwinio.so for the command-line tool's tests: it initialises,
 * but reaches only the registers of port 0x378, as the real library does when
 * it could claim one port and not the others. Built with FAKE_DROP_DATA, data
 * writes never reach the register. Writes are logged to $FAKE_WINIO_TRACE in
 * the virtual box's trace format. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

static uint8_t registers[3];

static int reachable(uint16_t port) {
    return port >= 0x378 && port <= 0x37A;
}

EXPORT bool InitializeWinIo(void) {
    return true;
}
EXPORT void ShutdownWinIo(void) {}
EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    *value = 0;
    if (!reachable(port) || size != 1)
        return false;
    *value = registers[port - 0x378];
    return true;
}
EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
    const char* path = getenv("FAKE_WINIO_TRACE");
    if (path) {
        FILE* f = fopen(path, "a");
        if (f) {
            fprintf(f, "0 0x%03x 0x%02x\n", (unsigned)port, (unsigned)(value & 0xFF));
            fclose(f);
        }
    }
    if (!reachable(port) || size != 1)
        return false;
#ifdef FAKE_DROP_DATA
    if (port == 0x378)
        return true;
#endif
    registers[port - 0x378] = (uint8_t)value;
    return true;
}
#include "support/winio_unused.inc"

EXPORT bool RemoveWinIoDriver(void) {
    return false;
}
