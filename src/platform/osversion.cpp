/*
 * Fills the version record from the kernel's release string, with a platform identifier that tests
 * can override.
 */
#include "osversion.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace platform {

namespace {

std::atomic<int64_t> g_platformIdOverride{-1};

// Reads the next decimal number of a kernel release such as "6.1.0-18-amd64".
uint32_t nextNumber(const char*& p) {
    char* end = nullptr;
    // Without digits the result is 0 and p stays put, so "6.1-rc1" reads as 6, 1 and 0.
    const unsigned long value = std::strtoul(p, &end, 10);
    p = end;
    if (*p == '.') {
        ++p;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

bool getVersionEx(OsVersionInfo* info) {
    if (info == nullptr || info->versionInfoSize != sizeof(OsVersionInfo)) {
        return false;
    }
    utsname uts{};
    if (uname(&uts) != 0) {
        return false;
    }
    const char* p = uts.release;
    // The three calls share p and must keep this order.
    info->majorVersion = nextNumber(p);
    info->minorVersion = nextNumber(p);
    info->buildNumber = nextNumber(p);
    const int64_t forced = g_platformIdOverride.load();
    info->platformId = forced >= 0 ? static_cast<uint32_t>(forced) : kPlatformPosix;
    std::memset(info->csdVersion, 0, sizeof info->csdVersion);
    // Copying one byte less than the array holds leaves the last zero from memset as terminator,
    // even for a long release.
    std::strncpy(info->csdVersion, uts.release, sizeof info->csdVersion - 1);
    return true;
}

void setPlatformIdForTest(int64_t platformId) {
    g_platformIdOverride.store(platformId < 0 ? -1 : platformId);
}

} // namespace platform
