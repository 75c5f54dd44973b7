// Binding of the port-access library, loaded by file name at run time.
#pragma once

#include "winio/winio.h"

#include "platform/dynlib.h"

namespace port {

class TWinIo {
public:
    // Loads the library; the result is looked at through IsLoaded().
    explicit TWinIo(const char* fileName);
    // Not loaded yet; Load() binds the library later.
    TWinIo() = default;
    ~TWinIo();
    TWinIo(const TWinIo&) = delete;
    TWinIo& operator=(const TWinIo&) = delete;

    bool Load(const char* fileName);
    void Unload();
    bool IsLoaded() const { return m_library != nullptr; }

    // The entry points, in the library's fixed order.
    InitializeWinIoFn InitializeWinIo = nullptr;
    ShutdownWinIoFn ShutdownWinIo = nullptr;
    MapPhysToLinFn MapPhysToLin = nullptr;
    UnmapPhysicalMemoryFn UnmapPhysicalMemory = nullptr;
    GetPhysLongFn GetPhysLong = nullptr;
    SetPhysLongFn SetPhysLong = nullptr;
    GetPortValFn GetPortVal = nullptr;
    SetPortValFn SetPortVal = nullptr;
    InstallWinIoDriverFn InstallWinIoDriver = nullptr;
    RemoveWinIoDriverFn RemoveWinIoDriver = nullptr;
    // Optional extensions; null when the library lacks them.
    WinIoDescribePortFn WinIoDescribePort = nullptr;
    WinIoListPortsFn WinIoListPorts = nullptr;
    WinIoPortHolderFn WinIoPortHolder = nullptr;
    WinIoServiceEndpointFn WinIoServiceEndpoint = nullptr;
    WinIoPortRefusalFn WinIoPortRefusal = nullptr;

private:
    void SelectPortIo();

    bool m_initialised = false;
    platform::LibraryHandle m_library = nullptr;
};

// The library file name; the executable's own folder is searched first.
inline constexpr const char* kWinIoLibraryName = "libwinio.so";

} // namespace port
