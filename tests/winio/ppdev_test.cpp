// The ppdev backend against a recording fake of its system calls: which
// ioctls it issues at initialise, per access and at shutdown, and what it
// says when a port cannot be had.
#include "backend.h"
#include "fakesys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const std::vector<std::string> kClaim0 = {
    "open /dev/parport0 O_RDWR|O_CLOEXEC", "flock /dev/parport0 LOCK_EX|LOCK_NB",
    "ioctl /dev/parport0 PPEXCL", "ioctl /dev/parport0 PPCLAIM"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Ppdev, ClaimsEachBaseByItsKernelPortAndWritesNothing) {
    FakeSys sys;
    sys.addParportDefaults();
    // Numbering does not follow the base: 0x278 is parport1 here.
    sys.addParport("parport0", "888\t1912\n");
    sys.addParport("parport1", "632\t-1\n");
    sys.addParport("parport2", "53264\t53248\n");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    EXPECT_THAT(sys.calls(),
                ElementsAre("open /dev/parport1 O_RDWR|O_CLOEXEC",
                            "flock /dev/parport1 LOCK_EX|LOCK_NB", "ioctl /dev/parport1 PPEXCL",
                            "ioctl /dev/parport1 PPCLAIM", "open /dev/parport0 O_RDWR|O_CLOEXEC",
                            "flock /dev/parport0 LOCK_EX|LOCK_NB", "ioctl /dev/parport0 PPEXCL",
                            "ioctl /dev/parport0 PPCLAIM"));
    EXPECT_THAT(notes, HasSubstr("0x3bc: no parallel port"));

    sys.clearCalls();
    backend->shutdown();
    EXPECT_THAT(sys.calls(), ElementsAre("ioctl /dev/parport1 PPRELEASE", "close /dev/parport1",
                                         "ioctl /dev/parport0 PPRELEASE", "close /dev/parport0"));
    EXPECT_EQ(sys.openCount(), 0u);

    sys.clearCalls();
    backend->shutdown();
    EXPECT_THAT(sys.calls(), IsEmpty());
}

TEST(Ppdev, DestructionReleasesTheClaim) {
    FakeSys sys;
    sys.addParport("parport0", "888 1912");
    {
        auto backend = makePpdevBackend(sys);
        std::string notes;
        ASSERT_TRUE(backend->init(&notes));
        sys.clearCalls();
    }
    EXPECT_THAT(sys.calls(), ElementsAre("ioctl /dev/parport0 PPRELEASE", "close /dev/parport0"));
}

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
    sys.setRegister("/dev/parport0", PPRDATA, c.value);
    sys.setRegister("/dev/parport0", PPRSTATUS, c.value);
    sys.setRegister("/dev/parport0", PPRCONTROL, c.value);
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    sys.clearCalls();

    if (c.isWrite) {
        EXPECT_EQ(backend->write(c.port, c.value), c.ok);
    } else {
        uint8_t got = 0xEE;
        EXPECT_EQ(backend->read(c.port, &got), c.ok);
        EXPECT_EQ(got, c.ok ? c.value : 0xEE);
    }
    EXPECT_EQ(sys.calls(), c.calls);
}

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
        AccessCase{"UnclaimedBaseWrite", true, 0x278, 0x01, false, {}},
        AccessCase{"UnclaimedBaseRead", false, 0x3BC, 0x01, false, {}},
        AccessCase{"NoLptPortWrite", true, 0x37B, 0x01, false, {}},
        AccessCase{"NoLptPortRead", false, 0x080, 0x01, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ppdev, FailedIoctlFailsTheAccess) {
    FakeSys sys;
    sys.addParport("parport0", "888");
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    sys.failNext("PPWDATA /dev/parport0", {EIO});
    sys.failNext("PPRDATA /dev/parport0", {EIO});
    EXPECT_FALSE(backend->write(0x378, 1));
    uint8_t got = 0xEE;
    EXPECT_FALSE(backend->read(0x378, &got));
    EXPECT_EQ(got, 0xEE);
}

struct ClaimCase {
    const char* name;
    std::map<std::string, std::deque<int>> failures;
    bool ok;
    const char* hint; // in the error text when !ok
    std::vector<std::string> calls;
};

void PrintTo(const ClaimCase& c, std::ostream* os) {
    *os << c.name;
}

class PpdevClaim : public testing::TestWithParam<ClaimCase> {};

