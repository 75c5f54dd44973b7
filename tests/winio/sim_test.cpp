// The sim backend and the reader of the virtual relay box's file.
#include "fakeservice.h"
#include "sim.h"
#include "simfile.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace winio::test {
namespace {

using testing::HasSubstr;

struct Write {
    uint16_t port;
    uint8_t value;
};

// Gives each test a folder of its own with the box and trace paths in it. What a backend did is
// checked through the file, by a Reader opened apart from the backend.
class SimTest : public testing::Test {
protected:
    // The fields go by position: box file, trace file, box base, then two settings left empty. An
    // empty box base means 0x378.
    SimOptions options(const std::string& boxBase = "") const {
        return {m_dir / "box", m_dir / "trace", boxBase, "", ""};
    }
    // EXPECT rather than ASSERT, since the function returns a value; if init fails, the backend
    // comes back all the same and the failure is on record. The box is held until the returned
    // backend goes.
    std::unique_ptr<Backend> started(const std::string& boxBase = "") {
        auto backend = makeSimBackend(options(boxBase));
        std::string error;
        EXPECT_TRUE(backend->init(&error)) << error;
        return backend;
    }
    // Opens the file anew on each call, so it also sees a box that was put at the path since the
    // last one.
    sim::Snapshot snapshot() const {
        sim::Reader reader;
        std::string error;
        EXPECT_TRUE(reader.open(m_dir / "box", &error)) << error;
        return reader.snapshot();
    }
    TempDir m_dir;
};

struct LatchCase {
    const char* name;
    const char* boxBase;
    std::vector<Write> writes;
    uint8_t relays;
    uint64_t latchCount;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the struct's raw
// bytes.
void PrintTo(const LatchCase& c, std::ostream* os) {
    *os << c.name;
}

class SimLatch : public SimTest, public testing::WithParamInterface<LatchCase> {};

TEST_P(SimLatch, LatchesDataOnStrobeRiseAtTheBoxBase) {
    const LatchCase& c = GetParam();
    auto backend = started(c.boxBase);
    for (const Write& w : c.writes)
        ASSERT_TRUE(backend->write(w.port, w.value));
    const sim::Snapshot snap = snapshot();
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(snap.relays, c.relays);
    EXPECT_EQ(snap.latchCount, c.latchCount);
    EXPECT_EQ(snap.writeCount, c.writes.size());
    // The time of the last latch stays 0 until there has been one, so 0 can stand for none.
    if (c.latchCount > 0)
        EXPECT_GT(snap.lastLatchRealtimeNs, 0u);
    else
        EXPECT_EQ(snap.lastLatchRealtimeNs, 0u);
}

// The rise of control bit 0 is what latches. HeldHighLatchesOnce: 0x11 is latched as control goes
// from 0 to 1; 0x22 follows, but writing 1 over 1 is no rise, so the relays stay 0x11 with one
// latch. FallingEdgeNoLatch counts 1 because its first write is a rise from the initial 0 and
// latches the data register's 0; the fall changes nothing. 0x0E has bit 0 clear and 0x0F has it
// set, so the pair is one rise. Decimal 632 is 0x278.
INSTANTIATE_TEST_SUITE_P(
    Strobes, SimLatch,
    testing::Values(
        LatchCase{
            "RelayByteWrite", "", {{0x378, 0xA5}, {0x37A, 0}, {0x37A, 1}, {0x37A, 0}}, 0xA5, 1},
        LatchCase{"NoStrobeNoLatch", "", {{0x378, 0xA5}, {0x37A, 0}}, 0, 0},
        LatchCase{"HeldHighLatchesOnce",
                  "",
                  {{0x378, 0x11}, {0x37A, 1}, {0x378, 0x22}, {0x37A, 1}},
                  0x11,
                  1},
        LatchCase{"FallingEdgeNoLatch", "", {{0x37A, 1}, {0x378, 0x33}, {0x37A, 0}}, 0, 1},
        LatchCase{
            "OtherControlBitsIgnored", "", {{0x378, 0x44}, {0x37A, 0x0E}, {0x37A, 0x0F}}, 0x44, 1},
        LatchCase{"DataAfterLatchStaysOut",
                  "",
                  {{0x378, 0x0F}, {0x37A, 1}, {0x37A, 0}, {0x378, 0xF0}},
                  0x0F,
                  1},
        LatchCase{
            "TwoLatches", "", {{0x378, 1}, {0x37A, 1}, {0x37A, 0}, {0x378, 2}, {0x37A, 1}}, 2, 2},
        LatchCase{
            "OtherBaseNoLatch", "", {{0x278, 0x55}, {0x27A, 0}, {0x27A, 1}, {0x27A, 0}}, 0, 0},
        LatchCase{"StatusWriteNoLatch", "", {{0x378, 0x66}, {0x379, 1}}, 0, 0},
        LatchCase{"BoxOn3BC", "0x3bc", {{0x3BC, 0x77}, {0x3BE, 0}, {0x3BE, 1}}, 0x77, 1},
        LatchCase{"BoxOn3BCIgnores378", "0x3BC", {{0x378, 0x77}, {0x37A, 0}, {0x37A, 1}}, 0, 0},
        LatchCase{"BoxOn278Decimal", "632", {{0x278, 0x88}, {0x27A, 1}}, 0x88, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ReadsGiveTheRegisters) {
    auto backend = started();
    // 0xEE differs from what the registers hold, so a read that succeeds without storing a value
    // is caught.
    uint8_t got = 0xEE;
    ASSERT_TRUE(backend->read(0x378, &got));
    EXPECT_EQ(got, 0);
    ASSERT_TRUE(backend->write(0x378, 0x3C));
    ASSERT_TRUE(backend->write(0x37A, 0x05));
    ASSERT_TRUE(backend->write(0x278, 0x99));
    // A write to the status register succeeds and is counted, yet the register goes on reading
    // kIdleStatus.
    ASSERT_TRUE(backend->write(0x379, 0x00));

    // Each base has data at +0, status at +1 and control at +2. The last three rows were not
    // written and show the starting values.
    const std::vector<std::pair<uint16_t, uint8_t>> expected = {
        {0x378, 0x3C}, {0x37A, 0x05}, {0x379, sim::kIdleStatus}, {0x278, 0x99},
        {0x27A, 0x00}, {0x3BC, 0x00}, {0x3BD, sim::kIdleStatus}};
    for (const auto& [port, value] : expected) {
        ASSERT_TRUE(backend->read(port, &got)) << std::hex << port;
        EXPECT_EQ(got, value) << std::hex << port;
    }
    // 0x377 lies just below the registers of 0x378 and 0x37B just above them; 0x3BF is the first
    // port past those of 0x3BC. A refused read must leave the caller's byte as it was.
    for (uint16_t port : {0x377, 0x37B, 0x3BF, 0x080}) {
        got = 0xEE;
        EXPECT_FALSE(backend->read(port, &got)) << std::hex << port;
        EXPECT_FALSE(backend->write(port, 1)) << std::hex << port;
        EXPECT_EQ(got, 0xEE);
    }
    const sim::Snapshot snap = snapshot();
    EXPECT_EQ(snap.data[1], 0x3C);
    EXPECT_EQ(snap.control[1], 0x05);
    EXPECT_EQ(snap.status[1], sim::kIdleStatus);
    EXPECT_EQ(snap.data[0], 0x99);
    EXPECT_TRUE(snap.written[0]);
    EXPECT_TRUE(snap.written[1]);
    EXPECT_FALSE(snap.written[2]);
    // Four accepted writes, the one to the status register among them; the four refused ones are
    // left out.
    EXPECT_EQ(snap.writeCount, 4u);
}

TEST_F(SimTest, UnstartedBackendServesNothing) {
    // Construction alone gives no access: init has to come first, and until then both directions
    // are refused.
    auto backend = makeSimBackend(options());
    uint8_t got = 0;
    EXPECT_FALSE(backend->read(0x378, &got));
    EXPECT_FALSE(backend->write(0x378, 1));
}

TEST_F(SimTest, TextTraceHasOneLinePerWriteMatchingTheRing) {
    const std::vector<Write> writes = {{0x378, 0xFF}, {0x37A, 0x00}, {0x37A, 0x01},
                                       {0x37A, 0x00}, {0x3BC, 0x0A}, {0x279, 0x7F}};
    auto backend = started();
    for (const Write& w : writes)
        ASSERT_TRUE(backend->write(w.port, w.value));
    // Readable at once, before shutdown: nothing is buffered.
    const std::string text = readFile(m_dir / "trace");
    backend->shutdown();

    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    const std::vector<sim::TraceRecord> ring = reader.trace();
    ASSERT_EQ(ring.size(), writes.size());

    // A line is the time in decimal nanoseconds, the port as three and the value as two lower-case
    // hex digits, set apart by single spaces.
    const std::regex line(R"(([0-9]+) 0x([0-9a-f]{3}) 0x([0-9a-f]{2}))");
    std::istringstream in(text);
    std::string row;
    size_t n = 0;
    uint64_t previous = 0;
    while (std::getline(in, row)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(row, m, line)) << row;
        // Must come before writes[n] and ring[n]: a surplus line would index past their ends.
        ASSERT_LT(n, writes.size());
        const uint64_t ns = std::stoull(m[1]);
        EXPECT_EQ(std::stoul(m[2], nullptr, 16), writes[n].port) << row;
        EXPECT_EQ(std::stoul(m[3], nullptr, 16), writes[n].value) << row;
        // Both traces carry the same time, so the clock reading has to be shared between them
        // rather than taken twice.
        EXPECT_EQ(ns, ring[n].monotonicNs) << row;
        EXPECT_GE(ns, previous);
        EXPECT_EQ(ring[n].port, writes[n].port);
        EXPECT_EQ(ring[n].value, writes[n].value);
        EXPECT_EQ(ring[n].index, n);
        previous = ns;
        ++n;
    }
    EXPECT_EQ(n, writes.size());
    // getline takes a last line without its newline as well, so the newline is checked separately.
    EXPECT_EQ(text.back(), '\n');
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SimTest, TextTraceIsAppendedAcrossRuns) {
    writeFile(m_dir / "trace", "earlier line\n");
    for (uint8_t value : {0x01, 0x02}) {
        // The backend ends with each pass of the loop; otherwise the second one would find the box
        // held.
        auto backend = started();
        ASSERT_TRUE(backend->write(0x378, value));
    }
    const std::string text = readFile(m_dir / "trace");
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    EXPECT_THAT(text, testing::ContainsRegex(" 0x378 0x01\n[0-9]+ 0x378 0x02\n$"));
}

TEST_F(SimTest, UnwritableTraceFailsInit) {
    SimOptions opts = options();
    opts.tracePath = m_dir / "missing/folder/trace";
    auto backend = makeSimBackend(opts);
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("WINIO_SIM_TRACE"));
    // The box is free again for the next controller.
    EXPECT_EQ(snapshot().writerPid, 0u);
    // Starting another backend proves that the lock is released as well, which the cleared pid
    // alone would not.
    auto next = started();
}

TEST_F(SimTest, NoTextTraceWhenNotAsked) {
    SimOptions opts = options();
    opts.tracePath.clear();
    auto backend = makeSimBackend(opts);
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    ASSERT_TRUE(backend->write(0x378, 1));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "trace"));
}

