// What the entry points tell on standard error, over a backend of the test's
// own: a base that cannot be driven is reported, once, with its reason.
#include "fakeservice.h"
#include "library.h"
#include "sim.h"
#include "simfile.h"
#include "testutil.h"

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
#include <utility>

namespace winio::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Serves 0x378 only; the other bases fail with a reason that can change.
class OneBaseBackend final : public Backend {
public:
    // The map is borrowed from the fixture, not copied: a reason changed there during a test shows
    // in the next refusal(). It has to stay alive as long as the backend can be asked.
    explicit OneBaseBackend(std::map<int, std::string>* reasons) : m_reasons(reasons) {}
    bool init(std::string*) override { return true; }
    void shutdown() override {}
    // The value is set before the port is judged, so even a refused read hands back 0x5A. The
    // tests that expect 0 after a failure therefore check the library's own clearing.
    bool read(uint16_t port, uint8_t* value) override {
        *value = 0x5A;
        return lptBaseIndex(port) == 1;
    }
    bool write(uint16_t port, uint8_t) override { return lptBaseIndex(port) == 1; }
    // A base without an entry gives an empty text; count() comes first because at() would throw
    // for it. Base 1 has no reason even if the map holds one.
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
    // The keys are base indexes: 0 is 0x278, 1 is 0x378, 2 is 0x3BC. The empty text for 2 makes a
    // base that fails without saying why.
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
        // 0x278 and 0x27A are the data and control registers of one base, so five rounds give ten
        // refusals with one reason, and one message is expected.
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
    // Shutdown has to drop what was already told: the reason stays the same here, and within one
    // run it would be told once.
    library.shutdown();
    ASSERT_TRUE(library.initialize(nullptr));
    EXPECT_FALSE(library.getPortVal(0x278, &value, 1));
    EXPECT_THAT(said, ElementsAre("0x278: held by lp0", "0x278: held by lp0"));
}

// Held by a service until init is allowed; records what reaches the port.
class HeldBackend final : public Backend {
public:
    // free and writes point into the fixture, so a test can let a later init succeed, and the list
    // of writes does not depend on the backend's life.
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
    // Nothing here looks at whether init succeeded, so a write sent while the service holds the
    // box would show up in the list.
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
        // mkdtemp writes the final name over the X's, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/winio-service-XXXXXX";
        m_dir = mkdtemp(tmpl);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        // One key serves both sides: it names the socket below, and HeldBackend::boxKey hands it
        // to the library, which so comes to this service.
        m_key = "test-" + std::to_string(getpid());
        service = std::make_unique<ScriptedService>(m_dir + "/vantrelo/" + m_key + ".sock");
    }
    ~ThroughAService() override {
        service.reset();
        std::filesystem::remove_all(m_dir);
    }
    // The latch as a program writes it.
    bool latch(uint8_t byte) {
        // Data byte first, then control low, high, low: the box takes the byte on the rise of bit
        // 0. The chain stops at the first write that fails.
        return library.setPortVal(0x378, byte, 1) && library.setPortVal(0x37A, 0x00, 1) &&
               library.setPortVal(0x37A, 0x01, 1) && library.setPortVal(0x37A, 0x00, 1);
    }
    std::string m_dir, m_key;
    std::unique_ptr<ScriptedService> service;
    bool free = false;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::vector<std::string> said;
    // The lambdas use the members above. Standing last, the library is built after them and
    // destroyed before them.
    Library library{[this](const char*, std::string*) -> std::unique_ptr<Backend> {
                        return std::make_unique<HeldBackend>(&free, &writes, m_key);
                    },
                    [this](const std::string& text) { said.push_back(text); }, "tester"};
};

