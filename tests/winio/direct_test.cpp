// The direct backend's refusals and its two ways to the ports, against the
// recording fake: this machine has no raw port rights to try for real.
#include "backend.h"
#include "fakesys.h"
#include "portmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The tests script a FakeSys with parport folders, an ioports text and queued errno values, build
// a backend over it and run init, then compare messages, return values and the recorded calls. The
// setup comes before init because init decides which bases are refused. The expected sequences
// show the order the backend keeps: take the lock file, try /dev/port, ask for ioperm or iopl per
// base if that fails, and on shutdown give the ports back before the lock. A refused base leaves
// no port access in the list.
const char* const kLock[2] = {
    "open /run/vantrelo-direct.lock O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC 384",
    "flock /run/vantrelo-direct.lock LOCK_EX|LOCK_NB"};
// There is no separate unlock call: closing the descriptor drops the flock. It therefore comes
// last, after the ports are given back.
const char* const kUnlock = "close /run/vantrelo-direct.lock";

TEST(Direct, RefusesOtherProcessors) {
    FakeSys sys;
    sys.setX86(false);
    auto backend = makeDirectBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("x86"));
    EXPECT_THAT(sys.calls(), IsEmpty());
}

TEST(Direct, RefusesEveryBaseAKernelDriverOwns) {
    FakeSys sys;
    // This adds a "default" folder that has no base-addr, so the scan of the parport folders must
    // get past an entry that is not a port.
    sys.addParportDefaults();
    // The text is decimal: 888 is 0x378 and 1912 is 0x778, a second address on the same line. The
    // three bases are each found differently: 0x378 here and in ioports, 0x3bc (956) only in
    // base-addr, 0x278 only in ioports.
    sys.addParport("parport0", "888\t1912\n");
    sys.addParport("parport1", "956\n");
    // What root sees in /proc/ioports.
    sys.setIoports("0000-0cf7 : PCI Bus 0000:00\n"
                   "  0278-027a : parport1\n"
                   "  0378-037a : parport0\n");
    auto backend = makeDirectBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    for (const char* base : {"0x278", "0x378", "0x3bc"})
        EXPECT_THAT(error, HasSubstr(std::string(base) + ": refused"));
    EXPECT_THAT(error, HasSubstr("WINIO_BACKEND=ppdev"));
    // Nothing is even opened for a refused base.
    EXPECT_THAT(sys.calls(), IsEmpty());
}

TEST(Direct, ClaimsOnlyFreeBasesThroughDevPort) {
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    sys.setPortValue(0x5A);
    auto backend = makeDirectBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    EXPECT_THAT(notes, HasSubstr("0x378: refused, the kernel driver parport0 owns this port"));

    uint8_t got = 0;
    // 0x27A is base 0x278 plus 2, so a base that was claimed serves its higher registers too.
    EXPECT_TRUE(backend->write(0x27A, 0x01));
    EXPECT_TRUE(backend->read(0x3BC, &got));
    EXPECT_EQ(got, 0x5A);
    // Neither failing write may show up in the call list below. 0x378 belongs to parport0, and
    // 0x37B is that base plus 3, one past its three registers.
    EXPECT_FALSE(backend->write(0x378, 0x01));
    EXPECT_FALSE(backend->write(0x37B, 0x01));
    backend->shutdown();
    // /dev/port takes the port number as file offset.
    EXPECT_THAT(sys.calls(), ElementsAre(kLock[0], kLock[1], "open /dev/port O_RDWR|O_CLOEXEC",
                                         "pwrite /dev/port 1 at 0x27a 0x01",
                                         "pread /dev/port 1 at 0x3bc", "close /dev/port", kUnlock));
    // Both descriptors, /dev/port and the lock file, must be closed by now.
    EXPECT_EQ(sys.openCount(), 0u);
}