TEST_F(SimTest, TraceRingKeepsTheNewestEntries) {
    // Ten writes more than the ring has room for: numbers 0 to 9 are overwritten and 10 is the
    // oldest left.
    constexpr uint64_t kExtra = 10;
    constexpr uint64_t kWrites = sim::kTraceSize + kExtra;
    const auto portOf = [](uint64_t n) -> uint16_t { return n % 2 ? 0x27A : 0x278; };
    // Since 7 is odd, n * 7 cut to a byte takes 256 different values before it repeats, so an
    // entry shifted by a few places shows.
    const auto valueOf = [](uint64_t n) { return static_cast<uint8_t>(n * 7); };
    auto backend = started();
    for (uint64_t n = 0; n < kWrites; ++n)
        ASSERT_TRUE(backend->write(portOf(n), valueOf(n)));

    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    EXPECT_EQ(reader.snapshot().writeCount, kWrites);
    const std::vector<sim::TraceRecord> ring = reader.trace();
    ASSERT_EQ(ring.size(), sim::kTraceSize);
    for (size_t i = 0; i < ring.size(); ++i) {
        // Slot i of the returned list is write 10 + i: the reader gives the entries oldest first,
        // wherever the ring has wrapped.
        const uint64_t n = kExtra + i;
        ASSERT_EQ(ring[i].index, n);
        ASSERT_EQ(ring[i].port, portOf(n)) << n;
        ASSERT_EQ(ring[i].value, valueOf(n)) << n;
        if (i > 0) {
            ASSERT_GE(ring[i].monotonicNs, ring[i - 1].monotonicNs);
        }
    }
}

