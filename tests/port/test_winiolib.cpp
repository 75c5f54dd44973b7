// The library binding against stand-in libraries built from fakewinio.c.
#include "port/portio.h"
#include "port/winiolib.h"

#include "platform/osversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakewinio.h"

// Exported by this program; the stand-in libraries count into it.
extern "C" {
// C linkage and default visibility let the dynamic linker bind the library's reference to this one
// record, so both sides see the same counts.
__attribute__((visibility("default"))) FakeWinIoCounters fake_winio_counters{};
}

namespace {

// A variant without a built file, such as "nonexistent", gives the path for the missing-library
// cases.
std::string fakeLibrary(const char* variant) {
    return std::string(FAKE_LIBRARY_DIR) + "/libfakewinio_" + variant + ".so";
}

class WinIoBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is global and outlives each test, so it has to be zeroed before the test body
        // loads a library.
        std::memset(&fake_winio_counters, 0, sizeof fake_winio_counters);
        // On this platform a loaded library supplies the port routines, which the tests of those
        // routines depend on.
        platform::setPlatformIdForTest(platform::kPlatformPosix);
    }
    // Keeps a platform chosen here or in a test body from outlasting the test.
    void TearDown() override { platform::setPlatformIdForTest(-1); }
    FakeWinIoCounters& counters() { return fake_winio_counters; }
};

TEST_F(WinIoBinding, CompleteLibraryIsInitialisedOnceAndShutDownOnceBeforeItIsFreed) {
    {
        port::TWinIo lib(fakeLibrary("all").c_str());
        EXPECT_TRUE(lib.IsLoaded());
        EXPECT_EQ(counters().initialize, 1);
        EXPECT_NE(lib.RemoveWinIoDriver, nullptr);
        EXPECT_NE(lib.MapPhysToLin, nullptr);

        lib.Unload();
        EXPECT_FALSE(lib.IsLoaded());
        EXPECT_EQ(counters().shutdown, 1);
        // This is counted by the library's own destructor function, so 1 means that it has really
        // left memory.
        EXPECT_EQ(counters().unloaded, 1);

        lib.Unload(); // a second unload does nothing
        EXPECT_EQ(counters().shutdown, 1);
        EXPECT_EQ(counters().unloaded, 1);
    }
    EXPECT_EQ(counters().shutdown, 1); // the destructor's unload does nothing more
}

TEST_F(WinIoBinding, DestructorShutsDownThenFrees) {
    {
        port::TWinIo lib(fakeLibrary("all").c_str());
        ASSERT_TRUE(lib.IsLoaded());
    }
    EXPECT_EQ(counters().shutdown, 1);
    EXPECT_EQ(counters().unloaded, 1);
}

// A single missing export is enough to refuse the library, and the refusal comes before
// InitializeWinIo is called.
TEST_F(WinIoBinding, IncompleteLookupIsNeverInitialisedAndIsFreed) {
    port::TWinIo lib(fakeLibrary("noremove").c_str());
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_EQ(counters().initialize, 0);
    EXPECT_EQ(counters().shutdown, 0);
    EXPECT_EQ(counters().unloaded, 1);
    // Even a failed load sets the port table: the direct routines are in force afterwards.
    EXPECT_EQ(port::PortIoTable, port::kDirectRoutines);
}

TEST_F(WinIoBinding, FailedInitialisationIsNeverShutDownAndIsFreed) {
    port::TWinIo lib(fakeLibrary("initfails").c_str());
    EXPECT_FALSE(lib.IsLoaded());
    // The call was made and returned false. Shutdown pairs with a successful initialisation, so it
    // must not follow, but the library still has to be freed.
    EXPECT_EQ(counters().initialize, 1);
    EXPECT_EQ(counters().shutdown, 0);
    EXPECT_EQ(counters().unloaded, 1);
}

TEST_F(WinIoBinding, MissingLibraryLeavesItUnloaded) {
    port::TWinIo lib(fakeLibrary("nonexistent").c_str());
    EXPECT_FALSE(lib.IsLoaded());
    // A failed constructor leaves the object usable: Load can be tried again and reports the
    // failure by its result.
    EXPECT_FALSE(lib.Load(fakeLibrary("nonexistent").c_str()));
}

TEST_F(WinIoBinding, LoadOnLoadedLibraryKeepsIt) {
    port::TWinIo lib(fakeLibrary("all").c_str());
    // Asking again succeeds at once; a count of 1 below shows that the library was not initialised
    // a second time.
    EXPECT_TRUE(lib.Load(fakeLibrary("all").c_str()));
    EXPECT_EQ(counters().initialize, 1);
}

