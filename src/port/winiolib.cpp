/*
 * Binds the port-access library at run time and points the process-wide PortIoTable at the
 * routines to use. Load resolves the entry points, initialises the library and then selects the
 * table, whose library routines reach GetPortVal and SetPortVal through s_tableLibrary. Unload
 * goes the other way: it shuts the library down, detaches the table, clears the entry points and
 * frees the library last.
 */
#include "winiolib.h"

#include "portio.h"

#include "platform/osversion.h"

#include <cstring>

namespace port {

namespace {

// The library whose GetPortVal/SetPortVal the table's library routines call.
const TWinIo* s_tableLibrary = nullptr;

// The slot is overwritten even when the name is missing, so it then holds null. Fn comes from the
// slot's declared type, and nothing checks that the symbol really has that signature.
template <typename Fn> bool lookUp(platform::LibraryHandle library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(platform::getProcAddress(library, name));
    return slot != nullptr;
}

uint32_t libraryRead(uint16_t port, uint8_t size) {
    // A read that the library does not fill must come back as 0.
    uint32_t cell = 0;
    if (s_tableLibrary != nullptr && s_tableLibrary->GetPortVal != nullptr) {
        s_tableLibrary->GetPortVal(port, &cell, size);
    }
    return cell;
}

// The size is in bytes: 1, 2 or 4. Without a bound library the write is dropped silently.
void libraryWrite(uint16_t port, uint32_t value, uint8_t size) {
    if (s_tableLibrary != nullptr && s_tableLibrary->SetPortVal != nullptr) {
        s_tableLibrary->SetPortVal(port, value, size);
    }
}

uint8_t libReadByte(uint16_t port) {
    // Keeps the low 8 bits of the 32-bit cell, so a cell of 0x1234 would give 0x34.
    return static_cast<uint8_t>(libraryRead(port, 1));
}
uint16_t libReadWord(uint16_t port) {
    return static_cast<uint16_t>(libraryRead(port, 2));
}
uint32_t libReadDword(uint16_t port) {
    return libraryRead(port, 4);
}
void libWriteByte(uint16_t port, uint8_t value) {
    libraryWrite(port, value, 1);
}
void libWriteWord(uint16_t port, uint16_t value) {
    libraryWrite(port, value, 2);
}
void libWriteDword(uint16_t port, uint32_t value) {
    libraryWrite(port, value, 4);
}

} // namespace

// The initialisers are positional and must follow the field order of PortIoRoutines.
const PortIoRoutines kLibraryRoutines = {libReadByte,  libReadWord,  libReadDword,
                                         libWriteByte, libWriteWord, libWriteDword};

TWinIo::TWinIo(const char* fileName) {
    Load(fileName);
}

TWinIo::~TWinIo() {
    Unload();
    if (s_tableLibrary == this) {
        s_tableLibrary = nullptr;
    }
}

bool TWinIo::Load(const char* fileName) {
    // An object that is already bound keeps its library and ignores the new file name; only the
    // table is selected again.
    if (m_library == nullptr) {
        m_library = platform::loadLibrary(fileName);
        if (m_library != nullptr) {
            // Every name is looked up, even after one was missing.
            bool complete = true;
            complete &= lookUp(m_library, "InitializeWinIo", InitializeWinIo);
            complete &= lookUp(m_library, "ShutdownWinIo", ShutdownWinIo);
            complete &= lookUp(m_library, "MapPhysToLin", MapPhysToLin);
            complete &= lookUp(m_library, "UnmapPhysicalMemory", UnmapPhysicalMemory);
            complete &= lookUp(m_library, "GetPhysLong", GetPhysLong);
            complete &= lookUp(m_library, "SetPhysLong", SetPhysLong);
            complete &= lookUp(m_library, "GetPortVal", GetPortVal);
            complete &= lookUp(m_library, "SetPortVal", SetPortVal);
            complete &= lookUp(m_library, "InstallWinIoDriver", InstallWinIoDriver);
            complete &= lookUp(m_library, "RemoveWinIoDriver", RemoveWinIoDriver);
            // Optional: an older library lacks them and still works.
            lookUp(m_library, "WinIoDescribePort", WinIoDescribePort);
            lookUp(m_library, "WinIoListPorts", WinIoListPorts);
            lookUp(m_library, "WinIoPortHolder", WinIoPortHolder);
            lookUp(m_library, "WinIoServiceEndpoint", WinIoServiceEndpoint);
            lookUp(m_library, "WinIoPortRefusal", WinIoPortRefusal);
            if (complete) {
                // Called only when all ten required names were found, so the pointer cannot be
                // null here.
                m_initialised = InitializeWinIo();
            }
            if (!complete || !m_initialised) {
                // After a failed initialisation m_initialised is false, so Unload skips
                // ShutdownWinIo and just clears the pointers and frees the library.
                Unload();
            }
        }
    }
    // Runs after a failed load too, which then leaves the direct routines in the table. That is
    // why callers check IsLoaded() before they use it.
    SelectPortIo();
    return IsLoaded();
}

void TWinIo::Unload() {
    if (m_library == nullptr) {
        return;
    }
    // Shutdown is paired with a successful InitializeWinIo and has to run while the library is
    // still mapped.
    if (m_initialised) {
        ShutdownWinIo();
        m_initialised = false;
    }
    // Nothing may call into the freed library: not the entry points, and not
    // the port table that routes through them.
    if (s_tableLibrary == this) {
        s_tableLibrary = nullptr;
        PortIoTable = kNoRoutines;
    }
    InitializeWinIo = nullptr;
    ShutdownWinIo = nullptr;
    MapPhysToLin = nullptr;
    UnmapPhysicalMemory = nullptr;
    GetPhysLong = nullptr;
    SetPhysLong = nullptr;
    GetPortVal = nullptr;
    SetPortVal = nullptr;
    WinIoDescribePort = nullptr;
    WinIoListPorts = nullptr;
    WinIoPortHolder = nullptr;
    WinIoServiceEndpoint = nullptr;
    WinIoPortRefusal = nullptr;
    InstallWinIoDriver = nullptr;
    RemoveWinIoDriver = nullptr;
    platform::freeLibrary(m_library);
    m_library = nullptr;
}

void TWinIo::SelectPortIo() {
    platform::OsVersionInfo info;
    std::memset(&info, 0, sizeof info);
    // Set after the memset, which would clear it again.
    info.versionInfoSize = sizeof info;
    platform::getVersionEx(&info); // a failed call leaves platform 0: not NT

    // On NT the direct routines win even when the library is loaded, and s_tableLibrary is left as
    // it was.
    if (info.platformId == platform::kPlatformWin32NT) {
        PortIoTable = kDirectRoutines;
    } else if (IsLoaded()) {
        // Set before the table, so the library routines have their object once they can be called.
        s_tableLibrary = this;
        PortIoTable = kLibraryRoutines;
    } else {
        PortIoTable = kDirectRoutines;
    }
}

} // namespace port