TEST_F(SimTest, OneControllerAtATime) {
    auto first = started();
    EXPECT_EQ(snapshot().writerPid, static_cast<uint32_t>(getpid()));

    // Both backends live in one process, so the exclusion cannot rest on the process alone: a
    // second open of the file must be refused too.
    auto second = makeSimBackend(options());
    std::string error;
    EXPECT_FALSE(second->init(&error));
    // The name in the message is this test program's own, so renaming the binary breaks the
    // expectation.
    EXPECT_THAT(error, HasSubstr("another controller (winio_sim_test, process " +
                                 std::to_string(getpid()) + ")"));
    EXPECT_FALSE(second->write(0x378, 0x01));
    // The refused controller changed nothing.
    EXPECT_EQ(snapshot().writerPid, static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(first->write(0x378, 0x02));

    first->shutdown();
    EXPECT_EQ(snapshot().writerPid, 0u);
    // A failed init can be tried again on the same object once the holder has let go.
    EXPECT_TRUE(second->init(&error)) << error;
    uint8_t got = 0;
    ASSERT_TRUE(second->read(0x378, &got));
    EXPECT_EQ(got, 0x02);
}

TEST_F(SimTest, ReopenKeepsTheLatchedRelays) {
    {
        // The block ends the backend, so that what follows finds the state in the file and not in
        // memory.
        auto backend = started();
        for (Write w : std::vector<Write>{{0x378, 0x5A}, {0x37A, 0}, {0x37A, 1}, {0x37A, 0}})
            ASSERT_TRUE(backend->write(w.port, w.value));
    }
    struct stat before {};
    ASSERT_EQ(stat((m_dir / "box").c_str(), &before), 0);
    EXPECT_EQ(static_cast<size_t>(before.st_size), sizeof(sim::SharedState));

    auto backend = started("0x278"); // the box base only counts at creation
    sim::Snapshot snap = snapshot();
    EXPECT_EQ(snap.relays, 0x5A);
    EXPECT_EQ(snap.latchCount, 1u);
    EXPECT_EQ(snap.boxBase, 0x378);
    EXPECT_EQ(snap.writeCount, 4u);
    uint8_t got = 0;
    ASSERT_TRUE(backend->read(0x378, &got));
    EXPECT_EQ(got, 0x5A);
    struct stat after {};
    ASSERT_EQ(stat((m_dir / "box").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
}

TEST_F(SimTest, NewFileIsPrivateWhateverTheUmask) {
    // Mask 0 takes nothing away, so 0600 must be asked for; 0277 would cut 0600 down to 0400, so
    // the result must not depend on the mask either.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        TempDir dir;
        const mode_t old = umask(mask);
        auto backend = makeSimBackend({dir / "box", dir / "trace", "", "", ""});
        std::string error;
        const bool ok = backend->init(&error);
        // The umask belongs to the whole process, so it is put back before the ASSERT that could
        // leave the function.
        umask(old);
        ASSERT_TRUE(ok) << error;
        struct stat st {};
        ASSERT_EQ(stat((dir / "box").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(sim::SharedState));
    }
}

TEST_F(SimTest, BadBoxBaseNamesTheAcceptedValues) {
    // 0x37a is a control register, 888x is 0x378 in decimal with a stray letter, 0 is no base and
    // lpt1 no number. A parser that stopped at the first bad character would take 888x.
    for (const char* text : {"0x37a", "888x", "0", "lpt1"}) {
        auto backend = makeSimBackend(options(text));
        std::string error;
        EXPECT_FALSE(backend->init(&error)) << text;
        EXPECT_THAT(error, HasSubstr("0x278, 0x378, 0x3bc")) << text;
        // The setting is checked before the file is made; otherwise a mistyped base would leave a
        // box behind.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "box")) << text;
    }
}

std::string validHeader() {
    // The whole file, not just its head: a zeroed SharedState with the magic at 0, the layout
    // version at 8 and the struct's size at 12, both as 32-bit numbers in the machine's byte
    // order. The box base stays 0 until withBoxBase sets it.
    std::string header(sizeof(sim::SharedState), '\0');
    std::memcpy(header.data(), sim::kMagic, sizeof sim::kMagic);
    const uint32_t version = sim::kVersion;
    const uint32_t size = sizeof(sim::SharedState);
    std::memcpy(header.data() + 8, &version, 4);
    std::memcpy(header.data() + 12, &size, 4);
    return header;
}

struct BadFileCase {
    const char* name;
    std::string content;
    const char* why;
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SimBadFile : public SimTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(SimBadFile, IsRefusedAndLeftAlone) {
    const std::string path = m_dir / "box";
    writeFile(path, GetParam().content);
    // Gives the file the mode a box must have, so that the content is what gets it refused.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    auto backend = makeSimBackend(options());
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("refusing " + path));
    EXPECT_THAT(error, HasSubstr(GetParam().why));
    EXPECT_FALSE(backend->write(0x378, 1));
    // Shutdown after a failed init must not write to a file that was never taken; the comparison
    // below would show it.
    backend->shutdown();
    EXPECT_FALSE(sim::cutPower(path, &error));
    // cutPower starts its message with the path, init with "refusing" and the path; both must give
    // the same cause.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_THAT(error, HasSubstr(GetParam().why));

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(readFile(path), GetParam().content);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The modification time is compared down to nanoseconds, because rewriting the same bytes
    // would pass the content check.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    sim::Reader reader;
    EXPECT_FALSE(reader.open(path, &error));
    EXPECT_FALSE(reader.isOpen());
}

std::string withByte(std::string text, size_t at, char value) {
    // The text is a copy, so the caller's string stays. At 8 and 12 the byte is the lowest of a
    // 32-bit field on a little-endian machine: 1 at 8 turns the version into 1.
    text[at] = value;
    return text;
}

// The versions are spelt out in the expected texts: with kVersion at 2, kVersion + 1 gives 3. A
// new layout version means changing these strings. Text is shorter than the struct, TooLong one
// byte longer, and WrongMagic has the right size, so each fails on a check of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, SimBadFile,
    testing::Values(BadFileCase{"Text", "hello, world\n", "too short"},
                    BadFileCase{"WrongMagic", std::string(sizeof(sim::SharedState), 'x'),
                                "wrong magic"},
                    BadFileCase{"OlderVersion", withByte(validHeader(), 8, 1),
                                "made by an older release of the port library (layout version "
                                "1, this library uses 2)"},
                    BadFileCase{"NewerVersion",
                                withByte(validHeader(), 8, static_cast<char>(sim::kVersion + 1)),
                                "made by a newer release of the port library (layout version 3"},
                    BadFileCase{"WrongSizeField", withByte(validHeader(), 12, 1), "in its header"},
                    BadFileCase{"TooLong", validHeader() + "z", "bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ZeroHeaderFromAnInterruptedCreationIsFinished) {
    // Full size and nothing but zeros is what a creation cut short leaves. Unlike a wrong magic it
    // is taken as a box to finish, and the base comes from the options as for a new file.
    writeFile(m_dir / "box", std::string(sizeof(sim::SharedState), '\0'));
    ASSERT_EQ(chmod((m_dir / "box").c_str(), 0600), 0);
    auto backend = started("0x3bc");
    const sim::Snapshot snap = snapshot();
    EXPECT_TRUE(snap.valid);
    EXPECT_EQ(snap.boxBase, 0x3BC);
}

std::string withBoxBase(uint16_t base) {
    std::string text = validHeader();
    std::memcpy(text.data() + offsetof(sim::SharedState, boxBase), &base, sizeof base);
    return text;
}

TEST_F(SimTest, ImpossibleBoxBaseIsRefused) {
    const std::string path = m_dir / "box";
    // 0x379 is the status register of 0x378. Header and size are right here, so the base alone is
    // the cause.
    writeFile(path, withBoxBase(0x379));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    auto backend = makeSimBackend(options());
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("port 0x379, which is none of 0x278, 0x378, 0x3bc"));
    EXPECT_FALSE(sim::cutPower(path, &error));
    EXPECT_THAT(error, HasSubstr("port 0x379"));
    EXPECT_EQ(readFile(path), withBoxBase(0x379)) << "left as found";
    sim::Reader reader;
    EXPECT_FALSE(reader.open(path, &error));
    EXPECT_THAT(error, HasSubstr("0x379"));

    writeFile(path, withBoxBase(0x3BC));
    // The reader whose open failed above is used again, so a failure must leave it ready for
    // another try.
    EXPECT_TRUE(reader.open(path, &error)) << error;
    EXPECT_EQ(reader.snapshot().boxBase, 0x3BC);
}

// Someone else's file in a shared folder: adopting it would let its owner
// (or anyone, given its mode) read and switch the relays.
struct ForeignCase {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* why;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.name;
}

class SimForeignFile : public SimTest, public testing::WithParamInterface<ForeignCase> {};

TEST_P(SimForeignFile, IsNeitherAdoptedNorChanged) {
    const std::string path = m_dir / "box";
    GetParam().plant(path);
    struct stat before {};
    // lstat looks at the link itself; stat would describe its target and miss a link that was
    // replaced.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    auto backend = makeSimBackend(options());
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("refusing " + path));
    EXPECT_THAT(error, HasSubstr(GetParam().why));
    EXPECT_FALSE(backend->write(0x378, 1));
    // The backend is destroyed before the file is compared, so its end must not touch what it
    // refused either.
    backend.reset();
    EXPECT_FALSE(sim::cutPower(path, &error));
    EXPECT_THAT(error, HasSubstr(GetParam().why));
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The window refuses it too, and never waits on it.
    sim::Reader reader;
    EXPECT_FALSE(reader.open(path, &error));
    EXPECT_THAT(error, HasSubstr(GetParam().why));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SimForeignFile,
    testing::Values(ForeignCase{"OpenToEveryone",
                                [](const std::string& path) {
                                    // Zeros of the full size would be finished as an interrupted
                                    // creation if the mode were private, so the mode has to be
                                    // judged on its own.
                                    writeFile(path, std::string(sizeof(sim::SharedState), '\0'));
                                    // chmod sets the mode whatever the umask. An ASSERT in a
                                    // lambda leaves just the lambda, and the test goes on after
                                    // plant().
                                    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
                                },
                                "mode 0666 lets other users read or switch the relays"},
                    ForeignCase{"GroupReadable",
                                [](const std::string& path) {
                                    writeFile(path, withBoxBase(0x378));
                                    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
                                },
                                "chmod 600"},
                    ForeignCase{"SymbolicLink",
                                [](const std::string& path) {
                                    // The target is a whole, private box, so nothing but the link
                                    // can be the reason for the refusal.
                                    writeFile(path + ".target", withBoxBase(0x378));
                                    ASSERT_EQ(chmod((path + ".target").c_str(), 0600), 0);
                                    ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
                                },
                                "symbolic link"},
                    ForeignCase{
                        "Fifo",
                        [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                        "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, FileOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    const std::string path = m_dir / "box";
    writeFile(path, withBoxBase(0x378));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    auto backend = makeSimBackend(options());
    std::string error;
    EXPECT_FALSE(backend->init(&error));
    EXPECT_THAT(error, HasSubstr("belongs to user 65534"));
    EXPECT_FALSE(sim::cutPower(path, &error));
    EXPECT_THAT(error, HasSubstr("belongs to user 65534"));
    sim::Reader reader;
    EXPECT_FALSE(reader.open(path, &error));
    EXPECT_THAT(error, HasSubstr("belongs to user 65534"));
}

TEST_F(SimTest, NewFileHasItsBlocksReserved) {
    auto backend = started();
    struct stat st {};
    // st_blocks is in units of 512 bytes whatever the file system's block size; fewer than the
    // struct needs would mean holes.
    ASSERT_EQ(stat((m_dir / "box").c_str(), &st), 0);
    // A sparse file on a full tmpfs would fail later, with SIGBUS.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, sizeof(sim::SharedState));
}

// The child's exit code tells the stage that failed: 3 for the setup, 4 for the truncation, 5 for
// the backend and 6 for the reader. Death by a signal fails the match too, as it is no exit with
// code 0.
TEST_F(SimTest, FileThatShrinksIsLetGoWithoutASignal) {
    // Run in a child: before, the first write after the shrink was SIGBUS.
    EXPECT_EXIT(
        {
            auto backend = started();
            sim::Reader reader;
            if (!reader.open(m_dir / "box") || !backend->write(0x378, 0x11))
                std::exit(3);
            if (truncate((m_dir / "box").c_str(), 100) != 0)
                std::exit(4);
            const bool wrote = backend->write(0x378, 0x22);
            uint8_t got = 0;
            const bool read = backend->read(0x378, &got);
            const std::string why = backend->refusal(0x378);
            const sim::Snapshot snap = reader.snapshot();
            backend.reset();
            if (wrote || read || why.find("shrank to 100 bytes") == std::string::npos)
                std::exit(5);
            if (snap.valid || reader.isOpen() ||
                reader.problem().find("shrank to 100 bytes") == std::string::npos)
                std::exit(6);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SimTest, ReaderBacksOffFromAWriterThatDiedMidUpdate) {
    std::string text = withBoxBase(0x378);
    // The sequence is odd while an update is under way; 7 with no writer left is an update that
    // will not be finished.
    const uint32_t odd = 7;
    std::memcpy(text.data() + offsetof(sim::SharedState, sequence), &odd, sizeof odd);
    writeFile(m_dir / "box", text);
    ASSERT_EQ(chmod((m_dir / "box").c_str(), 0600), 0);
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    EXPECT_FALSE(reader.snapshot().valid);
    // Every later poll looks once instead of spinning again.
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_FALSE(reader.snapshot().valid);
        // One try per poll: the reader has already seen that this odd value does not move, so a
        // window that polls does not spin each time.
        EXPECT_EQ(reader.lastTries(), 1u);
    }
}

// Every field of a snapshot, so that one comparison shows what a cut changed.
std::string fields(const sim::Snapshot& s) {
    // The unary plus turns uint8_t into int; without it the bytes would be printed as characters.
    // hex stays set for the rest of the line, counts included.
    std::ostringstream out;
    out << std::hex << "valid " << s.valid << " pid " << s.writerPid << " base " << s.boxBase;
    for (int i = 0; i < sim::kBaseCount; ++i)
        out << " [" << +s.data[i] << ' ' << +s.status[i] << ' ' << +s.control[i] << ' '
            << s.written[i] << ']';
    out << " relays " << +s.relays << " latches " << s.latchCount << " at " << s.lastLatchRealtimeNs
        << " cuts " << s.powerCutCount << " writes " << s.writeCount;
    return out.str();
}

void latch(Backend& backend, uint16_t base, uint8_t relays) {
    // The casts are needed because base + 2 is an int, and narrowing it inside braces does not
    // compile. An ASSERT that fails here ends this helper, not the calling test.
    for (Write w : std::vector<Write>{{base, relays},
                                      {uint16_t(base + 2), 0},
                                      {uint16_t(base + 2), 1},
                                      {uint16_t(base + 2), 0}})
        ASSERT_TRUE(backend.write(w.port, w.value));
}

TEST_F(SimTest, PowerCutDropsTheRelaysAndClampsTheBoxDataUntilTheControllerWrites) {
    // The box is tried on each base, so a cut that cleared the data of a fixed port would be
    // caught.
    for (int box = 0; box < sim::kBaseCount; ++box) {
        const uint16_t base = sim::kBases[box];
        SCOPED_TRACE(testing::Message() << "box on 0x" << std::hex << base);
        TempDir dir;
        auto backend = makeSimBackend({dir / "box", "", std::to_string(base), "", ""});
        std::string error;
        ASSERT_TRUE(backend->init(&error)) << error;
        // Every port's data lines driven, the box's relays latched.
        for (int i = 0; i < sim::kBaseCount; ++i)
            ASSERT_TRUE(backend->write(sim::kBases[i], static_cast<uint8_t>(0x11 * (i + 1))));
        latch(*backend, base, 0xA5);
        // Bit 0 is clear in 0x0C, so nothing is latched; the control register is left non-zero to
        // show that a cut does not reset it.
        ASSERT_TRUE(backend->write(base + 2, 0x0C));
        sim::Reader reader;
        ASSERT_TRUE(reader.open(dir / "box"));
        const sim::Snapshot before = reader.snapshot();
        ASSERT_EQ(before.relays, 0xA5);
        const std::vector<sim::TraceRecord> trace = reader.trace();

        // The controller still holds the box.
        ASSERT_TRUE(sim::cutPower(dir / "box", &error)) << error;
        // The expected state is the old one with three fields changed, so a change in whatever
        // else fields() prints fails the comparison.
        sim::Snapshot want = before;
        want.relays = 0;
        want.data[box] = 0;
        want.powerCutCount = 1;
        EXPECT_EQ(fields(reader.snapshot()), fields(want));
        const std::vector<sim::TraceRecord> traceAfter = reader.trace();
        ASSERT_EQ(traceAfter.size(), trace.size()) << "a cut is no port write";
        for (size_t n = 0; n < trace.size(); ++n) {
            EXPECT_EQ(traceAfter[n].monotonicNs, trace[n].monotonicNs);
            EXPECT_EQ(traceAfter[n].port, trace[n].port);
            EXPECT_EQ(traceAfter[n].value, trace[n].value);
        }
        // What a controller reading back its data register sees.
        for (int i = 0; i < sim::kBaseCount; ++i) {
            uint8_t got = 0xEE;
            ASSERT_TRUE(backend->read(sim::kBases[i], &got));
            // With the box on base 1 the three data registers read 0x11, 0 and 0x33.
            EXPECT_EQ(got, i == box ? 0 : 0x11 * (i + 1)) << "data of base " << i;
            ASSERT_TRUE(backend->read(sim::kBases[i] + 2, &got));
            EXPECT_EQ(got, before.control[i]) << "control of base " << i;
        }

        latch(*backend, base, 0x3C);
        const sim::Snapshot restored = reader.snapshot();
        EXPECT_EQ(restored.relays, 0x3C);
        EXPECT_EQ(restored.latchCount, 2u);
        EXPECT_EQ(restored.powerCutCount, 1u);
        uint8_t got = 0;
        ASSERT_TRUE(backend->read(base, &got));
        EXPECT_EQ(got, 0x3C);
    }
}

TEST_F(SimTest, PowerCutWithoutAControllerIsWhatTheNextOneFinds) {
    {
        auto backend = started();
        latch(*backend, 0x378, 0xFF);
    }
    std::string error;
    ASSERT_TRUE(sim::cutPower(m_dir / "box", &error)) << error;
    ASSERT_TRUE(sim::cutPower(m_dir / "box", &error)) << error;
    const sim::Snapshot snap = snapshot();
    EXPECT_EQ(snap.relays, 0);
    EXPECT_EQ(snap.writerPid, 0u);
    EXPECT_EQ(snap.powerCutCount, 2u);
    EXPECT_EQ(snap.latchCount, 1u);

    // The data register the next controller reads is 0, not the 0xFF its predecessor left, so it
    // can tell that the relays have dropped.
    auto next = started();
    uint8_t got = 0xEE;
    ASSERT_TRUE(next->read(0x378, &got));
    EXPECT_EQ(got, 0);
    latch(*next, 0x378, 0x81);
    EXPECT_EQ(snapshot().relays, 0x81);
}

uint32_t rawSequence(const std::string& path) {
    // Reads the field straight from the file, because a Snapshot does not carry it. The number is
    // taken as it stands, odd or even.
    uint32_t seq = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, &seq, sizeof seq, offsetof(sim::SharedState, sequence)),
              static_cast<ssize_t>(sizeof seq));
    ::close(fd);
    return seq;
}

TEST_F(SimTest, PowerCutsWhileAControllerLatchesLoseAndTearNothing) {
    // The controller latches 1, 2, … 255, 1, … on 0x378 while cuts come in.
    constexpr int kLatches = 5000;
    auto backend = started();
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread controller([&] {
        for (int n = 0; n < kLatches && !failed; ++n) {
            // Runs from 1 to 255 and starts over: n = 254 gives 255, n = 255 gives 1. Zero is
            // never written, so a data register of 0 must come from a cut.
            const auto v = static_cast<uint8_t>(1 + n % 255);
            failed =
                !backend->write(0x378, v) || !backend->write(0x37A, 1) || !backend->write(0x37A, 0);
        }
        // Set after a failed write as well; otherwise the loop below would have nothing to end it.
        done = true;
    });
    uint64_t cuts = 0;
    int torn = 0;
    std::string error;
    while (!done) {
        if (!sim::cutPower(m_dir / "box", &error)) {
            ADD_FAILURE() << error;
            break;
        }
        ++cuts;
        // Only a cut zeroes the data lines, and it drops the relays with them.
        const sim::Snapshot snap = reader.snapshot();
        // A torn cut would show the data cleared with the relays still on. Data 0 with relays 0 is
        // right, as is new data with the relays still 0 before the next strobe.
        if (snap.valid && snap.data[1] == 0 && snap.relays != 0)
            ++torn;
    }
    controller.join();
    ASSERT_FALSE(failed);
    // Without this the test would pass when the controller finished before the first cut.
    EXPECT_GT(cuts, 0u);
    EXPECT_EQ(torn, 0);

    const sim::Snapshot snap = reader.snapshot();
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(reader.lastTries(), 1u) << "the sequence was left odd";
    EXPECT_EQ(snap.powerCutCount, cuts);
    // Each latch is three writes, 15000 in all. With 10 cuts, say, the sequence checked below is 2
    // * (1 + 15000 + 10) = 30022.
    EXPECT_EQ(snap.writeCount, 3u * kLatches);
    EXPECT_EQ(snap.latchCount, uint64_t{kLatches});
    // Two steps per update (init, every write, every cut): none was lost.
    EXPECT_EQ(rawSequence(m_dir / "box"), 2 * (1 + 3 * kLatches + cuts));
    latch(*backend, 0x378, 0x5A);
    EXPECT_EQ(reader.snapshot().relays, 0x5A);
}

TEST_F(SimTest, PowerCutFinishesTheUpdateOfAControllerThatDied) {
    std::string text = withBoxBase(0x378);
    // 7 stands for an update begun and not ended. The cut must end on an even number, or readers
    // would give up on the box from then on.
    const uint32_t odd = 7;
    const uint8_t relays = 0x42;
    std::memcpy(text.data() + offsetof(sim::SharedState, sequence), &odd, sizeof odd);
    std::memcpy(text.data() + offsetof(sim::SharedState, relays), &relays, sizeof relays);
    writeFile(m_dir / "box", text);
    ASSERT_EQ(chmod((m_dir / "box").c_str(), 0600), 0);
    std::string error;
    ASSERT_TRUE(sim::cutPower(m_dir / "box", &error)) << error;
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    const sim::Snapshot snap = reader.snapshot();
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(snap.relays, 0);
    EXPECT_EQ(snap.powerCutCount, 1u);
}

TEST_F(SimTest, ControllerGoesOnAfterAPowerCutThatDiedMidway) {
    auto backend = started();
    latch(*backend, 0x378, 0x99);
    // Another process begins a cut and is killed inside it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open((m_dir / "box").c_str(), O_RDWR | O_CLOEXEC);
        void* map =
            ::mmap(nullptr, sizeof(sim::SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // mmap has already run with whatever open gave, but a failure of either is caught here
        // before the map is touched: the tests go from left to right.
        if (fd < 0 || map == MAP_FAILED ||
            !sim::beginUpdate(fd, *static_cast<sim::SharedState*>(map)))
            _exit(1);
        // The update is left here with the relays cleared and the sequence odd; nothing ends it.
        static_cast<sim::SharedState*>(map)->relays.store(0);
        // _exit leaves out the exit handlers and stream flushing inherited from the parent, which
        // would otherwise run in both processes.
        _exit(0);
    }
    int status = 0;
    // The child is dead once this returns, so the snapshot below cannot meet an update still in
    // progress.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    EXPECT_FALSE(reader.snapshot().valid) << "the sequence was left odd";

    // The first write must bring the sequence back to even. A controller that just added one at
    // each end would swap the meaning: from 7, say, to 8 during the update and 9 after it.
    latch(*backend, 0x378, 0x24);
    const sim::Snapshot snap = reader.snapshot();
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(snap.relays, 0x24);
    EXPECT_EQ(snap.latchCount, 2u);
    std::string error;
    EXPECT_TRUE(sim::cutPower(m_dir / "box", &error)) << error;
}

TEST_F(SimTest, BaseTheVirtualPcLacksIsRefusedWithTheReason) {
    SimOptions o = options();
    // Just one base exists here; an empty setting, as in the other tests, gives all three.
    o.ports = "0x378";
    auto backend = makeSimBackend(o);
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    EXPECT_TRUE(backend->write(0x378, 1));
    EXPECT_FALSE(backend->write(0x278, 1));
    uint8_t got = 0;
    EXPECT_FALSE(backend->read(0x3BC, &got));
    EXPECT_THAT(backend->refusal(0x3BC), HasSubstr("0x3bc: no parallel port at this address"));
    EXPECT_EQ(backend->refusal(0x378), "");

    // The first backend still holds the box, yet the error names the setting: it is checked before
    // the box is tried. The second text fails for its trailing comma.
    for (const char* bad : {"0x379", "0x378,", "lpt1"}) {
        o.ports = bad;
        auto other = makeSimBackend(o);
        EXPECT_FALSE(other->init(&error)) << bad;
        EXPECT_THAT(error, HasSubstr("WINIO_SIM_PORTS")) << bad;
    }
}

TEST_F(SimTest, ReaderSnapshotsAreConsistentWhileWriting) {
    // Write n goes to 0x378 (even n) or 0x278 (odd n) with value n / 2, so a
    // consistent copy's registers follow from its write count.
    constexpr uint32_t kWrites = 20000;
    auto backend = started();
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t n = 0; n < kWrites; ++n)
            backend->write(n % 2 ? 0x278 : 0x378, static_cast<uint8_t>(n / 2));
        done = true;
    });
    // A reader that meets a writer preempted mid-update gives up (valid is
    // false) and the caller tries again later: no fault. A copy that claims
    // to be valid and is torn is one.
    int checked = 0;
    int gaveUp = 0;
    int torn = 0;
    // Goes on after the writer is done until one valid copy was checked, so that the test cannot
    // pass without having compared one.
    while (!done || checked == 0) {
        const sim::Snapshot snap = reader.snapshot();
        if (!snap.valid) {
            ++gaveUp;
            continue;
        }
        ++checked;
        // w writes are numbers 0 to w - 1. For w = 5 the last even one is 4 and the last odd one
        // 3, so 0x378 holds (5 - 1) / 2 = 2 and 0x278 holds (5 - 2) / 2 = 1. A register not yet
        // written is 0, and testing for that first also keeps the unsigned subtraction from
        // wrapping. The cast drops the high bits as the writer's does.
        const uint64_t w = snap.writeCount;
        const uint8_t want378 = w == 0 ? 0 : static_cast<uint8_t>((w - 1) / 2);
        const uint8_t want278 = w < 2 ? 0 : static_cast<uint8_t>((w - 2) / 2);
        if (snap.data[1] != want378 || snap.data[0] != want278)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << checked << " copies (" << gaveUp << " gave up)";
    const sim::Snapshot last = reader.snapshot();
    EXPECT_TRUE(last.valid) << "with the writer done, a copy is always taken";
    EXPECT_EQ(last.writeCount, kWrites);
}

TEST(SimReader, MissingFileIsNoBox) {
    TempDir dir;
    sim::Reader reader;
    std::string error;
    EXPECT_FALSE(reader.open(dir / "none", &error));
    EXPECT_THAT(error, HasSubstr(dir / "none"));
    EXPECT_FALSE(reader.snapshot().valid);
    EXPECT_TRUE(reader.trace().empty());
    EXPECT_FALSE(sim::cutPower(dir / "none", &error));
    EXPECT_THAT(error, HasSubstr(dir / "none" + ": there is no virtual relay box yet"));
    EXPECT_FALSE(std::filesystem::exists(dir / "none")) << "a cut makes no box";
}

struct PathCase {
    const char* name;
    // nullopt stands for a variable that is not set, an empty string for one set to nothing; both
    // must lead to the same choice.
    std::optional<std::string> simFile;
    std::optional<std::string> runtimeDir;
    // Empty stands for the /tmp path, which holds the user's number and so is put together at run
    // time.
    std::string expected;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class SimDefaultPath : public testing::TestWithParam<PathCase> {};

TEST_P(SimDefaultPath, FollowsTheEnvironment) {
    const PathCase& c = GetParam();
    ScopedEnv file("WINIO_SIM_FILE", c.simFile);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    const std::string expected = c.expected.empty()
                                     ? "/tmp/vantrelo-" + std::to_string(geteuid()) + "/relaybox"
                                     : c.expected;
    EXPECT_EQ(sim::defaultPath(), expected);
}

// The order is WINIO_SIM_FILE, then XDG_RUNTIME_DIR, then /tmp with the user's number. Override
// sets the first two, and the first wins.
INSTANTIATE_TEST_SUITE_P(Env, SimDefaultPath,
                         testing::Values(PathCase{"Override", "/x/box", "/run/user/7", "/x/box"},
                                         PathCase{"RuntimeDir", std::nullopt, "/run/user/7",
                                                  "/run/user/7/vantrelo-relaybox"},
                                         PathCase{"EmptyOverride", "", "/run/user/7",
                                                  "/run/user/7/vantrelo-relaybox"},
                                         PathCase{"TmpFallback", std::nullopt, std::nullopt, ""},
                                         PathCase{"EmptyRuntimeDir", std::nullopt, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimPrivateDir, AcceptsOnlyOurOwn0700Folder) {
    TempDir dir;
    std::string error;
    const std::string fresh = dir / "fresh";
    ASSERT_TRUE(sim::preparePrivateDir(fresh, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // 07777 takes in the set-id and sticky bits, so those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(sim::preparePrivateDir(fresh, &error)) << error;

    const std::string open = dir / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    EXPECT_FALSE(sim::preparePrivateDir(open, &error));
    EXPECT_THAT(error, HasSubstr("not a private folder"));

    const std::string link = dir / "link";
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(sim::preparePrivateDir(link, &error));

    const std::string file = dir / "file";
    writeFile(file, "");
    EXPECT_FALSE(sim::preparePrivateDir(file, &error));
    // A folder squatted by someone else stays until reboot: say how to go on.
    EXPECT_THAT(error, HasSubstr("set WINIO_SIM_FILE to a file in a folder of your own"));
    EXPECT_THAT(error, HasSubstr("XDG_RUNTIME_DIR"));
}

// The key a service's socket is named after: the same for every spelling of
// the path, whatever becomes of the file.
TEST(SimBoxKey, IsThePathsWhateverItsSpellingAndWhateverBecameOfTheFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "x");
    std::filesystem::create_directory_symlink(dir / "x", dir / "link");
    const std::string path = dir / "x/box";
    // Taken before there is a file, so the key has to rest on the path and not on an inode.
    const std::string key = simBoxKey(path);
    EXPECT_THAT(key, testing::MatchesRegex("box-[0-9a-f]{16}"));
    for (const std::string& same : {dir / "x/../x/box", "/" + path, dir / "x/./box", dir / "x//box",
                                    dir / "link/box", path + "/"})
        EXPECT_EQ(simBoxKey(same), key) << same;
    for (const std::string& other : {dir / "x/box2", dir / "box", dir / "y/box"})
        EXPECT_NE(simBoxKey(other), key) << other;
    // A folder that is not there is spelt out lexically.
    EXPECT_EQ(simBoxKey(dir / "gone/a/../box"), simBoxKey(dir / "gone/box"));
    EXPECT_NE(simBoxKey(dir / "gone/box"), simBoxKey(dir / "x/box"));

    auto unstarted = makeSimBackend({path, "", "", "", ""});
    EXPECT_EQ(unstarted->boxKey(0x378), key);
    auto backend = makeSimBackend({path, "", "", "", ""});
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    EXPECT_EQ(backend->boxKey(0x378), key);
    // The backend still holds the removed file; its key must stay, or a service's socket could not
    // be found once the file is gone.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(backend->boxKey(0x378), key);
    EXPECT_EQ(unstarted->boxKey(0x278), key);
}

// Time for the backend's looks at its file, moved by the test.
struct TestClock {
    std::chrono::steady_clock::time_point now{};
    SimClock clock() {
        // The function keeps a pointer to this object, so the TestClock has to outlive the backend
        // and stay where it is. The tests declare it before the backend.
        return [this] { return now; };
    }
};

// Makes a whole box at path the way a controller does, and lets go of it.
void makeBox(const std::string& path, const std::string& boxBase = "") {
    // The maker ends with the function, which releases the box and leaves it whole at the path
    // with no holder.
    auto maker = makeSimBackend({path, "", boxBase, "", ""});
    std::string error;
    ASSERT_TRUE(maker->init(&error)) << error;
}

// A fresh open has a lock of its own under flock, so a backend in this same process makes the
// attempt fail too. Closing the descriptor gives the lock back; a file that cannot be opened
// counts as not lockable.
bool lockable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

struct LossCase {
    const char* name;
    // Changes the box file at path; its old file is kept at kept.
    std::function<void(const std::string& path, const std::string& kept)> change;
    const char* what;
    // False where the change damages the old file itself, so that it can no longer be opened as a
    // box.
    bool keptWhole;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class SimLoss : public SimTest, public testing::WithParamInterface<LossCase> {};

TEST_P(SimLoss, IsNoticedAndTheFileLetGo) {
    const std::string path = m_dir / "box";
    const std::string kept = m_dir / "kept";
    TestClock time;
    SimOptions opts = options();
    auto backend = makeSimBackend(opts, time.clock());
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    latch(*backend, 0x378, 0x21);
    GetParam().change(path, kept);

    // Half a second on the test's clock is enough for the backend to look at the path again and
    // see the change.
    time.now += std::chrono::milliseconds(500);
    uint8_t got = 0;
    EXPECT_FALSE(backend->write(0x378, 0x22));
    EXPECT_FALSE(backend->read(0x378, &got));
    const std::string why = "the virtual relay box " + path + " " + GetParam().what +
                            "; port access stops until a whole box file is back at that path";
    EXPECT_EQ(backend->refusal(0x378), why);
    // Losing the box means releasing the old file, which has the name kept in all the cases, so
    // that another controller can take it.
    EXPECT_TRUE(lockable(kept)) << "the old file is still locked";
    if (GetParam().keptWhole) {
        sim::Reader reader;
        ASSERT_TRUE(reader.open(kept));
        EXPECT_EQ(reader.snapshot().writerPid, 0u);
        EXPECT_EQ(reader.snapshot().relays, 0x21);
    }

    // Looking for the box again makes nothing and changes nothing.
    const bool atPath = std::filesystem::exists(path);
    const std::string there = atPath ? readFile(path) : "";
    time.now += std::chrono::seconds(5);
    EXPECT_FALSE(backend->write(0x378, 0x23));
    EXPECT_EQ(backend->refusal(0x378), why);
    ASSERT_EQ(std::filesystem::exists(path), atPath);
    if (atPath) {
        // Compared inside EXPECT_TRUE so that a difference does not print two whole binary files.
        EXPECT_TRUE(readFile(path) == there) << "changed";
    }
    // The trace tells only what reached a box.
    EXPECT_THAT(readFile(m_dir / "trace"), testing::Not(HasSubstr(" 0x378 0x22")));
}

// link() gives the old file a second name, so it lives on under kept when the path gets another
// one. In Truncated both names are one file, and kept shrinks with it: hence keptWhole is false.
INSTANTIATE_TEST_SUITE_P(
    Changes, SimLoss,
    testing::Values(LossCase{"Removed",
                             [](const std::string& path, const std::string& kept) {
                                 ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
                             },
                             "was removed", true},
                    LossCase{"Replaced",
                             [](const std::string& path, const std::string& kept) {
                                 ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
                                 writeFile(path + ".new", "not a box");
                                 ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
                             },
                             "was replaced by another file", true},
                    // Another way to it: the window and the next controller
                    // refuse a link.
                    LossCase{"ReplacedByALinkToIt",
                             [](const std::string& path, const std::string& kept) {
                                 ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
                                 ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);
                             },
                             "was replaced by another file", true},
                    LossCase{"Truncated",
                             [](const std::string& path, const std::string& kept) {
                                 ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
                                 ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                             },
                             "shrank to 0 bytes (someone truncated it)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// What is put at the path of a box that was removed: only a whole box of
// ours that nobody holds is taken, and nothing is made or finished.
struct PutBackCase {
    const char* name;
    // Puts it at path; what it returns holds it meanwhile.
    std::function<std::unique_ptr<Backend>(const std::string& path, const std::string& dir)> put;
    bool taken;
};

void PrintTo(const PutBackCase& c, std::ostream* os) {
    *os << c.name;
}

class SimPutBack : public SimTest, public testing::WithParamInterface<PutBackCase> {};

TEST_P(SimPutBack, IsTakenOnlyWhenAWholeFreeBox) {
    const std::string path = m_dir / "box";
    TestClock time;
    auto backend = makeSimBackend(options(), time.clock());
    std::string error;
    ASSERT_TRUE(backend->init(&error)) << error;
    ASSERT_EQ(std::rename(path.c_str(), (m_dir / "old").c_str()), 0);
    time.now += std::chrono::milliseconds(500);
    // This refused write makes the backend notice the loss and starts the second it waits before
    // looking again.
    ASSERT_FALSE(backend->write(0x378, 0x01));
    const std::string lost = backend->refusal(0x378);

    const auto holder = GetParam().put(path, m_dir.path());
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::string content = readFile(path);
    // 999 ms and then 1 ms more bring the wait to exactly 1000 ms: the first write comes too
    // early, the second is due.
    time.now += std::chrono::milliseconds(999);
    EXPECT_FALSE(backend->write(0x378, 0x02)) << "looked again within a second";
    time.now += std::chrono::milliseconds(1);
    if (!GetParam().taken) {
        EXPECT_FALSE(backend->write(0x378, 0x03));
        // The reason stays that of the loss, not of the file found, so the library has nothing new
        // to tell.
        EXPECT_EQ(backend->refusal(0x378), lost);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(readFile(path) == content) << "changed";
        return;
    }
    latch(*backend, 0x378, 0x5A);
    EXPECT_EQ(backend->refusal(0x378), "");
    const sim::Snapshot snap = snapshot();
    EXPECT_EQ(snap.relays, 0x5A);
    EXPECT_EQ(snap.writerPid, static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(lockable(path)) << "taken without its lock";
    EXPECT_THAT(readFile(m_dir / "trace"), HasSubstr(" 0x378 0x5a\n"));
    // And it is watched like the first one.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    // The clock has not moved since the box was taken: a shrunken file is noticed on the access
    // itself, not at the next timed look.
    EXPECT_FALSE(backend->write(0x378, 0x04));
    EXPECT_THAT(backend->refusal(0x378), HasSubstr("shrank to 0 bytes"));
}

std::unique_ptr<Backend> planted(const std::string& path, const std::string& content,
                                 mode_t mode = 0600) {
    writeFile(path, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Files, SimPutBack,
    testing::Values(
        PutBackCase{"WholeBoxMovedIn",
                    [](const std::string& path, const std::string& dir) {
                        makeBox(dir + "/made");
                        EXPECT_EQ(std::rename((dir + "/made").c_str(), path.c_str()), 0);
                        return std::unique_ptr<Backend>();
                    },
                    true},
        PutBackCase{"EmptyFile",
                    [](const std::string& path, const std::string&) { return planted(path, ""); },
                    false},
        PutBackCase{"ZeroHeader",
                    [](const std::string& path, const std::string&) {
                        // init would finish such a file; a backend looking for its lost box must
                        // leave it as it is.
                        return planted(path, std::string(sizeof(sim::SharedState), '\0'));
                    },
                    false},
        PutBackCase{"ShortFile",
                    [](const std::string& path, const std::string&) {
                        return planted(path, validHeader().substr(0, 100));
                    },
                    false},
        PutBackCase{"OpenToOthers",
                    [](const std::string& path, const std::string&) {
                        return planted(path, withBoxBase(0x378), 0644);
                    },
                    false},
        PutBackCase{"LinkToAWholeBox",
                    [](const std::string& path, const std::string& dir) {
                        makeBox(dir + "/made");
                        EXPECT_EQ(symlink((dir + "/made").c_str(), path.c_str()), 0);
                        return std::unique_ptr<Backend>();
                    },
                    false},
        PutBackCase{"HeldByAnotherController",
                    [](const std::string& path, const std::string& dir) {
                        // The lock belongs to the open file, not to its name, so it still holds
                        // after the rename.
                        auto other = makeSimBackend({dir + "/made", "", "", "", ""});
                        std::string error;
                        EXPECT_TRUE(other->init(&error)) << error;
                        EXPECT_EQ(std::rename((dir + "/made").c_str(), path.c_str()), 0);
                        return other;
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The virtual PC's one port in the listing.
struct ListingCase {
    const char* name;
    std::string boxBase; // WINIO_SIM_BOX_BASE
    // Puts the box (or none) at path; what it returns holds it meanwhile.
    std::function<std::unique_ptr<Backend>(const std::string& path)> put;
    const char* address;
    // "self" stands for this process and is replaced in the test, where the name and number are
    // known; "-" means nobody holds the box.
    std::string holder;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class SimListing : public SimTest, public testing::WithParamInterface<ListingCase> {};

std::string ownName() {
    std::string name = readFile("/proc/self/comm");
    return name.substr(0, name.find('\n'));
}

// A process that has ended, its number not yet given to another.
uint32_t endedProcess() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    // Waiting reaps the child. Until then it would stay as a zombie and its number would still
    // count as existing.
    waitpid(child, &status, 0);
    return static_cast<uint32_t>(child);
}

TEST_P(SimListing, GivesTheBoxItsFileAndItsHolder) {
    const std::string path = m_dir / "box";
    const auto holder = GetParam().put(path);
    const bool there = std::filesystem::exists(path);
    const std::string content = there ? readFile(path) : "";
    SimOptions opts = options(GetParam().boxBase);
    const std::string holderText = GetParam().holder == "self"
                                       ? ownName() + " (process " + std::to_string(getpid()) + ")"
                                       : GetParam().holder;
    EXPECT_EQ(listVirtualBox(opts), std::string("virtual\t") + GetParam().address + "\t" + path +
                                        "\t-\t" + holderText + "\t" + GetParam().address + "\n");
    EXPECT_EQ(std::filesystem::exists(path), there) << "the listing made a box";
    if (there) {
        EXPECT_TRUE(readFile(path) == content) << "changed";
    }
}

// FreeOnItsOwnBase asks for 0x378 while the file says 0x278: the file wins. The option decides
// when there is no box, as in NoFileOtherBase.
INSTANTIATE_TEST_SUITE_P(
    Boxes, SimListing,
    testing::Values(ListingCase{"NoFile", "",
                                [](const std::string&) { return std::unique_ptr<Backend>(); },
                                "0x378", "-"},
                    ListingCase{"NoFileOtherBase", "0x3bc",
                                [](const std::string&) { return std::unique_ptr<Backend>(); },
                                "0x3bc", "-"},
                    ListingCase{"HeldHere", "",
                                [](const std::string& path) {
                                    auto backend = makeSimBackend({path, "", "", "", ""});
                                    std::string error;
                                    EXPECT_TRUE(backend->init(&error)) << error;
                                    return backend;
                                },
                                "0x378", "self"},
                    ListingCase{"FreeOnItsOwnBase", "0x378",
                                [](const std::string& path) {
                                    makeBox(path, "0x278");
                                    return std::unique_ptr<Backend>();
                                },
                                "0x278", "-"},
                    ListingCase{"LeftByAControllerThatEnded", "",
                                [](const std::string& path) {
                                    makeBox(path);
                                    const uint32_t pid = endedProcess();
                                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                                    // Puts an ended process's number in as the holder, as if a
                                    // controller had died without clearing it; the listing must
                                    // not name it.
                                    EXPECT_EQ(::pwrite(fd, &pid, sizeof pid,
                                                       offsetof(sim::SharedState, writerPid)),
                                              static_cast<ssize_t>(sizeof pid));
                                    ::close(fd);
                                    return std::unique_ptr<Backend>();
                                },
                                "0x378", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ListingNamesTheServiceThatHoldsTheBox) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", m_dir.path());
    const std::string path = m_dir / "box";
    // The service listens where the key of the box's path leads, so it is found without a box
    // file.
    ScriptedService service(m_dir / ("vantrelo/" + simBoxKey(path) + ".sock"));
    // Its file removed under it: the service is still the one to ask.
    EXPECT_EQ(listVirtualBox(options()),
              "virtual\t0x378\t" + path + "\t-\tvantrelod (box-1)\t0x378\n");
    auto backend = started();
    EXPECT_EQ(listVirtualBox(options()),
              "virtual\t0x378\t" + path + "\t-\tvantrelod (box-1)\t0x378\n");
}

TEST_F(SimTest, ListingGivesTheSettingThatKeepsTheBoxFromBeingDriven) {
    EXPECT_EQ(listVirtualBox(options("lpt1")),
              "error: WINIO_SIM_BOX_BASE is 'lpt1'; accepted values: 0x278, 0x378, 0x3bc");
    SimOptions mapped = options();
    // Well formed, but no use to a virtual box; 0x379 further down is rejected for the base
    // itself. The two get different messages.
    mapped.portMap = "0x378=/dev/parport1";
    EXPECT_THAT(listVirtualBox(mapped),
                testing::StartsWith("error: WINIO_PORT_MAP is '0x378=/dev/parport1', but the "
                                    "virtual relay box has only the ports"));
    mapped.portMap = "0x379=/dev/parport0";
    EXPECT_EQ(listVirtualBox(mapped),
              "error: WINIO_PORT_MAP: '0x379' is not one of the bases 0x278, 0x378, 0x3bc");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "box"));
}

} // namespace
} // namespace winio::test
