/*
 * Checks that getVersionEx() fills a record whose size field is right, and refuses a wrong size or
 * a null pointer. The platform id can be overridden through setPlatformIdForTest(), which stays in
 * force between calls until the last test resets it with -1.
 */
#include "platform/osversion.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/utsname.h>

namespace {

using namespace platform;

// Fills the record with 0xAB first, so that a field the call did not write, or wrote when it
// should not, stands out.
OsVersionInfo sized(uint32_t size) {
    OsVersionInfo info;
    std::memset(&info, 0xAB, sizeof info);
    info.versionInfoSize = size;
    return info;
}

TEST(OsVersion, FillsTheRecordFromTheKernelRelease) {
    OsVersionInfo info = sized(148);
    ASSERT_TRUE(getVersionEx(&info));
    EXPECT_EQ(info.versionInfoSize, 148u);
    EXPECT_EQ(info.platformId, kPlatformPosix);
    EXPECT_NE(info.platformId, kPlatformWin32NT);

    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    const std::string release = uts.release;
    const std::string expected =
        std::to_string(info.majorVersion) + "." + std::to_string(info.minorVersion) + ".";
    // Searching backwards from position 0 can match only at the very start: a release of 5.15.0
    // has to begin with "5.15.".
    EXPECT_EQ(release.rfind(expected, 0), 0u) << release;
    EXPECT_GE(info.majorVersion, 2u);
    EXPECT_EQ(info.csdVersion[sizeof info.csdVersion - 1], '\0');
}

TEST(OsVersion, WrongSizeFailsAndLeavesTheRecordAlone) {
    // Includes the sizes just below and just above the accepted 148.
    for (uint32_t size : {0u, 147u, 149u, 156u}) {
        OsVersionInfo info = sized(size);
        const OsVersionInfo before = info;
        EXPECT_FALSE(getVersionEx(&info)) << size;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << size;
    }
    EXPECT_FALSE(getVersionEx(nullptr));
}

TEST(OsVersion, TestsChooseThePlatformId) {
    for (uint32_t id : {kPlatformWin32NT, kPlatformWin32Windows, kPlatformWin32s}) {
        setPlatformIdForTest(id);
        OsVersionInfo info = sized(148);
        ASSERT_TRUE(getVersionEx(&info));
        EXPECT_EQ(info.platformId, id);
    }
    setPlatformIdForTest(-1);
    OsVersionInfo info = sized(148);
    ASSERT_TRUE(getVersionEx(&info));
    EXPECT_EQ(info.platformId, kPlatformPosix);
}

} // namespace
