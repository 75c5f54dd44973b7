// libwinio.so as the program sees it: loaded at run time, its ten entry
// points looked up by name, the backend chosen by WINIO_BACKEND.
#include "simfile.h"
#include "testutil.h"
#include "winio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace winio::test {
namespace {

using testing::HasSubstr;

// Collects what is written to standard error (file descriptor 2) in a scope.
class StderrCapture {
public:
    StderrCapture() : m_file(m_dir / "stderr") {
        // Anything still buffered goes to the real standard error first, otherwise it would be
        // flushed later into the capture file.
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the same open file, so the extra descriptor can go.
        close(fd);
    }
    // Covers a test that leaves early, for example through a failed ASSERT, without having called
    // text().
    ~StderrCapture() { restore(); }
    // Ends the capture: descriptor 2 is put back before the file is read, so output after the
    // first call goes to the real standard error and a second call returns the same text.
    std::string text() {
        restore();
        return readFile(m_file);
    }

private:
    // Runs at most once per capture; m_saved is -1 afterwards, so the destructor does nothing
    // after text(). The flush has to come before dup2, while descriptor 2 still leads to the file.
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    // Declared before m_file because the constructor builds that path from it.
    TempDir m_dir;
    std::string m_file;
    int m_saved = -1;
};

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives two
// lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The library is loaded once for the suite, so its state outlives a single test; shutting it down
// after each one keeps a claimed backend from leaking into the next.
class Library : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The full path from our own folder: under AddressSanitizer dlopen
        // runs from the sanitizer's library, whose RUNPATH lacks $ORIGIN.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const std::string path = self.substr(0, self.rfind('/')) + "/libwinio.so";
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
        // RTLD_LOCAL keeps the library's names out of the global scope, so the tests reach them
        // through dlsym.
        s_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (s_handle)
            dlclose(s_handle);
        s_handle = nullptr;
    }
    // The cast is unchecked: Fn must be the type that belongs to name, and an absent name gives a
    // null pointer.
    template <typename Fn> static Fn entry(const char* name) {
        return reinterpret_cast<Fn>(dlsym(s_handle, name));
    }
    // Runs after the test body's locals are gone, so the ScopedEnv objects have already ended,
    // while m_dir still exists. It is also called when nothing was initialised.
    void TearDown() override { entry<ShutdownWinIoFn>("ShutdownWinIo")(); }

    inline static void* s_handle = nullptr;
    TempDir m_dir;
};

TEST_F(Library, ExportsAllTenEntryPointsByName) {
    for (const char* name :
         {"InitializeWinIo", "ShutdownWinIo", "MapPhysToLin", "UnmapPhysicalMemory", "GetPhysLong",
          "SetPhysLong", "GetPortVal", "SetPortVal", "InstallWinIoDriver", "RemoveWinIoDriver"})
        EXPECT_NE(dlsym(s_handle, name), nullptr) << name;
}

// The two optional entry points: a short buffer gets a cut, terminated text
// and the full length, and a faulty mapping comes back as its message.
TEST_F(Library, PortListAndDescriptionFillTheBufferTheyAreGiven) {
    const auto list = entry<WinIoListPortsFn>("WinIoListPorts");
    const auto describe = entry<WinIoDescribePortFn>("WinIoDescribePort");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(describe, nullptr);
    char text[16];
    // Filling with 'x' leaves no zero byte in the buffer, so a terminator found later was written
    // by the call.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(describe(0x378, text, sizeof text), 0u) << "nothing before initialisation";
    EXPECT_STREQ(text, "");

    ScopedEnv map("WINIO_PORT_MAP", "0x377=/dev/parport0");
    const std::string message = "error: WINIO_PORT_MAP: '0x377' is not one of the bases 0x278, "
                                "0x378, 0x3bc";
    // A null buffer of size 0 just asks for the length.
    EXPECT_EQ(list(nullptr, 0), message.size());
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(list(text, sizeof text), message.size());
    // 16 bytes hold 15 characters and the terminator, so the text is cut to "error: WINIO_PO"
    // while the returned length stays that of the whole message.
    EXPECT_EQ(std::string(text), message.substr(0, sizeof text - 1));
}