struct TableCase {
    const char* name;
    uint32_t platform;
    const char* library;
    bool loaded;
    // True if the table must hold the library's routines, false for the direct ones.
    bool libraryRoutines;
};

class TableSelection : public WinIoBinding, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableSelection, ChoosesRoutinesByPlatformAndLoad) {
    const TableCase& c = GetParam();
    // Has to come before the library object, whose constructor chooses the table for the platform
    // in force.
    platform::setPlatformIdForTest(c.platform);
    port::TWinIo lib(fakeLibrary(c.library).c_str());
    EXPECT_EQ(lib.IsLoaded(), c.loaded);
    EXPECT_EQ(port::PortIoTable,
              c.libraryRoutines ? port::kLibraryRoutines : port::kDirectRoutines);
    // Choosing a table must not itself read or write a port.
    EXPECT_EQ(counters().getPortVal, 0);
    EXPECT_EQ(counters().setPortVal, 0);
}

// On NT the direct routines are used even with the library loaded. On the other platforms a loaded
// library is used, and without one the direct routines step in.
INSTANTIATE_TEST_SUITE_P(
    Platforms, TableSelection,
    ::testing::Values(
        TableCase{"NtLoaded", platform::kPlatformWin32NT, "all", true, false},
        TableCase{"NtAbsent", platform::kPlatformWin32NT, "nonexistent", false, false},
        TableCase{"OtherLoaded", platform::kPlatformPosix, "all", true, true},
        TableCase{"OtherAbsent", platform::kPlatformPosix, "nonexistent", false, false},
        TableCase{"Win9xLoaded", platform::kPlatformWin32Windows, "all", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinIoBinding, LibraryRoutinesPassTheSizeAndReturnTheLowBits) {
    port::TWinIo lib(fakeLibrary("all").c_str());
    ASSERT_EQ(port::PortIoTable, port::kLibraryRoutines);

    EXPECT_EQ(port::PortIoTable.PortReadByte(0x378), 0xDDu);
    EXPECT_EQ(counters().lastSize, 1);
    EXPECT_EQ(counters().lastPort, 0x378);
    EXPECT_EQ(port::PortIoTable.PortReadWord(0x379), 0xCCDDu);
    EXPECT_EQ(counters().lastSize, 2);
    EXPECT_EQ(port::PortIoTable.PortReadDword(0x37A), 0xAABBCCDDu);
    EXPECT_EQ(counters().lastSize, 4);

    port::PortIoTable.PortWriteByte(0x3BC, 0xC0);
    EXPECT_EQ(counters().lastValue, 0xC0u);
    EXPECT_EQ(counters().lastSize, 1);
    port::PortIoTable.PortWriteWord(0x3BD, 0xBEEF);
    EXPECT_EQ(counters().lastValue, 0xBEEFu);
    EXPECT_EQ(counters().lastSize, 2);
    port::PortIoTable.PortWriteDword(0x3BE, 0xDEADBEEF);
    EXPECT_EQ(counters().lastValue, 0xDEADBEEFu);
    EXPECT_EQ(counters().lastSize, 4);
    EXPECT_EQ(counters().lastPort, 0x3BE);
    // Three reads and three writes in all: a wide access is passed on as one call and not split
    // into bytes.
    EXPECT_EQ(counters().getPortVal, 3);
    EXPECT_EQ(counters().setPortVal, 3);
}

TEST_F(WinIoBinding, AfterUnloadThePortTableDoesNothing) {
    port::TWinIo lib(fakeLibrary("all").c_str());
    ASSERT_EQ(port::PortIoTable, port::kLibraryRoutines);
    lib.Unload();
    EXPECT_EQ(port::PortIoTable, port::kNoRoutines);
    // The looked-up pointers are cleared as well, since they would point into memory that is no
    // longer mapped.
    EXPECT_EQ(lib.GetPortVal, nullptr);
    EXPECT_EQ(lib.SetPortVal, nullptr);
    // The library is gone from memory: these would crash if they reached it.
    port::PortIoTable.PortWriteByte(0x378, 0x55);
    // A read now gives 0, where the loaded library would have given 0xDD.
    EXPECT_EQ(port::PortIoTable.PortReadByte(0x378), 0u);
    EXPECT_EQ(port::PortIoTable.PortReadDword(0x378), 0u);
    EXPECT_EQ(counters().getPortVal, 0);
    EXPECT_EQ(counters().setPortVal, 0);
}

} // namespace
