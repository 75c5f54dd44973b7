// libwinio.so against a real kernel: Debian's kernel boots under QEMU with
// emulated ISA parallel ports at 0x378 and 0xd010 (a card's address), the
// guest runs the driver program, vantrelod and vantrelo-relay through each
// case (guest-init.sh), and the devices' log shows what really reached the
// ports' registers. One boot serves every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Register numbers are offsets from a port's base, as the device log prints them: the driver's
// mark at 0x378 + 3 shows up as register 3.
constexpr unsigned kData = 0;
constexpr unsigned kControl = 2;
constexpr unsigned kMark = 3;
constexpr unsigned kStrobe = 0x01; // control register bit 0

// One logged register write. It carries no port, so with two ports in the guest the marks and the
// peeks have to tell whose write it was.
struct Write {
    unsigned reg;
    unsigned value;
};

// What one guest case printed and how it exited. The status stays -1 until the case's END line is
// parsed, so a case that began but never ended fails every check for status 0.
struct Case {
    std::string output;
    int status = -1;
};

// A file that cannot be opened gives an empty string instead of an error. After a failed boot the
// suite therefore gets as far as SetUp, which reports the failure.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Boots once for the whole suite and keeps the parsed logs in static members. The tests just read
// them, so they can run in any order or alone; the order of events inside the guest is fixed by
// the boot, not by the tests.
class Kernel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string work = KERNEL_WORK_DIR;
        // Clears the logs of an earlier run first; otherwise a boot that fails early would leave
        // old logs to be parsed as if they were new.
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        // The arguments are positional, so their order has to match what the boot script expects.
        // Each is in single quotes to keep a path with spaces in one piece.
        const std::string command = std::string("bash '") + KERNEL_BOOT_SCRIPT + "' '" +
                                    KERNEL_CACHE_DIR + "' '" + work + "' '" + KERNEL_DRIVER +
                                    "' '" + KERNEL_LIBWINIO + "' '" + KERNEL_GUEST_INIT + "' '" +
                                    KERNEL_SERVICE + "' '" + KERNEL_TOOL + "'";
        const auto start = std::chrono::steady_clock::now();
        // std::system returns a wait status, not a plain exit code, so the value is good for
        // comparing with 0 and not for reading as the script's own number.
        s_bootStatus = std::system(command.c_str());
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        std::printf("kernel test: boot and cases took %.1f s\n", seconds.count());
        // The console is read whatever the boot status was, because SetUp prints it when the boot
        // failed. parseConsole works on s_console, so this assignment has to come before it.
        s_console = readAll(work + "/console.log");
        parseConsole();
        parsePortLog(readAll(work + "/port.log"));
    }

    // Runs before each test; a fatal failure here skips the test's body. The second check catches
    // a boot script that returned 0 although the guest never reached its last line, which would
    // otherwise show up as many missing cases.
    void SetUp() override {
        ASSERT_EQ(s_bootStatus, 0) << "boot.sh failed; console:\n" << s_console;
        ASSERT_THAT(s_console, HasSubstr("=== ALL DONE")) << s_console;
    }

    // Splits the console into cases. `name` is the state: empty between cases, set from BEGIN to
    // END. Lines outside a case are dropped, and an END without a BEGIN is ignored.
    static void parseConsole() {
        std::istringstream in(s_console);
        std::string line;
        std::string name;
        while (std::getline(in, line)) {
            // getline strips the newline but not a carriage return before it. Left in place, it
            // would become part of the case name and guestCase would not find the case.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("=== BEGIN ", 0) == 0) {
                name = line.substr(10);
                // Starts from a fresh Case, so if a name begins twice the later run replaces the
                // earlier one's output and status.
                s_cases[name] = {};
            } else if (line.rfind("=== END ", 0) == 0 && !name.empty()) {
                // Takes the number after "rc=": an END line with rc=124 gives status 124.
                s_cases[name].status = std::atoi(line.substr(line.find("rc=") + 3).c_str());
                name.clear();
            } else if (!name.empty() && line.rfind("[", 0) != 0) { // not a kernel message
                // The newline that getline removed is put back, so tests can match whole lines
                // ending in \n. The filter above also means that a line a program prints starting
                // with "[" never reaches a case's output.
                s_cases[name].output += line + "\n";
            }
        }
    }

    // Keeps the writes in log order, which between and expectLatches depend on. Lines that do not
    // match, such as reads, are skipped. Both numbers are hexadecimal: the sample line below
    // becomes {2, 0x11}.
    static void parsePortLog(const std::string& log) {
        // "parallel_ioport_write write [SW] addr 0x02 val 0x11"
        static const std::regex kLine(
            R"(parallel_ioport_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+))");
        std::istringstream in(log);
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, kLine))
                s_writes.push_back({static_cast<unsigned>(std::stoul(m[1], nullptr, 16)),
                                    static_cast<unsigned>(std::stoul(m[2], nullptr, 16))});
    }

    // Looks the case up with find, since operator[] would quietly add an empty one. For an unknown
    // name it records a failure and returns a static empty Case, so the reference stays valid and
    // the caller's checks fail on status -1 instead of crashing.
    static const Case& guestCase(const std::string& name) {
        static const Case kMissing;
        auto it = s_cases.find(name);
        EXPECT_NE(it, s_cases.end()) << "no case " << name;
        return it == s_cases.end() ? kMissing : it->second;
    }

    // The register writes between the driver's marks `from` and `to`.
    static std::vector<Write> between(unsigned from, unsigned to) {
        // The two marks themselves are left out. Any other mark in between is kept as a write to
        // register 3, which makes IsEmpty and expectLatches fail, so a range must span two
        // neighbouring marks. One mark can end a range and begin the next, as 0x11 does for
        // 0x10..0x11 and 0x11..0x12.
        std::vector<Write> out;
        bool inside = false;
        for (const Write& w : s_writes) {
            if (w.reg == kMark && w.value == from) {
                inside = true;
            } else if (w.reg == kMark && w.value == to) {
                // The scan stops at the first `to` mark, so a mark value has to be used once per
                // boot; a second use would never be looked at.
                return out;
            } else if (inside) {
                out.push_back(w);
            }
        }
        // Reached when the log ends without the `to` mark, for example because the guest stopped
        // in mid-case. The failure keeps an IsEmpty check from passing on a range that was never
        // closed.
        ADD_FAILURE() << "marks " << from << ".." << to << " not both in the port's log";
        return out;
    }

    // Drops control writes, for the places where the driver may touch the control register but
    // must not change the relays' byte.
    static std::vector<unsigned> dataBytes(const std::vector<Write>& writes) {
        std::vector<unsigned> out;
        for (const Write& w : writes)
            if (w.reg == kData)
                out.push_back(w.value);
        return out;
    }

    // Each byte as the latch puts it on the wire: data, then control with
    // strobe low, high, low. The kernel keeps its own control bits (the
    // interrupt enable) beside ours, so only the strobe bit is compared.
    // Control writes before the first byte (the driver restoring the port's
    // state on a claim) must not raise the strobe.
    static void expectLatches(const std::vector<Write>& writes,
                              const std::vector<unsigned>& bytes) {
        size_t i = 0;
        // If no data byte was written at all, this loop consumes every write, `seen` stays empty
        // and the comparison at the end fails for any non-empty `bytes`.
        while (i < writes.size() && writes[i].reg != kData) {
            EXPECT_EQ(writes[i].value & kStrobe, 0u) << "strobe raised before the first byte";
            ++i;
        }
        // The writes are turned into text so that a failed comparison prints readable steps.
        // Registers other than data are shown with their number, so a write to a wrong register
        // appears as a mismatch rather than being skipped.
        std::vector<std::string> seen;
        for (; i < writes.size(); ++i) {
            char text[32];
            const Write& w = writes[i];
            if (w.reg == kData)
                std::snprintf(text, sizeof text, "data 0x%02x", w.value);
            else
                std::snprintf(text, sizeof text, "reg%u strobe %s", w.reg,
                              w.value & kStrobe ? "high" : "low");
            seen.push_back(text);
        }
        // Four steps per byte: 0x55 gives "data 0x55", then reg2 strobe low, high, low. The whole
        // lists are compared, so a missing, repeated, reordered or trailing write fails too.
        std::vector<std::string> want;
        for (unsigned byte : bytes) {
            char text[32];
            std::snprintf(text, sizeof text, "data 0x%02x", byte);
            want.insert(want.end(),
                        {text, "reg2 strobe low", "reg2 strobe high", "reg2 strobe low"});
        }
        EXPECT_EQ(seen, want);
    }

    // Starts at -1 so that it cannot pass for a successful boot before std::system has set it.
    inline static int s_bootStatus = -1;
    inline static std::string s_console;
    inline static std::map<std::string, Case> s_cases;
    inline static std::vector<Write> s_writes;
};