TEST_F(ThroughAService, TheLatchGoesThroughItAndThePortIsTakenWhenItEnds) {
    // The backend's init fails here, since free is false; initialize still succeeds because the
    // service answers.
    ASSERT_TRUE(library.initialize(nullptr));
    ASSERT_TRUE(latch(0x05));
    uint32_t value = 0;
    ASSERT_TRUE(library.getPortVal(0x378, &value, 1));
    // HeldBackend reads 0, so 0x42 can only be the service's answer.
    EXPECT_EQ(value, 0x42u);
    // The three strobe writes become one LATCH, sent for the rise and carrying the byte; the
    // writes of 0 send nothing.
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
    // This is the first access after the service has gone, so the library must find that out, take
    // the port and resend 0x09 within this one call.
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
    // The count is taken after the latch, when the connection exists; a poll that tried to connect
    // again would raise it.
    const int connected = service->connections();
    service->silent = true;
    EXPECT_FALSE(library.setPortVal(0x378, 0x03, 1));
    // The status poll that follows does not wait on it again.
    uint32_t value = 0;
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_FALSE(library.getPortVal(0x378, &value, 1));
    }
    EXPECT_EQ(service->connections(), connected);
    EXPECT_THAT(said, testing::Contains(testing::HasSubstr("did not answer within 300 ms")));
    // Other messages may be in the list, so the matching ones are counted: one for the failed
    // write, none for the five polls.
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& s) {
                                return s.find("did not answer") != std::string::npos;
                            }),
              1);
}

// The virtual box of a service, whose file may be gone: a program goes
// through the service and never makes a second box at the path.
class BesideAService : public testing::Test {
protected:
    std::string box() const { return m_dir / "box"; }
    std::string socketPath() const { return m_dir / ("vantrelo/" + simBoxKey(box()) + ".sock"); }
    bool latch(uint8_t byte) {
        return library.setPortVal(0x378, byte, 1) && library.setPortVal(0x37A, 0x00, 1) &&
               library.setPortVal(0x37A, 0x01, 1) && library.setPortVal(0x37A, 0x00, 1);
    }
    uint8_t relays() const {
        sim::Reader reader;
        EXPECT_TRUE(reader.open(box()));
        return reader.snapshot().relays;
    }
    TempDir m_dir;
    // Built from m_dir, so it has to be declared after it. The socket path above lies under this
    // same folder.
    ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};
    std::vector<std::string> said;
    Library library{[this](const char*, std::string*) -> std::unique_ptr<Backend> {
                        return makeSimBackend({box(), "", "", "", ""});
                    },
                    [this](const std::string& text) { said.push_back(text); }, "tester"};
};

TEST_F(BesideAService, NoBoxIsMadeWhileItAnswersAndOneIsOnceItHasStopped) {
    auto service = std::make_unique<ScriptedService>(socketPath());
    ASSERT_TRUE(library.initialize("sim"));
    ASSERT_TRUE(latch(0x05));
    EXPECT_THAT(service->lines(), ElementsAre("HELLO 0x378 tester", "DATA 0x05", "LATCH 0x05"));
    EXPECT_EQ(library.holder(0x378), "vantrelod (box-1)");
    EXPECT_THAT(said, IsEmpty()) << "a program shows the holder itself";
    EXPECT_FALSE(std::filesystem::exists(box()));

    service.reset();
    ASSERT_TRUE(latch(0x0A));
    EXPECT_EQ(library.holder(0x378), "");
    EXPECT_EQ(relays(), 0x0A);
    EXPECT_THAT(said, ElementsAre("0x378: vantrelod (box-1) has stopped; the port is driven "
                                  "directly again"));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> verbs; // the requests the service answers NO
    const char* told;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class BesideARefusingService : public BesideAService,
                               public testing::WithParamInterface<RefusalCase> {};

TEST_P(BesideARefusingService, AccessesFailWithItsReasonAndNoBoxIsMade) {
    ScriptedService service(socketPath());
    for (const std::string& verb : GetParam().verbs)
        service.refuse(verb, "the box file is gone");
    ASSERT_TRUE(library.initialize("sim"));
    // The status poll and the user's clicks go on trying.
    uint32_t value = 0xDEAD;
    // value starts as 0xDEAD, so the first round shows that a failed read clears it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(latch(0x05));
        EXPECT_FALSE(library.getPortVal(0x378, &value, 1));
        EXPECT_EQ(value, 0u);
    }
    EXPECT_THAT(said, ElementsAre(GetParam().told));
    EXPECT_FALSE(std::filesystem::exists(box()));
}

