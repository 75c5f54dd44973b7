#include "portio.h"

namespace port {

namespace {

#if defined(__i386__) || defined(__x86_64__)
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
#else
// No port instructions on this processor: reads give 0, writes go nowhere.
uint8_t inByte(uint16_t) {
    return 0;
}
uint16_t inWord(uint16_t) {
    return 0;
}
uint32_t inDword(uint16_t) {
    return 0;
}
void outByte(uint16_t, uint8_t) {}
void outWord(uint16_t, uint16_t) {}
void outDword(uint16_t, uint32_t) {}
#endif

} // namespace

constexpr PortIoRoutines kDirectRoutines = {inByte, inWord, inDword, outByte, outWord, outDword};

// Constant-initialised, so it is valid before any static constructor runs.
constinit PortIoRoutines PortIoTable = kDirectRoutines;

} // namespace port