// Returns the milliseconds of the step whose line starts with `prefix`: "init fail ms=12" gives
// 12. The search for "ms=" does not stop at the line's end, so the prefix must belong to a line
// that prints a time. It returns -1 if either part is absent.
int field(const std::string& output, const std::string& prefix) {
    const auto at = output.find(prefix);
    if (at == std::string::npos)
        return -1;
    const auto ms = output.find("ms=", at);
    return ms == std::string::npos ? -1 : std::atoi(output.c_str() + ms + 3);
}

TEST_F(Kernel, NoParallelPortDriverIsRefusedAtOnceWithTheReason) {
    const Case& c = guestCase("nodriver");
    // The driver prints a failed init and carries on, so the exit status is 0 here although the
    // library refused. The refusal has to be checked in the output.
    EXPECT_EQ(c.status, 0);
    EXPECT_THAT(c.output, HasSubstr("init fail"));
    EXPECT_THAT(c.output, HasSubstr("libwinio: no parallel port: /proc/sys/dev/parport lists none; "
                                    "load the drivers: sudo modprobe parport_pc ppdev"));
    // field returns -1 when the line is absent, which would satisfy the upper limit by itself;
    // hence the lower bound beside it, here and in the other timed cases.
    EXPECT_GE(field(c.output, "init fail"), 0);
    EXPECT_LT(field(c.output, "init fail"), 1000);
}

