// vantrelo-relay as a user runs it: a child process on the virtual relay box,
// judged by the box's trace, its latched relays and the tool's exit status.
#include "support/trace.h"

#include "winio/simfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::latchSequence;
using testsupport::PortWrite;
using testsupport::Trace;

struct Result {
    int status = -1; // exit status; -1 if it did not end normally in time
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string executable = CLI_BIN;
    std::map<std::string, std::string> env; // added to or replacing ours
    std::string stdoutPath;                 // a file instead of a pipe
};

// Runs the tool and waits at most a few seconds: a refusal must come at once.
Result run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (options.env.count(entry.substr(0, entry.find('='))) == 0) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.env) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {options.executable};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdoutPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                         O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    Result result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!result.timedOut && WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    }
    return result;
}

std::string boxFile() {
    const char* path = std::getenv("WINIO_SIM_FILE");
    return path != nullptr ? path : "";
}

// The relays the box latched (the box hangs on 0x378).
uint8_t boxRelays() {
    winio::sim::Reader reader;
    EXPECT_TRUE(reader.open(boxFile()));
    return reader.snapshot().relays;
}

int lines(const std::string& text) {
    int n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

// Another controller of the box: the port library loaded and initialised in
// this process, as the window holds it.
class OtherController {
public:
    OtherController() {
        m_library = dlopen(WINIO_LIB, RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        auto init = reinterpret_cast<bool (*)()>(dlsym(m_library, "InitializeWinIo"));
        m_held = init != nullptr && init();
        EXPECT_TRUE(m_held) << "cannot hold the virtual box";
    }
    ~OtherController() {
        if (m_library != nullptr) {
            if (m_held) {
                reinterpret_cast<void (*)()>(dlsym(m_library, "ShutdownWinIo"))();
            }
            dlclose(m_library);
        }
    }
    OtherController(const OtherController&) = delete;
    OtherController& operator=(const OtherController&) = delete;

private:
    void* m_library = nullptr;
    bool m_held = false;
};

class RelayTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("WINIO_BACKEND"), "sim");
        ASSERT_FALSE(boxFile().empty());
        // A known start on every port.
        for (const char* base : {"0x278", "0x3bc", "0x378"}) {
            ASSERT_EQ(run({"--port", base, "set", "0"}).status, 0);
        }
    }

    // Latches start on the port, then runs args; the writes args caused.
    std::vector<PortWrite> after(const char* base, unsigned start,
                                 const std::vector<std::string>& args, Result* result) {
        EXPECT_EQ(run({"--port", base, "set", std::to_string(start)}).status, 0);
        Trace trace;
        *result = run(args);
        return trace.writes();
    }
};

struct LatchCase {
    const char* base;
    unsigned start;
    std::vector<std::string> args;
    unsigned latched;
};

TEST_F(RelayTool, EachCommandLatchesItsByteOnceOnItsPort) {
    const LatchCase cases[] = {
        {"0x378", 0x00, {"on", "3"}, 0x04},
        {"0x378", 0x05, {"on", "2", "8"}, 0x87},
        // Already on stays on: adding the value would carry into channel 2.
        {"0x378", 0x01, {"on", "1"}, 0x01},
        {"0x378", 0xFF, {"off", "1"}, 0xFE},
        {"0x378", 0x0F, {"off", "2", "3", "2"}, 0x09},
        // Already off stays off: subtracting would borrow all channels on.
        {"0x378", 0x00, {"off", "1"}, 0x00},
        {"0x378", 0x12, {"set", "255"}, 0xFF},
        {"0x378", 0x00, {"set", "0x5a"}, 0x5A},
        {"0x378", 0x00, {"set", "0XA5"}, 0xA5},
        {"0x378", 0xFF, {"set", "0"}, 0x00},
        {"0x378", 0x12, {"all-on"}, 0xFF},
        {"0x378", 0xF0, {"all-off"}, 0x00},
        {"0x278", 0x01, {"--port", "0x278", "on", "3"}, 0x05},
        {"0x278", 0x00, {"on", "3", "--port=0x278"}, 0x04},
        {"0x3bc", 0xFF, {"--port", "0x3BC", "off", "8"}, 0x7F},
        {"0x3bc", 0x00, {"--port=0x3bc", "set", "7"}, 0x07},
    };
    for (const LatchCase& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name + "from " + std::to_string(c.start));
        const unsigned base = static_cast<unsigned>(std::strtoul(c.base, nullptr, 16));
        Result result;
        const std::vector<PortWrite> writes = after(c.base, c.start, c.args, &result);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(writes, latchSequence(base, c.latched));
        if (base == 0x378) {
            EXPECT_EQ(boxRelays(), c.latched);
        }
    }
}