// On the virtual PC the list is its one port, the box: without it made, and
// then held by this program.
TEST_F(Library, PortListOnTheVirtualBoxIsTheBoxsRow) {
    ScopedEnv backend("WINIO_BACKEND", "sim");
    ScopedEnv file("WINIO_SIM_FILE", m_dir / "box");
    ScopedEnv map("WINIO_PORT_MAP", std::nullopt);
    const auto list = entry<WinIoListPortsFn>("WinIoListPorts");
    // Asks for the length first, then fills a buffer one byte larger for the terminator; resizing
    // to the returned length drops that byte again.
    const auto listed = [&] {
        std::string text(list(nullptr, 0) + 1, '\0');
        text.resize(list(text.data(), text.size()));
        return text;
    };
    const std::string row = "virtual\t0x378\t" + (m_dir / "box") + "\t-\t";
    EXPECT_EQ(listed(), row + "-\t0x378\n");
    // Listing must not create the box file; only initialisation may.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "box"));

    ASSERT_TRUE(entry<InitializeWinIoFn>("InitializeWinIo")());
    // The expected holder name is read from the kernel, which cuts long names to 15 characters, so
    // the binary's file name might not match. The trailing newline is removed.
    std::string self = readFile("/proc/self/comm");
    self = self.substr(0, self.find('\n'));
    EXPECT_EQ(listed(), row + self + " (process " + std::to_string(getpid()) + ")\t0x378\n");
}

TEST_F(Library, PhysicalMemoryAndDriverCallsFail) {
    // Starts out non-null so that the check below proves the failed call cleared it.
    void* handle = &handle;
    EXPECT_EQ(entry<MapPhysToLinFn>("MapPhysToLin")(0xA0000, 4096, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
    uint8_t byte = 0;
    EXPECT_FALSE(entry<UnmapPhysicalMemoryFn>("UnmapPhysicalMemory")(&byte, &byte));
    uint32_t value = 0;
    EXPECT_FALSE(entry<GetPhysLongFn>("GetPhysLong")(0xA0000, &value));
    EXPECT_FALSE(entry<SetPhysLongFn>("SetPhysLong")(0xA0000, 1));
    EXPECT_FALSE(entry<InstallWinIoDriverFn>("InstallWinIoDriver")("WinIo.sys", false));
    EXPECT_FALSE(entry<RemoveWinIoDriverFn>("RemoveWinIoDriver")());
}

TEST_F(Library, PortsFailBeforeInitialisation) {
    // A non-zero start value shows that a failed read stores 0 instead of leaving the variable
    // alone.
    uint32_t value = 0xDEAD;
    EXPECT_FALSE(entry<GetPortValFn>("GetPortVal")(0x378, &value, 1));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(entry<SetPortValFn>("SetPortVal")(0x378, 1, 1));
}

TEST_F(Library, UnknownBackendFailsNamingTheAcceptedOnes) {
    ScopedEnv file("WINIO_SIM_FILE", m_dir / "box");
    // Names must match exactly: "SIM" differs in case and "ppdev " has a trailing space, which the
    // quotes in the message make visible.
    for (const char* name : {"bogus", "SIM", "ppdev "}) {
        ScopedEnv backend("WINIO_BACKEND", name);
        StderrCapture capture;
        EXPECT_FALSE(entry<InitializeWinIoFn>("InitializeWinIo")()) << name;
        const std::string text = capture.text();
        EXPECT_THAT(text, HasSubstr(std::string("'") + name + "'"));
        EXPECT_THAT(text, HasSubstr("accepted values: ppdev, direct, sim"));
        // With start position 0, rfind matches only at the beginning of the line, so 0 means that
        // the prefix is there.
        for (const std::string& line : lines(text))
            EXPECT_EQ(line.rfind("libwinio: ", 0), 0u) << line;
        uint32_t value = 0xDEAD;
        EXPECT_FALSE(entry<GetPortValFn>("GetPortVal")(0x378, &value, 1));
        EXPECT_EQ(value, 0u);
    }
    // Never a silent fallback to the simulator.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "box"));
}

TEST_F(Library, DefaultBackendWithoutPortsSaysWhatToDo) {
    // With parallel ports present the default backend might start, and the failure expected here
    // would not occur.
    if (std::filesystem::exists("/proc/sys/dev/parport"))
        GTEST_SKIP() << "this machine has parallel ports";
    ScopedEnv backend("WINIO_BACKEND", std::nullopt);
    ScopedEnv file("WINIO_SIM_FILE", m_dir / "box");
    StderrCapture capture;
    EXPECT_FALSE(entry<InitializeWinIoFn>("InitializeWinIo")());
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("modprobe parport_pc ppdev"));
    EXPECT_THAT(text, HasSubstr("WINIO_BACKEND=sim"));
    for (const std::string& line : lines(text))
        EXPECT_EQ(line.rfind("libwinio: ", 0), 0u) << line;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "box"));
}

