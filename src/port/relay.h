// The relay latch: the two operations through which every mode drives the box.
#pragma once

#include "lptport.h"
#include "winiolib.h"

#include <cstdint>
#include <string>

namespace port {

// The process-wide port library and port; PortLibrary is built first. The
// window's pair (runtime.cpp) loads the library during static initialisation;
// a command-line tool defines its own and loads after reading its arguments.
extern TWinIo PortLibrary;
extern TLptPort LptPort;

// What the relay operations need of the main window: the port selector's
// text and the status monitor's timer.
class RelayHost {
public:
    virtual ~RelayHost() = default;
    virtual std::string PortSelectorText() const = 0;
    virtual void SetStatusTimerEnabled(bool enabled) = 0;
};

// Not owned; null when no window is there.
void SetRelayHost(RelayHost* host);

// Sets LptPort from the selector's text (a bad text raises the conversion
// error and writes nothing), then latches the low 8 bits of value.
void WriteRelayByte(int value);
// The latch in two halves, for a service that puts a program's byte on the
// port while the program still waits before its strobe: the data byte with
// the strobe low, then (setupDone: the byte has been there 2 ms already)
// the strobe's pulse. WriteRelayByte is both, with the pause between.
void StageRelayByte(uint8_t value);
void StrobeRelayByte(bool setupDone);

// The byte on the data register of LptPort.
uint8_t ReadRelayByte();

// Whether the library can drive the data register of LptPort now. The first
// look claims the port; the library says why on standard error when not.
bool PortUsable();

// What the base of LptPort drives when the library has it stand for a port
// at another address ("parport0 at 0xd010"); empty otherwise.
std::string PortDrives();

// Who drives LptPort for this program when that is a service holding its
// box ("vantrelod (shop-1)"); empty when the library drives it itself.
std::string PortHeldBy();

// After a failed access to LptPort: why it cannot be driven, as the library
// said it; empty when it can or the library does not tell.
std::string PortRefusal();

// For a service that holds LptPort: the control socket to offer and the
// device file that says who may drive the port; false when there is none.
bool ServiceEndpoint(std::string* socketPath, std::string* deviceFile);

// Sets LptPort from a selector text; raises the conversion error on a bad one.
void SetPortFromText(const std::string& text);

} // namespace port
