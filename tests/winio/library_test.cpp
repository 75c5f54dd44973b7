// What the entry points tell on standard error, over a backend of the test's
// own: a base that cannot be driven is reported, once, with its reason.
#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Serves 0x378 only; the other bases fail with a reason that can change.
class OneBaseBackend final : public Backend {
public:
    explicit OneBaseBackend(std::map<int, std::string>* reasons) : m_reasons(reasons) {}
    bool init(std::string*) override { return true; }
    void shutdown() override {}
    bool read(uint16_t port, uint8_t* value) override {
        *value = 0x5A;
        return lptBaseIndex(port) == 1;
    }
    bool write(uint16_t port, uint8_t) override { return lptBaseIndex(port) == 1; }
    std::string refusal(uint16_t port) const override {
        const int i = lptBaseIndex(port);
        return i == 1 || !m_reasons->count(i) ? std::string() : m_reasons->at(i);
    }

private:
    std::map<int, std::string>* m_reasons;
};

class LibraryReports : public testing::Test {
protected:
    Library library{[this](const char*, std::string*) -> std::unique_ptr<Backend> {
                        return std::make_unique<OneBaseBackend>(&reasons);
                    },
                    [this](const std::string& text) { said.push_back(text); }};
    std::map<int, std::string> reasons{{0, "0x278: held by lp0"}, {2, ""}};
    std::vector<std::string> said;
};

TEST_F(LibraryReports, UnusableBaseOnceWhileTheOtherWorks) {
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_THAT(said, IsEmpty());
    EXPECT_TRUE(library.setPortVal(0x378, 1, 1));
    uint32_t value = 0;
    // The status poll reads the chosen port again and again.
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
        EXPECT_EQ(value, 0u);
        EXPECT_FALSE(library.setPortVal(0x27A, 1, 1));
    }
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0"));
    // A new reason is news; a base with nothing to tell stays quiet.
    reasons[0] = "0x278: held by ppdev0";
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    EXPECT_FALSE(library.getPortVal(0x3BC, &value, 1));
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0", "0x278: held by ppdev0"));
    EXPECT_TRUE(library.getPortVal(0x378, &value, 1));
    EXPECT_EQ(value, 0x5Au);
}

TEST_F(LibraryReports, AfterARestartTheReasonIsToldAgain) {
    ASSERT_TRUE(library.initialize(nullptr));
    uint32_t value = 0;
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    library.shutdown();
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0", "0x278: held by lp0"));
}

// A box that a service holds, against a service of the test's own that
// answers as told: the library's side of the socket.
class ScriptedService {
public:
    explicit ScriptedService(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedService() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    // Every line a program sent, in order.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    int connections() const { return m_connections; }
    // From now on the connection is closed, as by a service that ended.
    std::atomic<bool> gone{false};
    // From now on nothing is answered, as by a stuck service.
    std::atomic<bool> silent{false};

private:
    void serve() {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            ++m_connections;
            std::string line;
            char c = 0;
            while (!m_stop && !gone && ::recv(client, &c, 1, 0) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_lines.push_back(line);
                }
                if (gone) {
                    break;
                }
                const std::string reply = line.starts_with("HELLO") ? "OK box-1\n"
                                          : line == "READ"          ? "BYTE 0x42\n"
                                                                    : "OK\n";
                if (!silent) {
                    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                line.clear();
            }
            ::close(client);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

// Held by a service until init is allowed; records what reaches the port.
class HeldBackend final : public Backend {
public:
    HeldBackend(bool* free, std::vector<std::pair<uint16_t, uint8_t>>* writes, std::string key)
        : m_free(free), m_writes(writes), m_key(std::move(key)) {}
    bool init(std::string* error) override {
        *error = "another controller (vantrelod, process 1) holds the box";
        return *m_free;
    }
    void shutdown() override {}
    bool read(uint16_t, uint8_t* value) override {
        *value = 0;
        return true;
    }
    bool write(uint16_t port, uint8_t value) override {
        m_writes->emplace_back(port, value);
        return true;
    }
    std::string refusal(uint16_t) const override { return {}; }
    std::string boxKey(uint16_t) override { return m_key; }

private:
    bool* m_free;
    std::vector<std::pair<uint16_t, uint8_t>>* m_writes;
    std::string m_key;
};

class ThroughAService : public testing::Test {
protected:
    ThroughAService() {
        char tmpl[] = "/tmp/winio-service-XXXXXX";
        m_dir = mkdtemp(tmpl);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        m_key = "test-" + std::to_string(getpid());
        service = std::make_unique<ScriptedService>(m_dir + "/vantrelo/" + m_key + ".sock");
    }
    ~ThroughAService() override {
        service.reset();
        std::filesystem::remove_all(m_dir);
    }
    // The latch as a program writes it.
    bool latch(uint8_t byte) {
        return library.setPortVal(0x378, byte, 1) && library.setPortVal(0x37A, 0x00, 1) &&
               library.setPortVal(0x37A, 0x01, 1) && library.setPortVal(0x37A, 0x00, 1);
    }
    std::string m_dir, m_key;
    std::unique_ptr<ScriptedService> service;
    bool free = false;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::vector<std::string> said;
    Library library{[this](const char*, std::string*) -> std::unique_ptr<Backend> {
                        return std::make_unique<HeldBackend>(&free, &writes, m_key);
                    },
                    [this](const std::string& text) { said.push_back(text); }, "tester"};
};

TEST_F(ThroughAService, TheLatchGoesThroughItAndThePortIsTakenWhenItEnds) {
    ASSERT_TRUE(library.initialize(nullptr));
    ASSERT_TRUE(latch(0x05));
    uint32_t value = 0;
    ASSERT_TRUE(library.getPortVal(0x378, &value, 1));
    EXPECT_EQ(value, 0x42u);
    EXPECT_THAT(service->lines(),
                ElementsAre("HELLO 0x378 tester", "DATA 0x05", "LATCH 0x05", "READ"));
    EXPECT_EQ(library.holder(0x378), "vantrelod (box-1)");
    EXPECT_THAT(writes, IsEmpty());

    // It ends between a program's byte and its strobe: the port, free now,
    // gets the byte before the strobe, never a strobe alone.
    free = true;
    ASSERT_TRUE(library.setPortVal(0x378, 0x09, 1));
    ASSERT_TRUE(library.setPortVal(0x37A, 0x00, 1));
    service->gone = true;
    ASSERT_TRUE(library.setPortVal(0x37A, 0x01, 1));
    EXPECT_THAT(writes, ElementsAre(std::pair<uint16_t, uint8_t>{0x378, 0x09},
                                    std::pair<uint16_t, uint8_t>{0x37A, 0x01}));
    EXPECT_EQ(library.holder(0x378), "");
    EXPECT_THAT(said, testing::Contains("0x378: vantrelod (box-1) has stopped; the port is "
                                        "driven directly again"));
}

TEST_F(ThroughAService, AStuckServiceFailsOnceThenAtOnceUntilItIsAskedAgain) {
    ASSERT_TRUE(library.initialize(nullptr));
    ASSERT_TRUE(latch(0x01));
    service->silent = true;
    EXPECT_FALSE(library.setPortVal(0x378, 0x03, 1));
    // The status poll that follows does not wait on it again.
    uint32_t value = 0;
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_FALSE(library.getPortVal(0x378, &value, 1));
    }
    EXPECT_EQ(service->connections(), 1);
    EXPECT_THAT(said, testing::Contains(testing::HasSubstr("did not answer within 300 ms")));
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& s) {
                                return s.find("did not answer") != std::string::npos;
                            }),
              1);
}

} // namespace
} // namespace winio::test
