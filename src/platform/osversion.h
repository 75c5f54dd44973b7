// The operating system's version record and platform identifier.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kPlatformWin32s = 0;
inline constexpr uint32_t kPlatformWin32Windows = 1;
inline constexpr uint32_t kPlatformWin32NT = 2;
inline constexpr uint32_t kPlatformPosix = 0x100; // not one of the Windows families

// Same shape as the Windows record: five 32-bit fields and 128 characters,
// 148 bytes, with the size field set by the caller.
struct OsVersionInfo {
    uint32_t versionInfoSize;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    char csdVersion[128];
};
static_assert(sizeof(OsVersionInfo) == 148);

// Fills the record; fails (and leaves it alone) when its size field is wrong.
bool getVersionEx(OsVersionInfo* info);

// Tests choose the platform family that getVersionEx reports; -1 restores it.
void setPlatformIdForTest(int64_t platformId);

} // namespace platform
