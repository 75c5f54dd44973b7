/* A stand-in port library for the binding's tests. Its variants are built
 * from this one file: one export left out, or an initialisation that fails.
 * It counts its calls in a record that the test program exports. */
#include <stdbool.h>
#include <stdint.h>

#include "fakewinio.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT bool InitializeWinIo(void) {
    ++fake_winio_counters.initialize;
    return FAKE_INIT_RESULT;
}
EXPORT void ShutdownWinIo(void) {
    ++fake_winio_counters.shutdown;
}
EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
    ++fake_winio_counters.getPortVal;
    fake_winio_counters.lastPort = port;
    fake_winio_counters.lastSize = size;
    *value = 0xAABBCCDDu;
    return true;
}
EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
    ++fake_winio_counters.setPortVal;
    fake_winio_counters.lastPort = port;
    fake_winio_counters.lastValue = value;
    fake_winio_counters.lastSize = size;
    return true;
}
#include "support/winio_unused.inc"

#ifndef FAKE_WITHOUT_REMOVE
EXPORT bool RemoveWinIoDriver(void) {
    return false;
}
#endif

__attribute__((destructor)) static void fakeUnloaded(void) {
    ++fake_winio_counters.unloaded;
}