TEST_F(Library, SimBackendServesByteAccessesQuietly) {
    ScopedEnv backend("WINIO_BACKEND", "sim");
    ScopedEnv file("WINIO_SIM_FILE", m_dir / "box");
    ScopedEnv trace("WINIO_SIM_TRACE", m_dir / "trace");
    const auto init = entry<InitializeWinIoFn>("InitializeWinIo");
    const auto get = entry<GetPortValFn>("GetPortVal");
    const auto set = entry<SetPortValFn>("SetPortVal");
    StderrCapture capture;
    ASSERT_TRUE(init());
    EXPECT_TRUE(init()) << "a second call keeps the claim";

    // Only the low byte of the value reaches an 8-bit register.
    EXPECT_TRUE(set(0x378, 0x1FF, 1));
    // Bit 0 of the control register goes up and down again; the relays are expected to show the
    // data byte after this pulse.
    for (uint32_t control : {0x00, 0x01, 0x00})
        EXPECT_TRUE(set(0x37A, control, 1));
    uint32_t value = 0;
    EXPECT_TRUE(get(0x378, &value, 1));
    EXPECT_EQ(value, 0xFFu);
    // Only size 1 is accepted. A refused read zeroes the value, and a refused write must leave no
    // line in the trace checked at the end.
    for (uint8_t size : {0, 2, 4}) {
        value = 0xDEAD;
        EXPECT_FALSE(get(0x378, &value, size)) << int(size);
        EXPECT_EQ(value, 0u);
        EXPECT_FALSE(set(0x378, 0, size)) << int(size);
    }
    value = 0xDEAD;
    EXPECT_FALSE(get(0x3F8, &value, 1));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(get(0x378, nullptr, 1));

    // The reader stays open across the shutdown, so it can watch the writer's process id go to 0
    // while the relays keep their state.
    sim::Reader reader;
    ASSERT_TRUE(reader.open(m_dir / "box"));
    EXPECT_EQ(reader.snapshot().relays, 0xFF);
    EXPECT_EQ(reader.snapshot().writerPid, static_cast<uint32_t>(getpid()));
    entry<ShutdownWinIoFn>("ShutdownWinIo")();
    // A repeated shutdown must be harmless; TearDown calls it once more.
    entry<ShutdownWinIoFn>("ShutdownWinIo")();
    EXPECT_EQ(reader.snapshot().writerPid, 0u);
    EXPECT_EQ(reader.snapshot().relays, 0xFF) << "shutdown writes nothing";
    EXPECT_FALSE(set(0x378, 0, 1));
    // Read last, because text() ends the capture and every call above has to be silent.
    EXPECT_EQ(capture.text(), "");

    std::vector<std::string> traced;
    for (const std::string& line : lines(readFile(m_dir / "trace")))
        traced.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(traced,
              (std::vector<std::string>{"0x378 0xff", "0x37a 0x00", "0x37a 0x01", "0x37a 0x00"}));
}

TEST_F(Library, SimProblemsAreReported) {
    ScopedEnv backend("WINIO_BACKEND", "sim");
    ScopedEnv file("WINIO_SIM_FILE", m_dir / "box");
    // An existing file with foreign content has to be refused by name, not taken over as a box.
    writeFile(m_dir / "box", "not a relay box");
    StderrCapture capture;
    EXPECT_FALSE(entry<InitializeWinIoFn>("InitializeWinIo")());
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("libwinio: refusing " + (m_dir / "box")));
    // The hint to choose the simulator belongs to the case without ports; here it is already
    // chosen.
    EXPECT_THAT(text, testing::Not(HasSubstr("WINIO_BACKEND=sim")));
}

} // namespace
} // namespace winio::test
