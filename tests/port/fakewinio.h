/* The call counters of the stand-in port library; the test program owns the
 * record and exports it, the library counts into it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct FakeWinIoCounters {
    int initialize;
    int shutdown;
    int getPortVal;
    int setPortVal;
    int unloaded;
    uint16_t lastPort;
    uint32_t lastValue;
    uint8_t lastSize;
};

extern struct FakeWinIoCounters fake_winio_counters;

#ifdef __cplusplus
}
#endif
