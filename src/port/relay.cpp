/*
 * Latches bytes into the relay box by putting them on the data register of LptPort and pulsing bit
 * 0 of its control register. WriteRelayByte does this in one blocking call; StageRelayByte and
 * then StrobeRelayByte do it in two steps. The remaining functions read the byte back or pass on
 * the library's answers about the port. Register accesses and library queries share PortLibrary
 * and LptPort and are skipped while the library is not loaded.
 */
#include "relay.h"

#include "portio.h"
#include "strtoint.h"

#include "platform/sleep.h"

namespace port {

namespace {
// While this is null, WriteRelayByte keeps the base already in LptPort and switches no timer.
RelayHost* s_host = nullptr;
constexpr unsigned kStrobePauseMs = 2;
} // namespace

void SetRelayHost(RelayHost* host) {
    s_host = host;
}

void SetPortFromText(const std::string& text) {
    // StrToInt raises before SetBase runs, so a bad text leaves the former base in force.
    LptPort.SetBase(static_cast<uint16_t>(StrToInt(text)));
}

void WriteRelayByte(int value) {
    if (s_host != nullptr) {
        SetPortFromText(s_host->PortSelectorText());
    }
    // Without the library the table may hold the processor's port
    // instructions, which would fault in a process without port rights.
    if (!PortLibrary.IsLoaded()) {
        return;
    }
    // Only the low 8 bits go out: 0x1FF writes 0xFF.
    PortIoTable.PortWriteByte(LptPort.Data, static_cast<uint8_t>(value & 0xFF));
    if (s_host != nullptr) {
        s_host->SetStatusTimerEnabled(false);
    }
    // The box takes the data byte over on the rising edge of the strobe
    // (control bit 0); every write sets the whole control register.
    PortIoTable.PortWriteByte(LptPort.Control, 0x00);
    // The data byte stands on the port for this pause before the strobe rises.
    platform::sleepMs(kStrobePauseMs);
    PortIoTable.PortWriteByte(LptPort.Control, 0x01);
    platform::sleepMs(kStrobePauseMs);
    PortIoTable.PortWriteByte(LptPort.Control, 0x00);
    if (s_host != nullptr) {
        // The timer is switched on whatever its state was before the write.
        s_host->SetStatusTimerEnabled(true);
    }
}

void StageRelayByte(uint8_t value) {
    if (!PortLibrary.IsLoaded()) {
        return;
    }
    PortIoTable.PortWriteByte(LptPort.Data, value);
    PortIoTable.PortWriteByte(LptPort.Control, 0x00);
}

void StrobeRelayByte(bool setupDone) {
    if (!PortLibrary.IsLoaded()) {
        return;
    }
    if (!setupDone) {
        platform::sleepMs(kStrobePauseMs);
    }
    PortIoTable.PortWriteByte(LptPort.Control, 0x01);
    platform::sleepMs(kStrobePauseMs);
    PortIoTable.PortWriteByte(LptPort.Control, 0x00);
}

bool PortUsable() {
    if (!PortLibrary.IsLoaded() || PortLibrary.GetPortVal == nullptr) {
        return false;
    }
    // The table's routines drop the library's result; this one question
    // needs it.
    uint32_t cell = 0;
    // The value read is dropped; only the success of the one-byte read counts.
    return PortLibrary.GetPortVal(LptPort.Data, &cell, 1);
}

std::string PortDrives() {
    if (!PortLibrary.IsLoaded() || PortLibrary.WinIoDescribePort == nullptr) {
        return {};
    }
    // Zero-filled, so the result is empty if the library writes nothing.
    char text[256] = {};
    PortLibrary.WinIoDescribePort(LptPort.Data, text, sizeof text);
    return text;
}

std::string PortHeldBy() {
    if (!PortLibrary.IsLoaded() || PortLibrary.WinIoPortHolder == nullptr) {
        return {};
    }
    char text[256] = {};
    PortLibrary.WinIoPortHolder(LptPort.Data, text, sizeof text);
    return text;
}

std::string PortRefusal() {
    if (!PortLibrary.IsLoaded() || PortLibrary.WinIoPortRefusal == nullptr) {
        return {};
    }
    char text[512] = {};
    PortLibrary.WinIoPortRefusal(LptPort.Data, text, sizeof text);
    return text;
}

bool ServiceEndpoint(std::string* socketPath, std::string* deviceFile) {
    if (!PortLibrary.IsLoaded() || PortLibrary.WinIoServiceEndpoint == nullptr) {
        return false;
    }
    char text[1024] = {};
    const size_t length = PortLibrary.WinIoServiceEndpoint(LptPort.Data, text, sizeof text);
    const std::string both(text);
    const size_t tab = both.find('\t');
    // A length that fills the buffer counts as a cut-off answer. The text must be a non-empty
    // path, a tab and the device file; otherwise both outputs stay untouched.
    if (length >= sizeof text || tab == std::string::npos || tab == 0) {
        return false;
    }
    *socketPath = both.substr(0, tab);
    *deviceFile = both.substr(tab + 1);
    return true;
}

uint8_t ReadRelayByte() {
    if (!PortLibrary.IsLoaded()) {
        // A caller cannot tell this 0 from a data register that holds 0.
        return 0;
    }
    return PortIoTable.PortReadByte(LptPort.Data);
}

} // namespace port
