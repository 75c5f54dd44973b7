/* A stand-in port library on a PC whose only port is a card at 0xd010:
 * 0x378 stands for it, the other bases have nothing. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static bool onCard(uint16_t port) {
    return port >= 0x378 && port <= 0x37A;
}

EXPORT bool InitializeWinIo(void) {
    return true;
}
EXPORT void ShutdownWinIo(void) {}
EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    (void)size;
    *value = 0;
    return onCard(port);
}
EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
    (void)value;
    (void)size;
    return onCard(port);
}
EXPORT size_t WinIoDescribePort(uint16_t port, char* text, size_t size) {
    const char* what = onCard(port) ? "parport0 at 0xd010" : "";
    if (size > 0) {
        strncpy(text, what, size - 1);
        text[size - 1] = '\0';
    }
    return strlen(what);
}
#include "support/winio_unused.inc"
EXPORT bool RemoveWinIoDriver(void) {
    return false;
}