TEST_P(PpdevClaim, FollowsTheClaimProtocol) {
    const ClaimCase& c = GetParam();
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    for (const auto& [key, errors] : c.failures)
        sys.failNext(key, errors);
    auto backend = makePpdevBackend(sys);
    std::string error;
    EXPECT_EQ(backend->init(&error), c.ok);
    EXPECT_EQ(sys.calls(), c.calls);
    if (c.ok) {
        EXPECT_EQ(sys.openCount(), 1u);
        EXPECT_TRUE(backend->write(0x378, 0x42));
    } else {
        EXPECT_THAT(error, HasSubstr("0x378"));
        EXPECT_THAT(error, HasSubstr(c.hint));
        EXPECT_EQ(sys.openCount(), 0u);
        EXPECT_FALSE(backend->write(0x378, 0x42));
    }
    backend->shutdown();
    EXPECT_EQ(sys.openCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PpdevClaim,
    testing::Values(
        ClaimCase{"Claimed", {}, true, "", kClaim0},
        ClaimCase{"NoDevice",
                  {{"open /dev/parport0", {ENOENT}}},
                  false,
                  "sudo modprobe parport_pc ppdev",
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC"}},
        ClaimCase{"NotInGroupLp",
                  {{"open /dev/parport0", {EACCES}}},
                  false,
                  "add yourself to group lp: sudo usermod -aG lp $USER, then log in again",
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC"}},
        ClaimCase{"LockHeld",
                  {{"flock /dev/parport0", {EWOULDBLOCK}}},
                  false,
                  "another program holds /dev/parport0",
                  {"open /dev/parport0 O_RDWR|O_CLOEXEC", "flock /dev/parport0 LOCK_EX|LOCK_NB",
                   "close /dev/parport0"}},
        // Exclusive use is refused while lp is registered: share the port.
        ClaimCase{"ExclusiveRefusedThenShared",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}},
                  true,
                  "",
                  concat(kClaim0,
                         {"close /dev/parport0", "open /dev/parport0 O_RDWR|O_CLOEXEC",
                          "flock /dev/parport0 LOCK_EX|LOCK_NB", "ioctl /dev/parport0 PPCLAIM"})},
        ClaimCase{"SharedClaimRefusedToo",
                  {{"PPCLAIM /dev/parport0", {ENXIO, ENXIO}}},
                  false,
                  "unload the lp printer driver: sudo rmmod lp",
                  concat(kClaim0, {"close /dev/parport0", "open /dev/parport0 O_RDWR|O_CLOEXEC",
                                   "flock /dev/parport0 LOCK_EX|LOCK_NB",
                                   "ioctl /dev/parport0 PPCLAIM", "close /dev/parport0"})},
        ClaimCase{"ReopenForSharingFails",
                  {{"PPCLAIM /dev/parport0", {ENXIO}}, {"open /dev/parport0", {0, EACCES}}},
                  false,
                  "group lp",
                  concat(kClaim0, {"close /dev/parport0", "open /dev/parport0 O_RDWR|O_CLOEXEC"})},
        ClaimCase{"Busy",
                  {{"PPCLAIM /dev/parport0", {EBUSY}}},
                  false,
                  "unload the lp printer driver: sudo rmmod lp",
                  concat(kClaim0, {"close /dev/parport0"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ppdev, PartialSuccessServesOnlyTheClaimedBase) {
    FakeSys sys;
    sys.addParport("parport0", "888\t1912\n");
    sys.addParport("parport1", "632\t1656\n");
    sys.failNext("open /dev/parport1", {EACCES});
    auto backend = makePpdevBackend(sys);
    std::string notes;
    ASSERT_TRUE(backend->init(&notes));
    EXPECT_THAT(notes, HasSubstr("0x278"));
    EXPECT_THAT(notes, HasSubstr("group lp"));
    EXPECT_TRUE(backend->write(0x378, 1));
    EXPECT_FALSE(backend->write(0x278, 1));
}

struct NoPortCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parports;
    const char* hint;
};

void PrintTo(const NoPortCase& c, std::ostream* os) {
    *os << c.name;
}

class PpdevNoPort : public testing::TestWithParam<NoPortCase> {};

TEST_P(PpdevNoPort, FailsWithoutTouchingAnyDevice) {
    FakeSys sys;
    sys.addParportDefaults();
    for (const auto& [name, baseAddr] : GetParam().parports)
        sys.addParport(name, baseAddr);
    auto backend = makePpdevBackend(sys);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr(GetParam().hint));
    EXPECT_THAT(sys.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PpdevNoPort,
    testing::Values(NoPortCase{"NoKernelPort", {}, "sudo modprobe parport_pc ppdev"},
                    // A PCI card's port sits elsewhere; the relay box needs an LPT base.
                    NoPortCase{
                        "OtherBase", {{"parport0", "53264\t53248\n"}}, "0x378: no parallel port"},
                    NoPortCase{"UnreadableBase", {{"parport0", "none\n"}}, "sudo modprobe"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace winio::test