TEST_F(Kernel, FourLatchesReachThePortAndReadBackAndInitAndShutdownLeaveDataAlone) {
    const Case& c = guestCase("latches");
    EXPECT_EQ(c.status, 0);
    for (const char* byte : {"0x55", "0xaa", "0x0f", "0xf0"})
        EXPECT_THAT(c.output, HasSubstr(std::string("latch ") + byte + " ok readback ok " + byte));
    // With one port at the expected address the library should have nothing to report, so any line
    // with its prefix counts as a failure.
    EXPECT_THAT(c.output, Not(HasSubstr("libwinio:")));
    // Marks 0x10 to 0x13 cut the case into initialising, latching and shutting down. Initialising
    // may write no register at all, while after shutdown just the data register is checked, so
    // control writes are tolerated there.
    EXPECT_THAT(between(0x10, 0x11), IsEmpty()) << "initialising touched the port";
    expectLatches(between(0x11, 0x12), {0x55, 0xaa, 0x0f, 0xf0});
    EXPECT_THAT(dataBytes(between(0x12, 0x13)), IsEmpty()) << "shutdown wrote data";
}

TEST_F(Kernel, SecondControllerIsRefusedAndTheFirstKeepsWorking) {
    const Case& second = guestCase("second");
    EXPECT_EQ(second.status, 0);
    // Initialising succeeds for the second controller; the refusal comes with its first latch. The
    // direct backend differs: there the second instance already fails at init.
    EXPECT_THAT(second.output, HasSubstr("init ok"));
    EXPECT_THAT(second.output, HasSubstr("latch 0x99 fail"));
    EXPECT_THAT(second.output, AllOf(HasSubstr("libwinio: 0x378: another controller holds "
                                               "/dev/parport0 (winio_driver (process "),
                                     HasSubstr("close it first")));
    const Case& first = guestCase("first");
    EXPECT_THAT(first.output, HasSubstr("latch 0x33 ok readback ok 0x33"));
    EXPECT_THAT(first.output, HasSubstr("latch 0x3c ok readback ok 0x3c"));
    // The full sequence is compared, so a 0x99 from the refused controller anywhere between these
    // marks would fail the test, as would a lost latch of the first one.
    expectLatches(between(0x20, 0x21), {0x33, 0x3c});
}