// A card above 0x3ff: its address comes from the mapping, and without
// /dev/port it needs iopl, since ioperm's bitmap ends at 0x3ff.
TEST(Direct, AMappedCardAddressIsDrivenInPlaceOfItsBase) {
    FakeSys sys;
    ScopedEnv map(kPortMapVariable, "0x378=0xd010");
    // With /dev/port missing the backend has to ask for port rights, which is where ioperm and
    // iopl part ways.
    sys.failNext("open /dev/port", {ENOENT});
    auto backend = makeDirectBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes)) << notes;
    EXPECT_EQ(backend->drives(0x378), "0xd010");
    EXPECT_TRUE(backend->drivesByMapping(0x378));
    EXPECT_TRUE(backend->write(0x378, 0x42));
    // The offset in the base carries over to the mapped address: 0x37A - 0x378 = 2, so the byte
    // goes to 0xd010 + 2 = 0xd012. The unmapped 0x278 keeps its own address.
    EXPECT_TRUE(backend->write(0x37A, 0x01));
    EXPECT_TRUE(backend->write(0x278, 0x07));
    backend->shutdown();
    // The bases are taken in ascending order, with iopl standing in for ioperm at the mapped one.
    // Shutdown turns the two ioperm ranges off first, then drops iopl to 0, then frees the lock.
    EXPECT_THAT(sys.calls(),
                ElementsAre(kLock[0], kLock[1], "open /dev/port O_RDWR|O_CLOEXEC",
                            "ioperm 0x278 3 on", "iopl 3", "ioperm 0x3bc 3 on", "outb 0xd010 0x42",
                            "outb 0xd012 0x01", "outb 0x278 0x07", "ioperm 0x278 3 off",
                            "ioperm 0x3bc 3 off", "iopl 0", kUnlock));
}

TEST(Direct, AMappedAddressTheKernelOwnsOrADeviceIsRefused) {
    {
        FakeSys sys;
        // 53264 is 0xd010, so ownership has to be checked against the mapped address and not
        // against 0x378.
        sys.addParport("parport0", "53264");
        ScopedEnv map(kPortMapVariable, "0x378=0xd010");
        auto backend = makeDirectBackend(sys);
        std::string notes;
        // One refused base does not fail init while 0x278 and 0x3bc are still free.
        ASSERT_TRUE(backend->init(&notes));
        EXPECT_THAT(notes, HasSubstr("0x378: refused, the kernel driver parport0 owns 0xd010"));
        EXPECT_FALSE(backend->write(0x378, 0x01));
    }
    {
        FakeSys sys;
        ScopedEnv map(kPortMapVariable, "0x378=/dev/parport0");
        auto backend = makeDirectBackend(sys);
        std::string error;
        // A device in the mapping fails init as a whole, although the other bases are free, and it
        // does so before the lock file is opened.
        EXPECT_FALSE(backend->init(&error));
        EXPECT_EQ(error, "0x378=/dev/parport0 (WINIO_PORT_MAP): raw port access takes a port "
                         "address, not a device");
        EXPECT_THAT(sys.calls(), IsEmpty());
    }
}

TEST(Direct, UnprivilegedIoportsViewIsNoOwner) {
    FakeSys sys;
    // Without CAP_SYS_ADMIN every range reads 0000-0000.
    sys.setIoports("  0000-0000 : parport0\n  0000-0000 : keyboard\n");
    auto backend = makeDirectBackend(sys);
    std::string notes;
    EXPECT_TRUE(backend->init(&notes));
    EXPECT_THAT(notes, Not(HasSubstr("refused")));
}

