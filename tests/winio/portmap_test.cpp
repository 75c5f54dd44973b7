// Which port each base drives: the kernel's ports and the mapping in, the
// choice for 0x278, 0x378 and 0x3bc out.
#include "fakesys.h"
#include "portmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace winio::test {
namespace {

using testing::HasSubstr;

// One table row. A row that expects a refusal sets error and leaves drives as {}, which makes its
// three pointers null, so the test has to return before it looks at them.
struct ChoiceCase {
    const char* name;
    std::vector<std::pair<std::string, unsigned>> kernel; // name, base address
    std::string map;                                      // WINIO_PORT_MAP
    // What 0x278, 0x378, 0x3bc drive ("-": nothing), or the error's text.
    std::array<const char*, 3> drives;
    // Matched as a part of the message, so a row may quote only the words it cares about. It comes
    // last and has a default, so rows that expect success leave it out.
    const char* error = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails,
// instead of the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class PortChoice : public testing::TestWithParam<ChoiceCase> {};

// Feeds the row's ports and mapping through parsePortMap, kernelParports and choosePorts, with
// FakeSys in place of the machine, and compares the port name found for each base.
TEST_P(PortChoice, EachBaseDrivesItsPort) {
    const ChoiceCase& c = GetParam();
    FakeSys sys;
    sys.addParportDefaults();
    // The base goes in as decimal text: 0x378 becomes "888", followed by a tab and -1.
    for (const auto& [name, base] : c.kernel)
        sys.addParport(name, std::to_string(base) + "\t-1\n");
    // Nodes that are no port of the kernel's.
    sys.addCharDevice("/dev/usb/lp0", 180, 0);
    sys.addCharDevice("/dev/lp0", 6, 0);
    sys.addCharDevice("/dev/ttyS0", 4, 64);
    // Major 99 belongs to ppdev and the minor is the port number. parport7 is thus a node for a
    // port that no row lists, while lptcard, with minor 1, is parport1 under another name.
    sys.addCharDevice("/dev/parport7", 99, 7);
    sys.addCharDevice("/dev/lptcard", 99, 1);

    std::vector<PortMapEntry> map;
    std::string error;
    // Each mapping in the table must parse; the faults tested here show only when the entries meet
    // the machine's ports and devices.
    ASSERT_TRUE(parsePortMap(c.map, kPortMapVariable, false, &map, &error)) << error;
    PortChoices choices;
    const bool ok = choosePorts(sys, kernelParports(sys.procRoot), map, &choices, &error);
    if (c.error != nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_THAT(error, HasSubstr(c.error));
        return;
    }
    ASSERT_TRUE(ok) << error;
    std::array<std::string, 3> got;
    // Index 0 is 0x278, 1 is 0x378 and 2 is 0x3bc, the same order as in drives.
    for (int i = 0; i < kLptBaseCount; ++i)
        got[i] = choices[i].found ? choices[i].port.name : "-";
    EXPECT_EQ(got, (std::array<std::string, 3>{c.drives[0], c.drives[1], c.drives[2]}));
}

constexpr unsigned kCard = 0xd010;
constexpr unsigned kCard2 = 0xe800;

// Ports away from the three bases are handed out by kernel number, not by address. In
// BoardAt278AndThreeCards parport0 keeps 0x278, parport1 and parport2 take 0x378 and 0x3bc, and
// parport3 gets nothing although 0xc000 is the lowest address. A mapping can push a port off its
// own base: once 0x378 goes to parport1, parport0 takes the next free base, 0x278. OnePortTwice
// names one port by address and by device, and is still caught.
INSTANTIATE_TEST_SUITE_P(
    Table, PortChoice,
    testing::Values(
        // Without a mapping: a base the kernel has, else the cards in the
        // order 0x378, 0x278, 0x3bc.
        ChoiceCase{"BoardPort", {{"parport0", 0x378}}, "", {"-", "parport0", "-"}},
        ChoiceCase{"OneCard", {{"parport0", kCard}}, "", {"-", "parport0", "-"}},
        ChoiceCase{"TwoCards",
                   {{"parport0", kCard}, {"parport1", kCard2}},
                   "",
                   {"parport1", "parport0", "-"}},
        ChoiceCase{"BoardPortAndCard",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "",
                   {"parport1", "parport0", "-"}},
        ChoiceCase{
            "BoardAt278AndThreeCards",
            {{"parport0", 0x278}, {"parport1", kCard}, {"parport2", kCard2}, {"parport3", 0xc000}},
            "",
            {"parport0", "parport1", "parport2"}},
        ChoiceCase{"KernelNumbersNotAddressOrder",
                   {{"parport0", kCard2}, {"parport1", kCard}},
                   "",
                   {"parport1", "parport0", "-"}},
        // With a mapping: its entries hold; the other bases follow the rules.
        ChoiceCase{"DeviceSwapsWithTheBoardPort",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "0x378=/dev/parport1",
                   {"parport0", "parport1", "-"}},
        ChoiceCase{"AddressAndDeviceByName",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "0x278 = 0x378, 0x378=parport1",
                   {"parport0", "parport1", "-"}},
        ChoiceCase{"AddressLeavesTheBoardPortAlone",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "0x3bc=0xd010",
                   {"-", "parport0", "parport1"}},
        ChoiceCase{"DeviceThroughAnotherNodeName",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "0x378=/dev/lptcard",
                   {"parport0", "parport1", "-"}},
        // Faults: refused, with the reason.
        ChoiceCase{"MissingDevice",
                   {{"parport0", kCard}},
                   "0x378=/dev/parport5",
                   {},
                   "0x378=/dev/parport5 (WINIO_PORT_MAP): /dev/parport5 is not there"},
        ChoiceCase{"DeviceWithoutPort",
                   {{"parport0", kCard}},
                   "0x378=/dev/parport7",
                   {},
                   "/dev/parport7 has no port behind it (the kernel has parport0 at 0xd010)"},
        ChoiceCase{"AddressNotListed",
                   {{"parport0", kCard}},
                   "0x378=0xe800",
                   {},
                   "the kernel has no parallel port at 0xe800 (it has parport0 at 0xd010)"},
        ChoiceCase{"UsbPrinterCable",
                   {{"parport0", kCard}},
                   "0x378=/dev/usb/lp0",
                   {},
                   "/dev/usb/lp0 is a printer, not a parallel port: a USB-to-parallel cable"},
        ChoiceCase{"PrinterNode", {{"parport0", 0x378}}, "0x278=/dev/lp0", {}, "is a printer"},
        ChoiceCase{"OtherDevice",
                   {{"parport0", 0x378}},
                   "0x278=/dev/ttyS0",
                   {},
                   "/dev/ttyS0 is not a parallel port device"},
        ChoiceCase{"OnePortTwice",
                   {{"parport0", 0x378}, {"parport1", kCard}},
                   "0x378=0xd010,0x278=/dev/parport1",
                   {},
                   "0x278=/dev/parport1 (WINIO_PORT_MAP): parport1 is mapped to 0x378 already"},
        ChoiceCase{"NoKernelPorts", {}, "0x378=0xd010", {}, "(it has none)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortMap, FaultyTextIsRefusedNamingWhereAndWhat) {
    struct Case {
        std::string text;
        bool isFile;
        // An empty text means the mapping is accepted.
        const char* error;
    };
    const Case cases[] = {
        {"0x379=/dev/parport0", false,
         "WINIO_PORT_MAP: '0x379' is not one of the bases 0x278, 0x378, 0x3bc"},
        {"888=0xd010", false, ""}, // decimal 0x378 is the same base
        {"0x378", false, "WINIO_PORT_MAP: '0x378' is no mapping; write BASE=TARGET"},
        {"0x378=lpt1", false,
         "WINIO_PORT_MAP: 'lpt1' is neither a device (/dev/parport1) nor a port address"},
        {"0x378=0", false, "'0' is neither"},
        {"0x378=0x10000", false, "'0x10000' is neither"},
        {"0x378=-5", false, "'-5' is neither"},
        {"0x378=1, 0x378=2", false, "WINIO_PORT_MAP: 0x378 is mapped twice"},
        {"0x378=/dev/parport1=, 0x378=2", false, "WINIO_PORT_MAP: 0x378 is mapped twice"},
        {"# cards\n\n0x378 = 0xd010   # the PCIe card\n0x278 = zz\n", true,
         "/etc/vantrelo/ports.conf line 4: 'zz' is neither"},
        {"0x378 = /dev/parport1\n0x278=0xd010\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<PortMapEntry> map;
        std::string error;
        const bool ok = parsePortMap(c.text, c.isFile ? kPortMapFile : kPortMapVariable, c.isFile,
                                     &map, &error);
        EXPECT_EQ(ok, *c.error == '\0') << error;
        if (*c.error != '\0') {
            EXPECT_THAT(error, HasSubstr(c.error));
        }
    }
}

TEST(PortMap, TheVariableTakesThePlaceOfTheFile) {
    FakeSys sys;
    // Written below the fake's root, so the test neither reads nor changes such a file on the real
    // machine.
    writeFile(sys.procRoot + kPortMapFile, "0x378 = /dev/parport1\n0x3bc=0xe800\n");
    std::vector<PortMapEntry> map;
    std::string error;
    // The same vector goes into all three calls. Its size is 2, 2 and then 1, so a load replaces
    // what was there and does not append.
    ASSERT_TRUE(loadPortMap(nullptr, sys.procRoot, &map, &error)) << error;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].text(), "0x378=/dev/parport1");
    EXPECT_EQ(map[1].text(), "0x3bc=0xe800");
    EXPECT_EQ(map[1].origin, "/etc/vantrelo/ports.conf line 2");
    ASSERT_TRUE(loadPortMap("", sys.procRoot, &map, &error));
    EXPECT_EQ(map.size(), 2u) << "an empty variable is no setting";
    ASSERT_TRUE(loadPortMap("0x278=0xd010", sys.procRoot, &map, &error));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].text(), "0x278=0xd010");
}

} // namespace
} // namespace winio::test