TEST_F(Kernel, PortHeldThroughPpdevIsRefusedQuicklyNamingTheHolder) {
    const Case& c = guestCase("held");
    EXPECT_EQ(c.status, 0) << "a status of 124 or more: it hung";
    EXPECT_THAT(c.output, HasSubstr("latch 0x77 fail"));
    EXPECT_THAT(c.output, HasSubstr("libwinio: 0x378: the port is in use by another program "
                                    "through /dev/parport0 (ppdev0) (winio_driver (process "));
    // The time covers the whole latch step, including the driver's three 2 ms sleeps and the read
    // back, so the limit leaves wide room for a slow guest while still catching a wait on the
    // holder.
    EXPECT_GE(field(c.output, "latch 0x77"), 0);
    EXPECT_LT(field(c.output, "latch 0x77"), 2000);
    // Control writes as such are allowed, but neither a data byte nor a raised strobe: the strobe
    // is the step of the latch that follows the data, so without it no byte is handed to the
    // relays.
    const std::vector<Write> writes = between(0x30, 0x31);
    EXPECT_THAT(dataBytes(writes), IsEmpty());
    for (const Write& w : writes)
        EXPECT_FALSE(w.reg == kControl && (w.value & kStrobe)) << "a strobe went out";
}

// vantrelod holds the port through ppdev; the tool's library finds it
// held and switches through the service's socket (--verbose says so), and
// once the service has stopped takes the port itself.
TEST_F(Kernel, AServiceHoldsThePortAndTheToolSwitchesThroughItThenDirectlyOnceItStops) {
    const Case& on = guestCase("serviceon");
    EXPECT_EQ(on.status, 0) << on.output;
    EXPECT_THAT(on.output, HasSubstr("vantrelo-relay: port 0x378 is held by vantrelod (k1); the "
                                     "command went through it\n"));
    // The match keeps iterators into on.output, which works because `on` refers to a string in the
    // static map. It is an ASSERT because pid[1] is used further down to find this same process in
    // the service's log.
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(on.output, pid, std::regex("^process ([0-9]+)\n"))) << on.output;

    // Channel 3 was switched on, which is bit 2 of the relay byte: 1 << 2 = 0x04. The same byte is
    // expected on the wire between marks 0xa1 and 0xa2.
    const Case& status = guestCase("servicestatus");
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_THAT(status.output, AllOf(HasSubstr("port 0x378 relay byte 0x04 (4)\n"),
                                     HasSubstr("vantrelo-relay: port 0x378 is held by vantrelod "
                                               "(k1); read through it\n")));

    const Case& ports = guestCase("serviceports");
    EXPECT_EQ(ports.status, 0) << ports.output;
    EXPECT_TRUE(std::regex_search(ports.output, std::regex("\nparport0 .*vantrelod \\(k1\\)")))
        << ports.output;

    // The log names the tool by its process; TERM ends the service cleanly.
    const Case& log = guestCase("servicelog");
    EXPECT_EQ(log.status, 0) << log.output;
    EXPECT_THAT(log.output, HasSubstr("vantrelod: the window and vantrelo-relay switch the box "
                                      "through /run/vantrelo/parport0.sock\n"));
    // The process number from the tool's own output is built into the pattern, so a log line about
    // some other process would not match.
    EXPECT_TRUE(std::regex_search(
        log.output, std::regex("\nvantrelod: channel 3 \\([^)]*\\) on \\(command from "
                               "vantrelo-relay, uid 0, process " +
                               pid[1].str() + "\\)\n")))
        << log.output;
    EXPECT_THAT(log.output, HasSubstr("vantrelod: stopping; the relays stay as latched\n"));
    EXPECT_THAT(log.output, Not(HasSubstr("socket left behind")));

    // Neither the service's name nor a library notice may appear: the tool must have reached the
    // port without the service and without anything to complain about.
    const Case& after = guestCase("serviceafter");
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_THAT(after.output, AllOf(Not(HasSubstr("vantrelod")), Not(HasSubstr("libwinio:"))));

    // Starting without a schedule and stopping leave the relays alone; the
    // one latch while the service runs is its own, the tool's reads and the
    // listing write nothing; afterwards the tool latches 0x04 | 0x10 itself.
    for (const auto& [from, to] :
         std::vector<std::pair<unsigned, unsigned>>{{0xa0, 0xa1}, {0xa2, 0xa3}}) {
        const std::vector<Write> writes = between(from, to);
        EXPECT_THAT(dataBytes(writes), IsEmpty()) << std::hex << from;
        for (const Write& w : writes)
            EXPECT_FALSE(w.reg == kControl && (w.value & kStrobe)) << "a strobe went out";
    }
    expectLatches(between(0xa1, 0xa2), {0x04});
    // 0x14 still contains 0x04, so the tool kept the relay that was switched on through the
    // service and added its own bit 0x10 instead of starting from zero.
    expectLatches(between(0xa3, 0xa4), {0x14});
}