TEST_F(RelayTool, OnAndOffSwitchOnlyTheirChannel) {
    for (unsigned start : {0x00u, 0xA5u, 0xFFu}) {
        for (unsigned n = 1; n <= 8; ++n) {
            SCOPED_TRACE("channel " + std::to_string(n) + " from " + std::to_string(start));
            const unsigned bit = 1u << (n - 1);
            Result result;
            EXPECT_EQ(after("0x378", start, {"on", std::to_string(n)}, &result),
                      latchSequence(0x378, start | bit));
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(after("0x378", start, {"off", std::to_string(n)}, &result),
                      latchSequence(0x378, start & ~bit & 0xFF));
            EXPECT_EQ(result.status, 0);
        }
    }
}

TEST_F(RelayTool, StatusReadsWithoutWriting) {
    ASSERT_EQ(run({"set", "0x85"}).status, 0);
    ASSERT_EQ(run({"--port", "0x3bc", "set", "0x02"}).status, 0);
    const uint64_t latches = [] {
        winio::sim::Reader reader;
        EXPECT_TRUE(reader.open(boxFile()));
        return reader.snapshot().latchCount;
    }();
    Trace trace;

    const Result text = run({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "port 0x378 relay byte 0x85 (133)\n"
                        "1 第一路 on\n"
                        "2 第二路 off\n"
                        "3 第三路 on\n"
                        "4 第四路 off\n"
                        "5 第五路 off\n"
                        "6 第六路 off\n"
                        "7 第七路 off\n"
                        "8 第八路 on\n");

    const Result json = run({"status", "--json", "--port", "0x3bc"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"port\":\"0x3bc\",\"byte\":2,\"channels\":["
                        "{\"channel\":1,\"name\":\"第一路\",\"on\":false},"
                        "{\"channel\":2,\"name\":\"第二路\",\"on\":true},"
                        "{\"channel\":3,\"name\":\"第三路\",\"on\":false},"
                        "{\"channel\":4,\"name\":\"第四路\",\"on\":false},"
                        "{\"channel\":5,\"name\":\"第五路\",\"on\":false},"
                        "{\"channel\":6,\"name\":\"第六路\",\"on\":false},"
                        "{\"channel\":7,\"name\":\"第七路\",\"on\":false},"
                        "{\"channel\":8,\"name\":\"第八路\",\"on\":false}]}\n");

    // Neither start, reading, nor exit wrote anything.
    EXPECT_EQ(trace.writes(), std::vector<PortWrite>{});
    winio::sim::Reader reader;
    ASSERT_TRUE(reader.open(boxFile()));
    EXPECT_EQ(reader.snapshot().latchCount, latches);
    EXPECT_EQ(reader.snapshot().relays, 0x85);
}

// Bad input is judged before the port is touched: with the box held by
// another controller, a port attempt would end with status 1, not 2.
TEST_F(RelayTool, BadInputGetsOneLineAndStatusTwoWithoutTouchingThePort) {
    struct BadCase {
        std::vector<std::string> args;
        const char* message;
    };
    const BadCase cases[] = {
        {{"on", "9"}, "unknown channel '9'; the channels are 1 to 8"},
        {{"on", "0"}, "unknown channel '0'; the channels are 1 to 8"},
        {{"off", "3", "x"}, "unknown channel 'x'; the channels are 1 to 8"},
        {{"on", "-1"}, "unknown channel '-1'; the channels are 1 to 8"},
        {{"on", "0x1"}, "unknown channel '0x1'; the channels are 1 to 8"},
        {{"on"}, "on needs at least one channel (1 to 8)"},
        {{"off"}, "off needs at least one channel (1 to 8)"},
        {{"set", "256"}, "value '256' out of range; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", "0x100"},
         "value '0x100' out of range; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", "-1"}, "value '-1' out of range; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", "99999999999"},
         "value '99999999999' out of range; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", "1.5"},
         "value '1.5' is not a number; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", "0x"}, "value '0x' is not a number; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set", " 5"}, "value ' 5' is not a number; a relay byte is 0 to 255, decimal or 0x hex"},
        {{"set"}, "set needs one byte (0 to 255, decimal or 0x hex)"},
        {{"set", "1", "2"}, "set needs one byte (0 to 255, decimal or 0x hex)"},
        {{"toggle", "1"}, "unknown command 'toggle'; try --help"},
        {{}, "no command given; try --help"},
        {{"status", "3"}, "status takes no arguments, got '3'"},
        {{"all-on", "now"}, "all-on takes no arguments, got 'now'"},
        {{"--port", "0x10000", "status"},
         "unknown port '0x10000'; give 0x278, 0x378, 0x3bc, an address (0xd010) or a device "
         "(/dev/parport1)"},
        {{"--port=lpt1", "all-off"},
         "unknown port 'lpt1'; give 0x278, 0x378, 0x3bc, an address (0xd010) or a device "
         "(/dev/parport1)"},
        {{"--port", "/dev/parport0,0x278=0xd010", "status"},
         "unknown port '/dev/parport0,0x278=0xd010'; give 0x278, 0x378, 0x3bc, an address "
         "(0xd010) or a device (/dev/parport1)"},
        {{"--port", "/dev/parport0\v1", "status"},
         "unknown port '/dev/parport0?1'; give 0x278, 0x378, 0x3bc, an address (0xd010) or a "
         "device (/dev/parport1)"},
        {{"status", "--port"}, "--port needs a port: 0x278, 0x378, 0x3bc, an address or a device"},
        {{"ports", "all"}, "ports takes no arguments, got 'all'"},
        {{"--force", "all-on"}, "unknown option '--force'; try --help"},
        {{"on", "1", "--json"}, "--json goes with status only"},
        // A line break typed into a word stays out of the one line.
        {{"on", "1\n2"}, "unknown channel '1?2'; the channels are 1 to 8"},
        {{"status\t"}, "unknown command 'status?'; try --help"},
    };
    OtherController window;
    Trace trace;
    for (const BadCase& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        const Result result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string("vantrelo-relay: ") + c.message + "\n");
        EXPECT_EQ(result.out, "");
    }
    // Help and version answer at once too, on standard output.
    const Result help = run({"on", "9", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vantrelo-relay [--port PORT] COMMAND\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vantrelo-relay 1.1\n");
    EXPECT_EQ(trace.writes(), std::vector<PortWrite>{});
}

TEST_F(RelayTool, RefusedAtOnceWhileAnotherControllerHoldsTheBox) {
    ASSERT_EQ(run({"set", "0x21"}).status, 0);
    {
        OtherController window;
        Trace trace;
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"on", "3"}, {"status"}, {"all-off"}}) {
            SCOPED_TRACE(args.front());
            const Result result = run(args);
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // The library's reason names the holder.
            EXPECT_EQ(result.err.rfind("libwinio: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find("process " + std::to_string(getpid())), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(
                          "vantrelo-relay: the port library libwinio.so found no usable port\n"),
                      std::string::npos)
                << result.err;
        }
        EXPECT_EQ(trace.writes(), std::vector<PortWrite>{});
        EXPECT_EQ(boxRelays(), 0x21);
    }
    // Once the other controller let go, the tool drives the box again.
    EXPECT_EQ(run({"on", "3"}).status, 0);
    EXPECT_EQ(boxRelays(), 0x25);
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "vantrelo-cli-XXXXXX").string();
        m_path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        EXPECT_FALSE(m_path.empty());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path path() const { return m_path; }

