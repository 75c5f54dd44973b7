/*
 * Supplies the routine tables for port access and the table in force, PortIoTable. Callers go
 * through PortIoTable, so assigning another set to it redirects their port access at once. On x86
 * the direct set runs the processor's in and out instructions; elsewhere it is the same as the set
 * that does nothing.
 */
#include "portio.h"

namespace port {

namespace {

#if defined(__i386__) || defined(__x86_64__)
// The value must pass through the accumulator, and the port is either a constant up to 255 or in
// DX. volatile keeps the access even when its result is unused, since reading a device register
// can have effects.
uint8_t inByte(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint16_t inWord(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint32_t inDword(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void outByte(uint16_t port, uint8_t v) {
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
void outWord(uint16_t port, uint16_t v) {
    asm volatile("outw %0, %1" : : "a"(v), "Nd"(port));
}
void outDword(uint16_t port, uint32_t v) {
    asm volatile("outl %0, %1" : : "a"(v), "Nd"(port));
}
#endif

// Reads give 0, writes go nowhere.
uint8_t noReadByte(uint16_t) {
    return 0;
}
uint16_t noReadWord(uint16_t) {
    return 0;
}
uint32_t noReadDword(uint16_t) {
    return 0;
}
void noWriteByte(uint16_t, uint8_t) {}
void noWriteWord(uint16_t, uint16_t) {}
void noWriteDword(uint16_t, uint32_t) {}

} // namespace

// The extern declaration in the header gives this constant external linkage; constexpr alone would
// keep it local to this source.
constexpr PortIoRoutines kNoRoutines = {noReadByte,  noReadWord,  noReadDword,
                                        noWriteByte, noWriteWord, noWriteDword};

#if defined(__i386__) || defined(__x86_64__)
constexpr PortIoRoutines kDirectRoutines = {inByte, inWord, inDword, outByte, outWord, outDword};
#else
// No port instructions on this processor.
constexpr PortIoRoutines kDirectRoutines = kNoRoutines;
#endif

// Constant-initialised, so it is valid before any static constructor runs.
constinit PortIoRoutines PortIoTable = kDirectRoutines;

} // namespace port