// When HELLO is refused, the message has just the port and the reason. When the greeting went
// through and a later request is refused, the service's name stands before the reason.
INSTANTIATE_TEST_SUITE_P(
    Requests, BesideARefusingService,
    testing::Values(RefusalCase{"Hello", {"HELLO"}, "0x378: the box file is gone"},
                    // What a service that lost its box answers.
                    RefusalCase{"Switching",
                                {"DATA", "LATCH", "READ"},
                                "0x378: vantrelod (box-1) refused: the box file is gone"}),
    [](const auto& info) { return std::string(info.param.name); });

// The socket of a service that was killed: the box is the program's to
// take, and what keeps it from the box is told at once.
TEST_F(BesideAService, ASocketNobodyListensOnIsNoService) {
    { ScriptedService killed(socketPath()); }
    // Ending the service leaves its socket file behind; without this check the test could pass
    // with no socket at all.
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    // A file that is no box makes the failure come from the box itself, which shows that the dead
    // socket was passed over.
    writeFile(box(), "not a relay box");
    EXPECT_FALSE(library.initialize("sim"));
    EXPECT_THAT(said, ElementsAre(testing::StartsWith("refusing " + box())));

    said.clear();
    ASSERT_EQ(std::remove(box().c_str()), 0);
    ASSERT_TRUE(library.initialize("sim"));
    ASSERT_TRUE(latch(0x11));
    EXPECT_EQ(relays(), 0x11);
    EXPECT_EQ(library.holder(0x378), "");
    EXPECT_THAT(said, IsEmpty());
}

// A box lost, back and lost again is news both times.
TEST(LibraryOnTheVirtualBox, ABoxLostASecondTimeIsToldAgain) {
    TempDir dir;
    // Captured by reference below, so adding to it moves the backend's time without waiting.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> said;
    Library library(
        [&](const char*, std::string*) -> std::unique_ptr<Backend> {
            return makeSimBackend({dir / "box", "", "", "", ""}, [&] { return now; });
        },
        [&](const std::string& text) { said.push_back(text); });
    ASSERT_TRUE(library.initialize("sim"));
    ASSERT_TRUE(library.setPortVal(0x378, 0x01, 1));
    const std::string lost = "the virtual relay box " + dir / "box" +
                             " shrank to 0 bytes (someone truncated it); port access stops until "
                             "a whole box file is back at that path";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(truncate((dir / "box").c_str(), 0), 0);
        uint32_t value = 0;
        EXPECT_FALSE(library.setPortVal(0x378, 0x02, 1));
        EXPECT_FALSE(library.getPortVal(0x378, &value, 1));
        // Two refused accesses add one message per round, so the count equals the round.
        EXPECT_EQ(std::count(said.begin(), said.end(), lost), round);
        // A whole box made elsewhere and moved into place.
        {
            // The maker must be gone before the rename: a box still held by another controller is
            // not taken.
            auto other = makeSimBackend({dir / "other", "", "", "", ""});
            std::string error;
            ASSERT_TRUE(other->init(&error)) << error;
        }
        ASSERT_EQ(rename((dir / "other").c_str(), (dir / "box").c_str()), 0);
        // The backend looks for a lost box again after one second; without this step the write
        // below would fail.
        now += std::chrono::seconds(1);
        EXPECT_TRUE(library.setPortVal(0x378, 0x03, 1));
    }
    // Coming back is not reported; the write that worked in between is what makes the same text
    // news again.
    EXPECT_THAT(said, ElementsAre(lost, lost));
}

} // namespace
} // namespace winio::test