TEST_F(Kernel, PrinterDriverLoadedWorksOrRefusesNamingIt) {
    const Case& c = guestCase("lp");
    EXPECT_EQ(c.status, 0) << "a status of 124 or more: it hung";
    // Either outcome is accepted, but each must be consistent: both bytes latched and read back,
    // or a refusal that mentions lp and leaves the data register unwritten. The card test later
    // expects 0xa5, the second byte here, to be still on the port at 0x378.
    if (c.output.find("latch 0x5a ok") != std::string::npos) {
        EXPECT_THAT(c.output, HasSubstr("latch 0xa5 ok readback ok 0xa5"));
        expectLatches(between(0x40, 0x41), {0x5a, 0xa5});
    } else {
        EXPECT_THAT(c.output, HasSubstr("latch 0x5a fail"));
        EXPECT_THAT(c.output, HasSubstr("lp"));
        EXPECT_THAT(dataBytes(between(0x40, 0x41)), IsEmpty());
    }
}

// Each case uses four marks from its first one: for "direct", 0x50..0x51 is initialising,
// 0x51..0x52 the latches and 0x52..0x53 the shutdown. A new entry needs four unused values.
TEST_F(Kernel, DirectBackendPutsTheSameLatchesOnTheWire) {
    for (const auto& [name, mark] :
         std::vector<std::pair<std::string, unsigned>>{{"direct", 0x50}, {"ioperm", 0x60}}) {
        SCOPED_TRACE(name);
        const Case& c = guestCase(name);
        EXPECT_EQ(c.status, 0);
        for (const char* byte : {"0x55", "0xaa", "0x0f", "0xf0"})
            EXPECT_THAT(c.output,
                        HasSubstr(std::string("latch ") + byte + " ok readback ok " + byte));
        EXPECT_THAT(between(mark, mark + 1), IsEmpty());
        // Raw access writes the whole control byte as given.
        const std::vector<Write> writes = between(mark + 1, mark + 2);
        expectLatches(writes, {0x55, 0xaa, 0x0f, 0xf0});
        // expectLatches compares just the strobe bit, so this loop adds the stricter check that no
        // other control bit was set.
        for (const Write& w : writes) {
            if (w.reg == kControl) {
                EXPECT_TRUE(w.value == 0x00 || w.value == 0x01) << w.value;
            }
        }
        // Stricter than the ppdev case: with direct access the shutdown must not write the control
        // register either.
        EXPECT_THAT(between(mark + 2, mark + 3), IsEmpty());
    }
}

TEST_F(Kernel, SecondDirectInstanceIsRefused) {
    const Case& c = guestCase("direct2");
    EXPECT_EQ(c.status, 0);
    EXPECT_THAT(c.output, HasSubstr("init fail"));
    EXPECT_THAT(c.output, HasSubstr("another controller already drives the ports directly"));
}