TEST(Direct, FallsBackToIoperm) {
    FakeSys sys;
    sys.addParport("parport0", "888");
    sys.failNext("open /dev/port", {ENOENT});
    sys.setPortValue(0x7F);
    auto backend = makeDirectBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    uint8_t got = 0;
    EXPECT_TRUE(backend->write(0x278, 0xC0));
    EXPECT_TRUE(backend->read(0x3BD, &got));
    EXPECT_EQ(got, 0x7F);
    // 0x379 lies in the refused base, so the read fails without an inb, and no ioperm was asked
    // for 0x378 either.
    EXPECT_FALSE(backend->read(0x379, &got));
    backend->shutdown();
    EXPECT_THAT(sys.calls(),
                ElementsAre(kLock[0], kLock[1], "open /dev/port O_RDWR|O_CLOEXEC",
                            "ioperm 0x278 3 on", "ioperm 0x3bc 3 on", "outb 0x278 0xc0",
                            "inb 0x3bd", "ioperm 0x278 3 off", "ioperm 0x3bc 3 off", kUnlock));
}

TEST(Direct, WithoutRawRightsSaysWhatIsNeeded) {
    FakeSys sys;
    sys.failNext("open /dev/port", {EPERM});
    for (const char* base : {"0x278", "0x378", "0x3bc"})
        sys.failNext(std::string("ioperm ") + base, {EPERM});
    auto backend = makeDirectBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("CAP_SYS_RAWIO"));
    EXPECT_THAT(error, HasSubstr("/dev/port: Operation not permitted"));
    EXPECT_FALSE(backend->write(0x378, 0));
    // All three bases are tried even though the first is denied. The test does not call shutdown,
    // so the closing of the lock at the end is done by the failed init itself.
    EXPECT_THAT(sys.calls(), ElementsAre(kLock[0], kLock[1], "open /dev/port O_RDWR|O_CLOEXEC",
                                         "ioperm 0x278 3 on", "ioperm 0x378 3 on",
                                         "ioperm 0x3bc 3 on", kUnlock));
}

TEST(Direct, PartialIopermServesTheGrantedBase) {
    FakeSys sys;
    sys.failNext("open /dev/port", {EACCES});
    sys.failNext("ioperm 0x278", {EPERM});
    sys.failNext("ioperm 0x3bc", {EPERM});
    auto backend = makeDirectBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    EXPECT_TRUE(backend->write(0x378, 1));
    EXPECT_FALSE(backend->write(0x278, 1));
    // Clearing here leaves only the shutdown calls to compare: rights are turned off for the one
    // base that got them.
    sys.clearCalls();
    backend->shutdown();
    EXPECT_THAT(sys.calls(), ElementsAre("ioperm 0x378 3 off", kUnlock));
    // The reason for a refusal can still be asked for after shutdown.
    EXPECT_THAT(backend->refusal(0x278), HasSubstr("CAP_SYS_RAWIO"));
}

TEST(Direct, SecondInstanceIsRefusedAndTheFirstKeepsItsPorts) {
    FakeSys sys;
    auto first = makeDirectBackend(sys);
    std::string error;
    ASSERT_TRUE(first->init(&error)) << error;
    // Two instances would interleave their strobes on the wire.
    sys.failNext("flock /run/vantrelo-direct.lock", {EWOULDBLOCK});
    auto second = makeDirectBackend(sys);
    sys.clearCalls();
    EXPECT_FALSE(second->init(&error));
    EXPECT_THAT(error, HasSubstr("another controller already drives the ports directly"));
    // The loser closes its own lock descriptor and goes no further, so the first instance's ports
    // stay untouched.
    EXPECT_THAT(sys.calls(), ElementsAre(kLock[0], kLock[1], kUnlock));
    EXPECT_FALSE(second->write(0x378, 1));
    EXPECT_TRUE(first->write(0x378, 1));
}

TEST(Direct, LockFileThatCannotBeOpenedSaysWhy) {
    FakeSys sys;
    sys.failNext("open /run/vantrelo-direct.lock", {EACCES});
    auto backend = makeDirectBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("/run/vantrelo-direct.lock: Permission denied"));
    EXPECT_THAT(error, HasSubstr("CAP_SYS_RAWIO"));
}

} // namespace
} // namespace winio::test