private:
    fs::path m_path;
};

// The tool on its own in a folder, with the given library as its libwinio.so.
std::string toolBeside(const TempFolder& folder, const char* library) {
    const fs::path tool = folder.path() / "vantrelo-relay";
    fs::copy_file(CLI_BIN, tool);
    if (library != nullptr) {
        fs::copy_file(library, folder.path() / "libwinio.so");
    }
    return tool.string();
}

TEST(RelayToolPort, ThePortCannotBeUsed) {
    {
        SCOPED_TRACE("no such backend");
        RunOptions options;
        options.env = {{"WINIO_BACKEND", "nope"}};
        const Result result = run({"on", "1"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("libwinio: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("'nope'"), std::string::npos) << result.err;
        const std::string last =
            "vantrelo-relay: the port library libwinio.so found no usable port\n";
        EXPECT_TRUE(result.err.ends_with(last)) << result.err;
    }
    {
        SCOPED_TRACE("no port library");
        TempFolder folder;
        RunOptions options;
        options.executable = toolBeside(folder, nullptr);
        const Result result = run({"status"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("vantrelo-relay: cannot use the port library libwinio.so: ", 0),
                  0u)
            << result.err;
        EXPECT_NE(result.err.find("cannot open shared object file"), std::string::npos);
        EXPECT_EQ(lines(result.err), 1);
    }
}

// A port that is no base means a card's port; the virtual box has none, so
// nothing may be latched on 0x378 in its place.
TEST_F(RelayTool, APortElsewhereIsRefusedOnTheVirtualBoxAndAFaultyMappingCannotList) {
    Trace trace;
    for (const char* target : {"0xd010", "/dev/parport1"}) {
        SCOPED_TRACE(target);
        const Result result = run({"--port", target, "on", "1"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(std::string("libwinio: WINIO_PORT_MAP is '0x378=") + target +
                                       "', but the virtual relay box has only the ports",
                                   0),
                  0u)
            << result.err;
    }
    EXPECT_EQ(trace.writes(), std::vector<PortWrite>{});

    RunOptions options;
    options.env = {{"WINIO_PORT_MAP", "0x379=/dev/parport0"}};
    const Result listing = run({"ports"}, options);
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.out, "");
    EXPECT_EQ(listing.err, "vantrelo-relay: WINIO_PORT_MAP: '0x379' is not one of the bases "
                           "0x278, 0x378, 0x3bc\n");
}

// The library may reach some ports and not others; the relay routines ignore
// its failures, so the tool must notice them itself.
TEST(RelayToolPort, APortTheLibraryDoesNotReachIsRefusedBeforeAnyWrite) {
    TempFolder folder;
    const std::string tool = toolBeside(folder, FAKE_PARTIAL_LIB);
    const std::string log = (folder.path() / "writes").string();
    RunOptions options;
    options.executable = tool;
    options.env = {{"FAKE_WINIO_TRACE", log}};
    Trace writes(log);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--port", "0x278", "all-off"}, {"--port", "0x3bc", "status"}}) {
        SCOPED_TRACE(args[1]);
        const Result result = run(args, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "vantrelo-relay: port " + args[1] +
                                  " cannot be used: the port library reaches no parallel port "
                                  "there (missing, or held by another program)\n");
    }
    EXPECT_EQ(writes.writes(), std::vector<PortWrite>{});
    // The port it does reach works.
    EXPECT_EQ(run({"on", "2"}, options).status, 0);
    EXPECT_EQ(writes.writes(), latchSequence(0x378, 0x02));
}

TEST(RelayToolPort, AWriteThatDoesNotReachThePortIsAFailure) {
    TempFolder folder;
    RunOptions options;
    options.executable = toolBeside(folder, FAKE_DROPDATA_LIB);
    const Result result = run({"on", "3"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vantrelo-relay: port 0x378 reads back 0x00 after latching 0x04; the "
                          "relays may not have switched\n");
}

TEST(RelayToolPort, OutputThatCannotBeWrittenIsAFailure) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    RunOptions options;
    options.stdoutPath = "/dev/full";
    const Result result = run({"status"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("vantrelo-relay: cannot write the output: ", 0), 0u) << result.err;
}

} // namespace