// A card's port off the legacy bases. The device log does not tell the two
// ports apart, so the driver reads each data register back past every
// driver ("peek") to show where the bytes went.
TEST_F(Kernel, ACardOffTheLegacyBasesServesTheDefaultBase) {
    const Case& c = guestCase("card");
    EXPECT_EQ(c.status, 0);
    // The program keeps asking for base 0x378; this notice shows that the library sent it to the
    // card at 0xd010 instead.
    EXPECT_THAT(c.output, HasSubstr("libwinio: 0x378 drives parport0 at 0xd010\n"));
    for (const char* byte : {"0x55", "0xaa", "0x0f", "0xf0"})
        EXPECT_THAT(c.output, HasSubstr(std::string("latch ") + byte + " ok readback ok " + byte));
    EXPECT_THAT(between(0x70, 0x71), IsEmpty()) << "initialising touched the port";
    expectLatches(between(0x71, 0x72), {0x55, 0xaa, 0x0f, 0xf0});
    EXPECT_THAT(dataBytes(between(0x72, 0x73)), IsEmpty()) << "shutdown wrote data";
    // The data register holds the last byte latched, 0xf0, which shows that the sequence went to
    // the card.
    EXPECT_THAT(c.output, HasSubstr("peek 0xd010 0xf0"));
    // The board's port keeps what the printer case left on it.
    EXPECT_THAT(c.output, HasSubstr("peek 0x378 0xa5"));
}

TEST_F(Kernel, ACardLeftInEppModeWithItsLinesAsInputsTakesTheByteAsAPlainPort) {
    const Case& left = guestCase("leavemode");
    EXPECT_EQ(left.status, 0);
    // Bit 5 of the control register: the data lines are inputs.
    const auto at = left.output.find("leavemode control 0x");
    // Fatal, because the position is used in substr on the next line and npos would make it read
    // from the wrong place.
    ASSERT_NE(at, std::string::npos) << left.output;
    // "leavemode control " is 18 characters long, so the four taken are the value itself, such as
    // "0x24"; 0x24 & 0x20 is 0x20. This confirms the starting state, without which the case below
    // would prove nothing.
    EXPECT_EQ(std::stoul(left.output.substr(at + 18, 4), nullptr, 16) & 0x20u, 0x20u);
    const Case& c = guestCase("cardmode");
    EXPECT_EQ(c.status, 0);
    EXPECT_THAT(c.output, HasSubstr("latch 0x3c ok readback ok 0x3c"));
    EXPECT_THAT(c.output, HasSubstr("peek 0xd010 0x3c"));
    expectLatches(between(0x74, 0x75), {0x3c});
}

TEST_F(Kernel, TwoPortsEachBaseReachesItsOwnWithAndWithoutAMapping) {
    // The listing behind `vantrelo-relay ports`.
    const Case& list = guestCase("list");
    // MatchesRegex has to match the entire output, so an additional port or a stray message fails
    // as well. The last column is the base that reaches the port: 0x378 for parport0 and 0x278 for
    // parport1.
    EXPECT_THAT(list.output,
                testing::MatchesRegex("parport0\t0x378\t/dev/parport0\t[A-Z,]+\tnone\t0x378\n"
                                      "parport1\t0xd010\t/dev/parport1\t[A-Z,]+\tnone\t0x278\n"));
    const Case& automatic = guestCase("twoauto");
    EXPECT_EQ(automatic.status, 0);
    EXPECT_THAT(automatic.output, HasSubstr("libwinio: 0x278 drives parport1 at 0xd010\n"));
    EXPECT_THAT(automatic.output, AllOf(HasSubstr("latch 0x11 ok readback ok 0x11"),
                                        HasSubstr("latch 0x22 ok readback ok 0x22")));
    EXPECT_THAT(automatic.output,
                AllOf(HasSubstr("peek 0x378 0x11"), HasSubstr("peek 0xd010 0x22")));
    // Each port's claim restores its own control register: one case a port.
    expectLatches(between(0x80, 0x88), {0x11});
    // Mark 0x88 lies between the two latches although its value is out of sequence. In one range,
    // the control writes of the second claim would come after the first data byte and be compared
    // as latch steps.
    expectLatches(between(0x88, 0x81), {0x22});

    // The mapping swaps them, and what it asked for goes unsaid.
    const Case& mapped = guestCase("twomap");
    EXPECT_EQ(mapped.status, 0);
    EXPECT_THAT(mapped.output, Not(HasSubstr("libwinio:")));
    EXPECT_THAT(mapped.output, AllOf(HasSubstr("latch 0x33 ok readback ok 0x33"),
                                     HasSubstr("latch 0x44 ok readback ok 0x44")));
    // The reverse of the automatic case: the first byte now lands at 0xd010 and the second at
    // 0x378. The read-back alone could not show this, as it goes through the same mapping as the
    // write.
    EXPECT_THAT(mapped.output, AllOf(HasSubstr("peek 0xd010 0x33"), HasSubstr("peek 0x378 0x44")));
    expectLatches(between(0x82, 0x89), {0x33});
    expectLatches(between(0x89, 0x83), {0x44});
}

