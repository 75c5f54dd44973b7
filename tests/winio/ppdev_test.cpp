// The ppdev backend against a recording fake of its system calls: which
// ioctls it issues at initialise, per access and at shutdown, and what it
// says when a port cannot be had. Nothing may ever sleep in the kernel.
#include "backend.h"
#include "fakesys.h"
#include "library.h"
#include "portmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::vector<std::string> kProbe0 = {"open /dev/parport0 O_RDWR|O_CLOEXEC",
                                          "close /dev/parport0"};
// The order matters. The lock comes first, so a port that another controller holds is given up
// before any ioctl, and PPEXCL comes before PPCLAIM because the exclusive flag counts only for a
// claim made after it.
const std::vector<std::string> kClaim0 = {
    "open /dev/parport0 O_RDWR|O_CLOEXEC", "flock /dev/parport0 LOCK_EX|LOCK_NB",
    "ioctl /dev/parport0 PPEXCL", "ioctl /dev/parport0 PPCLAIM"};
// The way back from an exclusive to a shared claim. The exclusive flag cannot be taken back on an
// open file, so the file is closed and opened again; closing drops the lock, which must then be
// taken anew.
const std::vector<std::string> kRelock0 = {"close /dev/parport0",
                                           "open /dev/parport0 O_RDWR|O_CLOEXEC",
                                           "flock /dev/parport0 LOCK_EX|LOCK_NB"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// init opens and closes each chosen port once, in the order of the bases: parport1 for 0x278,
// parport0 for 0x378 and the card parport2 for 0x3bc. The claim waits for the first write and
// touches parport0 alone.
TEST(Ppdev, InitClaimsNothingAndTheFirstUseClaimsOnlyItsBase) {
    FakeSys sys;
    sys.addParportDefaults();
    // Numbering does not follow the base: 0x278 is parport1 here.
    sys.addParport("parport0", "888\t1912\n");
    sys.addParport("parport1", "632\t-1\n");
    sys.addParport("parport2", "53264\t53248\n");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    // A busy 0x278 must not matter while the box is on 0x378. The card at
    // 0xd010 stands in for the base the kernel lacks.
    EXPECT_THAT(sys.calls(),
                ElementsAre("open /dev/parport1 O_RDWR|O_CLOEXEC", "close /dev/parport1",
                            "open /dev/parport0 O_RDWR|O_CLOEXEC", "close /dev/parport0",
                            "open /dev/parport2 O_RDWR|O_CLOEXEC", "close /dev/parport2"));
    EXPECT_EQ(sys.openCount(), 0u);

    sys.clearCalls();
    EXPECT_TRUE(backend->write(0x378, 0x42));
    EXPECT_EQ(sys.calls(), concat({kClaim0, {"ioctl /dev/parport0 PPWDATA 0x42"}}));

    sys.clearCalls();
    backend->shutdown();
    EXPECT_THAT(sys.calls(), ElementsAre("ioctl /dev/parport0 PPRELEASE", "close /dev/parport0"));
    EXPECT_EQ(sys.openCount(), 0u);
    sys.clearCalls();
    backend->shutdown();
    EXPECT_THAT(sys.calls(), IsEmpty());
}

// The claim is made by an access to the data register. A control write or read that comes before
// it is turned away without so much as an open.
TEST(Ppdev, ControlWriteBeforeTheDataByteClaimsNothing) {
    FakeSys sys;
    // The base address is the first number of this text. The tests give it alone, with a space or
    // with a tab after it, and each form works.
    sys.addParport("parport0", "888");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    sys.clearCalls();
    // A strobe without our data byte would latch whatever the port holds.
    EXPECT_FALSE(backend->write(0x37A, 0x01));
    uint8_t got = 0;
    EXPECT_FALSE(backend->read(0x37A, &got));
    EXPECT_THAT(sys.calls(), IsEmpty());
}

TEST(Ppdev, DestructionReleasesTheClaim) {
    FakeSys sys;
    sys.addParport("parport0", "888 1912");
    {
        auto backend = makePpdevBackend(sys);
        std::string notes;
        ASSERT_TRUE(backend->init(&notes));
        uint8_t got = 0;
        ASSERT_TRUE(backend->read(0x378, &got));
        // Cleared inside the block, so the calls compared below are those of the destructor alone.
        sys.clearCalls();
    }
    EXPECT_THAT(sys.calls(), ElementsAre("ioctl /dev/parport0 PPRELEASE", "close /dev/parport0"));
}

// One access on a port that is already claimed, with the exact calls it may cause. An empty list
// means the access is refused before it reaches the system.
struct AccessCase {
    const char* name;
    bool isWrite;
    uint16_t port;
    uint8_t value; // written, or what the fake's register holds for a read
    bool ok;
    std::vector<std::string> calls;
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

class PpdevAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(PpdevAccess, MapsRegistersToIoctls) {
    const AccessCase& c = GetParam();
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    // The three registers hold the same byte, so the value cannot tell which one was read; the
    // recorded ioctl does.
    sys.setRegister("/dev/parport0", PPRDATA, c.value);
    sys.setRegister("/dev/parport0", PPRSTATUS, c.value);
    sys.setRegister("/dev/parport0", PPRCONTROL, c.value);
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    uint8_t claimRead = 0;
    // Gets the claim out of the way, so the list below holds only the calls of the access under
    // test. It reads the data register, since a control access would not claim.
    ASSERT_TRUE(backend->read(0x378, &claimRead));
    sys.clearCalls();

    if (c.isWrite) {
        EXPECT_EQ(backend->write(c.port, c.value), c.ok);
    } else {
        // 0xEE marks a byte nobody wrote: a refused read must leave the caller's variable as it
        // was. No row that succeeds in reading uses 0xEE as its value.
        uint8_t got = 0xEE;
        EXPECT_EQ(backend->read(c.port, &got), c.ok);
        EXPECT_EQ(got, c.ok ? c.value : 0xEE);
    }
    EXPECT_EQ(sys.calls(), c.calls);
}

// The offset from the base picks the register: 0 is data, 1 status, 2 control. Status cannot be
// written, so a write to 0x379 is refused without a call. 0x37B is one past the last register of
// 0x378, and 0x278 and 0x3BC have no port here because the single one went to 0x378.
INSTANTIATE_TEST_SUITE_P(
    Registers, PpdevAccess,
    testing::Values(
        AccessCase{"WriteData", true, 0x378, 0xA5, true, {"ioctl /dev/parport0 PPWDATA 0xa5"}},
        AccessCase{
            "WriteControl", true, 0x37A, 0x01, true, {"ioctl /dev/parport0 PPWCONTROL 0x01"}},
        // Bits the kernel treats specially still go to the register as given.
        AccessCase{
            "WriteControlAsIs", true, 0x37A, 0xFF, true, {"ioctl /dev/parport0 PPWCONTROL 0xff"}},
        AccessCase{"WriteStatusRefused", true, 0x379, 0x00, false, {}},
        AccessCase{"ReadData", false, 0x378, 0x5A, true, {"ioctl /dev/parport0 PPRDATA"}},
        AccessCase{"ReadStatus", false, 0x379, 0x7F, true, {"ioctl /dev/parport0 PPRSTATUS"}},
        AccessCase{"ReadControl", false, 0x37A, 0x04, true, {"ioctl /dev/parport0 PPRCONTROL"}},
        AccessCase{"NoPortAtBaseWrite", true, 0x278, 0x01, false, {}},
        AccessCase{"NoPortAtBaseRead", false, 0x3BC, 0x01, false, {}},
        AccessCase{"NoLptPortWrite", true, 0x37B, 0x01, false, {}},
        AccessCase{"NoLptPortRead", false, 0x080, 0x01, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ppdev, FailedIoctlFailsTheAccess) {
    FakeSys sys;
    sys.addParport("parport0", "888");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    // Makes the claim first, so the errors queued next hit the data ioctls themselves.
    ASSERT_TRUE(backend->write(0x378, 0));
    sys.failNext("PPWDATA /dev/parport0", {EIO});
    sys.failNext("PPRDATA /dev/parport0", {EIO});
    EXPECT_FALSE(backend->write(0x378, 1));
    uint8_t got = 0xEE;
    EXPECT_FALSE(backend->read(0x378, &got));
    EXPECT_EQ(got, 0xEE);
}

struct ClaimCase {
    const char* name;
    // Keyed by call and device; the list gives one errno for each call in turn. {ENXIO, ENXIO} on
    // PPCLAIM fails the exclusive claim and then the shared one that follows it.
    std::map<std::string, std::deque<int>> failures;
    const char* active; // devices/active; nullptr: unreadable
    bool ok;
    std::vector<const char*> hints; // in the refusal when !ok
    std::vector<std::string> calls; // after init
};

void PrintTo(const ClaimCase& c, std::ostream* os) {
    *os << c.name;
}

class PpdevClaim : public testing::TestWithParam<ClaimCase> {};

// Checks both outcomes: a claim that keeps exactly one file open and has no refusal text, or a
// refusal that leaves nothing open and names what stands in the way. The exact call list shows
// that no shared claim is tried on a port somebody holds, since that ioctl would wait in the
// kernel.
TEST_P(PpdevClaim, NeverSleepsAndNamesTheHolder) {
    const ClaimCase& c = GetParam();
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    if (c.active)
        sys.setActive("parport0", c.active);
    // Another controller (or any program) that has the device open.
    sys.addProcess(4321, "vantrelo", "/dev/parport0");
    auto backend = makePpdevBackend(sys);
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    sys.clearCalls();
    // Queued only now because init opens the device as well and would use up the error meant for
    // the claim.
    for (const auto& [key, errors] : c.failures)
        sys.failNext(key, errors);

    EXPECT_EQ(backend->write(0x378, 0x42), c.ok);
    std::vector<std::string> calls = c.calls;
    if (c.ok)
        calls.push_back("ioctl /dev/parport0 PPWDATA 0x42");
    EXPECT_EQ(sys.calls(), calls);
    if (c.ok) {
        EXPECT_EQ(sys.openCount(), 1u);
        EXPECT_EQ(backend->refusal(0x378), "");
    } else {
        // Asked through the control register, answered for the base: 0x37A gives the text of
        // 0x378.
        const std::string why = backend->refusal(0x37A);
        EXPECT_THAT(why, HasSubstr("0x378: "));
        for (const char* hint : c.hints)
            EXPECT_THAT(why, HasSubstr(hint));
        EXPECT_EQ(sys.openCount(), 0u);
        // The strobe must fail as well, since no data byte reached the port before it.
        EXPECT_FALSE(backend->write(0x37A, 0x01));
    }
    backend->shutdown();
    EXPECT_EQ(sys.openCount(), 0u);
}

// ENXIO from the exclusive PPCLAIM does not say who is in the way, so the active device decides.
// With "none" the port is reopened and claimed shared; with lp0 or ppdev0, or when the file cannot
// be read, the device is closed and no shared claim is made. EIO ends the attempt even though the
// port looks free. A held lock ends it before PPEXCL. Where open itself fails, there is nothing to
// close.
INSTANTIATE_TEST_SUITE_P(
    Errors, PpdevClaim,
    testing::Values(
        ClaimCase{"Claimed", {}, "none", true, {}, kClaim0},
        ClaimCase{"NoDevice",
                  {{"open /dev/parport0", {ENOENT}}},
                  "none",
                  false,
                  {"sudo modprobe parport_pc ppdev"},
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC"}},
        // ENXIO on open: a device node with no driver or port behind it.
        ClaimCase{"NoPortBehindTheNode",
                  {{"open /dev/parport0", {ENXIO}}},
                  "none",
                  false,
                  {"no port behind it", "sudo modprobe parport_pc ppdev"},
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC"}},
        ClaimCase{"NotInGroupLp",
                  {{"open /dev/parport0", {EACCES}}},
                  "none",
                  false,
                  {"add yourself to group lp: sudo usermod -aG lp $USER, then log in again"},
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC"}},
        ClaimCase{"OurLockHeld",
                  {{"flock /dev/parport0", {EWOULDBLOCK}}},
                  "ppdev0",
                  false,
                  {"another controller holds /dev/parport0", "vantrelo (process 4321)"},
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC", "flock /dev/parport0 LOCK_EX|LOCK_NB",
                   "close /dev/parport0"}},
        // lp is registered but idle: share the port through a fresh file.
        ClaimCase{"ExclusiveRefusedPortFree",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}},
                  "none",
                  true,
                  {},
                  concat({kClaim0, kRelock0, {"ioctl /dev/parport0 PPCLAIM"}})},
        // A shared claim of a claimed port would sleep in the kernel.
        ClaimCase{"PrinterDriverPrinting",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}},
                  "lp0",
                  false,
                  {"printer driver (lp0)", "sudo rmmod lp"},
                  concat({kClaim0, {"close /dev/parport0"}})},
        ClaimCase{"AnotherProgramThroughPpdev",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}},
                  "ppdev0",
                  false,
                  {"another program through /dev/parport0 (ppdev0)", "vantrelo (process 4321)"},
                  concat({kClaim0, {"close /dev/parport0"}})},
        ClaimCase{"HolderUnknown",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}},
                  nullptr,
                  false,
                  {"cannot tell whether /dev/parport0 is free"},
                  concat({kClaim0, {"close /dev/parport0"}})},
        ClaimCase{
            "ExclusiveUseByAnother",
            {{"PPCLAIM /dev/parport0", {ENXIO, ENXIO}}},
            "none",
            false,
            {"exclusive use", "vantrelo (process 4321)"},
            concat({kClaim0, kRelock0, {"ioctl /dev/parport0 PPCLAIM", "close /dev/parport0"}})},
        ClaimCase{"OtherClaimError",
                  {{"PPCLAIM /dev/parport0", {EIO}}},
                  "none",
                  false,
                  {"cannot claim /dev/parport0: Input/output error"},
                  concat({kClaim0, {"close /dev/parport0"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused claim is remembered for about two seconds: at 1900 ms the old reason is returned
// without a system call, at 2100 ms the claim is tried again.
TEST(Ppdev, RefusedClaimIsRetriedAfterAPauseOnly) {
    FakeSys sys;
    sys.addParport("parport0", "888");
    sys.setActive("parport0", "lp0");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    // The write uses up the first ENXIO and stops, because lp0 is active. The second is left for
    // the retry: its exclusive claim fails while the active device is "none", so the port is
    // gained by the shared claim.
    sys.failNext("PPCLAIM /dev/parport0", {ENXIO, ENXIO});
    EXPECT_FALSE(backend->write(0x378, 1));
    sys.clearCalls();
    // The status poll every 90 ms must not hammer the kernel.
    sys.advanceMs(1900);
    uint8_t got = 0;
    EXPECT_FALSE(backend->read(0x378, &got));
    EXPECT_THAT(sys.calls(), IsEmpty());
    EXPECT_THAT(backend->refusal(0x378), HasSubstr("lp0"));

    // The printer is done: the next try after the pause gets the port.
    sys.setActive("parport0", "none");
    sys.advanceMs(200);
    EXPECT_TRUE(backend->read(0x378, &got));
    EXPECT_EQ(backend->refusal(0x378), "");
}

TEST(Ppdev, UnusableBaseSaysWhyAndTheOtherWorks) {
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    sys.addParport("parport1", "632\t1656\n");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    // Set after init, so the probe of parport1 succeeds and the fault appears only when 0x278 is
    // first used. The claim of 0x378 goes to another device and is not affected.
    sys.failNext("open /dev/parport1", {EACCES});
    EXPECT_TRUE(backend->write(0x378, 1));
    EXPECT_FALSE(backend->write(0x278, 1));
    EXPECT_THAT(backend->refusal(0x27A), HasSubstr("0x278: no permission to open /dev/parport1"));
    EXPECT_EQ(backend->refusal(0x378), "");
    // Both ports sit at bases of their own, so none is left over to stand in for 0x3bc.
    EXPECT_FALSE(backend->write(0x3BC, 1));
    EXPECT_THAT(backend->refusal(0x3BC),
                HasSubstr("0x3bc: no parallel port at this address (the kernel has parport0 at "
                          "0x378, parport1 at 0x278)"));
}

// A PCI or PCIe card's port sits at an address of its own; the base with
// no port of the kernel's stands in for it, and says so once.
TEST(Ppdev, ACardElsewhereStandsInForTheBaseAndIsToldOnce) {
    FakeSys sys;
    sys.addParport("parport0", "53264\t53248\n");
    std::vector<std::string> said;
    // The two callbacks hold references to sys and said, so both are declared before the library
    // and outlive it.
    Library library([&](const char*, std::string*) { return makePpdevBackend(sys); },
                    [&](const std::string& text) { said.push_back(text); });
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_THAT(said, ElementsAre("0x378 drives parport0 at 0xd010"));
    EXPECT_EQ(library.drives(0x378), "parport0 at 0xd010");
    EXPECT_EQ(library.drives(0x278), "");
    sys.clearCalls();
    EXPECT_TRUE(library.setPortVal(0x378, 0x42, 1));
    EXPECT_TRUE(library.setPortVal(0x37A, 0x01, 1));
    // The claim appears once: the control write uses the one the data write made.
    EXPECT_EQ(sys.calls(), concat({kClaim0,
                                   {"ioctl /dev/parport0 PPWDATA 0x42",
                                    "ioctl /dev/parport0 PPWCONTROL 0x01"}}));
    EXPECT_FALSE(library.setPortVal(0x278, 0x01, 1));
    EXPECT_THAT(said.back(), HasSubstr("0x278: no parallel port at this address (the kernel has "
                                       "parport0 at 0xd010)"));
}

TEST(Ppdev, AMappingIsObeyedAndAFaultyOneIsRefusedWhole) {
    FakeSys sys;
    sys.addParport("parport0", "888");
    sys.addParport("parport1", "53264");
    sys.addCharDevice("/dev/usb/lp0", 180, 0);
    {
        ScopedEnv map(kPortMapVariable, "0x378=/dev/parport1");
        std::vector<std::string> said;
        Library library([&](const char*, std::string*) { return makePpdevBackend(sys); },
                        [&](const std::string& text) { said.push_back(text); });
        // parport0 sits at 0x378, but the mapping gives that base to parport1, so parport0 moves
        // to 0x278, the next free base.
        ASSERT_TRUE(library.initialize(nullptr));
        // What the mapping asked for goes unsaid; the base it displaced is told.
        EXPECT_THAT(said, ElementsAre("0x278 drives parport0 at 0x378"));
        EXPECT_EQ(library.drives(0x378), "parport1 at 0xd010");
        sys.clearCalls();
        EXPECT_TRUE(library.setPortVal(0x378, 0x42, 1));
        EXPECT_EQ(sys.calls().back(), "ioctl /dev/parport1 PPWDATA 0x42");
    }
    // A USB printer, a device that does not exist and an address the kernel does not list. The
    // first entry of the mapping, 0x278=0x378, is good in each round; the write to 0x278 must fail
    // all the same, because one bad entry refuses the mapping as a whole.
    for (const char* target : {"/dev/usb/lp0", "/dev/parport4", "0xe800"}) {
        SCOPED_TRACE(target);
        ScopedEnv map(kPortMapVariable, std::string("0x278=0x378 0x378=") + target);
        sys.clearCalls();
        auto backend = makePpdevBackend(sys);
        std::string error;
        EXPECT_FALSE(backend->init(&error));
        // rfind with position 0 tests for a prefix: the message must open with the faulty entry
        // and its source.
        EXPECT_EQ(error.rfind(std::string("0x378=") + target + " (WINIO_PORT_MAP): ", 0), 0u)
            << error;
        // The mapping is judged before the probes, so no port is opened.
        EXPECT_THAT(sys.calls(), IsEmpty());
        EXPECT_FALSE(backend->write(0x278, 0x01));
    }
}

struct NoPortCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parports;
    std::map<std::string, std::deque<int>> failures;
    std::vector<const char*> hints;
};

void PrintTo(const NoPortCase& c, std::ostream* os) {
    *os << c.name;
}

class PpdevNoPort : public testing::TestWithParam<NoPortCase> {};

TEST_P(PpdevNoPort, FailsAtOnceClaimingNothing) {
    FakeSys sys;
    sys.addParportDefaults();
    for (const auto& [name, baseAddr] : GetParam().parports)
        sys.addParport(name, baseAddr);
    // Here the errors are queued before init, because it is init's own probe that must meet them.
    for (const auto& [key, errors] : GetParam().failures)
        sys.failNext(key, errors);
    auto backend = makePpdevBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    for (const char* hint : GetParam().hints)
        EXPECT_THAT(error, HasSubstr(hint));
    for (const std::string& call : sys.calls())
        EXPECT_THAT(call, Not(HasSubstr("ioctl")));
    EXPECT_EQ(sys.openCount(), 0u);
    EXPECT_FALSE(backend->write(0x378, 1));
}

// A base text that is no number counts as no port at all, so the advice is the same as with an
// empty list. The other two rows have a port whose probe fails, and the message tells a missing
// node from a lack of permission.
INSTANTIATE_TEST_SUITE_P(
    Cases, PpdevNoPort,
    testing::Values(NoPortCase{"NoKernelPort", {}, {}, {"sudo modprobe parport_pc ppdev"}},
                    NoPortCase{"UnreadableBase", {{"parport0", "none\n"}}, {}, {"sudo modprobe"}},
                    NoPortCase{"NoPpdevDriver",
                               {{"parport0", "888\n"}},
                               {{"open /dev/parport0", {ENOENT}}},
                               {"/dev/parport0 is missing", "modprobe parport_pc ppdev"}},
                    NoPortCase{"NotInGroupLp",
                               {{"parport0", "888\n"}},
                               {{"open /dev/parport0", {EACCES}}},
                               {"group lp"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace winio::test