TEST_F(Kernel, AMappingToAMissingDeviceOrAPrinterIsRefusedAtOnce) {
    // Case name, first mark and expected message. The range checked runs to the next mark value,
    // so each entry uses two: 0x84 and 0x85, then 0x86 and 0x87.
    const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
        {"mapmissing", 0x84,
         "libwinio: 0x378=/dev/parport7 (WINIO_PORT_MAP): /dev/parport7 is not there\n"},
        {"mapprinter", 0x86,
         "libwinio: 0x378=/dev/usb/lp0 (WINIO_PORT_MAP): /dev/usb/lp0 is a printer, not a "
         "parallel port: a USB-to-parallel cable presents a printer"}};
    for (const auto& [name, mark, message] : cases) {
        SCOPED_TRACE(name);
        const Case& c = guestCase(name);
        EXPECT_EQ(c.status, 0);
        EXPECT_THAT(c.output, HasSubstr(message));
        EXPECT_GE(field(c.output, "init fail"), 0);
        EXPECT_LT(field(c.output, "init fail"), 1000);
        // The driver goes on to latch after the failed init; the call must fail too, and the empty
        // range below shows that not even a control write got out.
        EXPECT_THAT(c.output, HasSubstr("latch 0x99 fail"));
        EXPECT_THAT(between(mark, mark + 1), IsEmpty());
    }
}

// Above 0x3ff: through /dev/port, and through iopl where /dev/port is gone
// (ioperm stops at 0x3ff).
TEST_F(Kernel, DirectBackendDrivesACardAtItsMappedAddress) {
    // Case name, first of four marks, and the bytes in the order they are latched. The order
    // matters, since the last byte is the one the peek must find.
    const std::vector<std::tuple<std::string, unsigned, std::vector<unsigned>>> cases = {
        {"directcard", 0x90, {0x5a, 0xa5}}, {"ioplcard", 0x94, {0x69, 0x3c}}};
    for (const auto& [name, mark, bytes] : cases) {
        SCOPED_TRACE(name);
        const Case& c = guestCase(name);
        EXPECT_EQ(c.status, 0);
        EXPECT_THAT(c.output, HasSubstr("init ok"));
        for (unsigned byte : bytes) {
            char text[64];
            std::snprintf(text, sizeof text, "latch 0x%02x ok readback ok 0x%02x", byte, byte);
            EXPECT_THAT(c.output, HasSubstr(text));
        }
        char peek[32];
        // For "directcard" this expects "peek 0xd010 0xa5" and for "ioplcard" "peek 0xd010 0x3c".
        std::snprintf(peek, sizeof peek, "peek 0xd010 0x%02x", bytes.back());
        EXPECT_THAT(c.output, HasSubstr(peek));
        EXPECT_THAT(between(mark, mark + 1), IsEmpty());
        expectLatches(between(mark + 1, mark + 2), bytes);
        EXPECT_THAT(between(mark + 2, mark + 3), IsEmpty());
    }
}

} // namespace
