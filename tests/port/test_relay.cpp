// The relay latch on the virtual relay box, read back through its trace.
#include "port/relay.h"

#include "platform/convert.h"

#include "support/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::PortWrite;
using testsupport::Trace;

// Stands in for the relay code's host: it supplies the selector text and logs each switching of
// the status timer.
class FakeHost : public port::RelayHost {
public:
    std::string PortSelectorText() const override { return selector; }
    void SetStatusTimerEnabled(bool enabled) override { timerStates.push_back(enabled); }
    // WriteRelayByte takes its base from this text on each call, so a test moves the next write by
    // assigning here.
    std::string selector = "0x378";
    std::vector<bool> timerStates;
};

class RelayLatch : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no relay is written
        // without a loaded library.
        ASSERT_TRUE(port::PortLibrary.IsLoaded()) << "run with WINIO_BACKEND=sim";
        port::SetRelayHost(&host);
    }
    // The host goes away with the fixture, so the relay code must let go of it first.
    void TearDown() override { port::SetRelayHost(nullptr); }
    FakeHost host;
};

struct WriteCase {
    const char* selector;
    int value;
    unsigned base;
    // The low eight bits of value: 256 becomes 0x00 and -64 becomes 0xC0.
    unsigned latched;
};

TEST_F(RelayLatch, WritesDataThenStrobesWithPausesOfAtLeastTwoMilliseconds) {
    const WriteCase cases[] = {
        {"0x378", 255, 0x378, 0xFF}, {"0x378", 256, 0x378, 0x00}, {"0x378", -64, 0x378, 0xC0},
        {"0x3bc", 255, 0x3BC, 0xFF}, {"0x3bc", 256, 0x3BC, 0x00}, {"0x3bc", -64, 0x3BC, 0xC0},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " value " + std::to_string(c.value));
        host.selector = c.selector;
        host.timerStates.clear();
        Trace trace;
        port::WriteRelayByte(c.value);

        const std::vector<PortWrite> writes = trace.writes();
        // ASSERT, because the lines below index the list up to writes[3].
        ASSERT_EQ(writes, testsupport::latchSequence(c.base, c.latched));
        // The times are in nanoseconds, so each gap has to be 2 ms or more.
        EXPECT_GE(writes[2].ns - writes[1].ns, 2'000'000u);
        EXPECT_GE(writes[3].ns - writes[2].ns, 2'000'000u);
        EXPECT_EQ(port::ReadRelayByte(), c.latched);
        // The status timer is stopped during the strobe and started again.
        EXPECT_EQ(host.timerStates, (std::vector<bool>{false, true}));
    }
}

TEST_F(RelayLatch, ReadDoesNotWriteOrTouchTheTimer) {
    port::WriteRelayByte(0xA5);
    // The write above has already stopped and started the timer.
    host.timerStates.clear();
    Trace trace;
    EXPECT_EQ(port::ReadRelayByte(), 0xA5);
    EXPECT_TRUE(trace.writes().empty());
    EXPECT_TRUE(host.timerStates.empty());
}

TEST_F(RelayLatch, SelectorChangeMovesBothOperationsWithoutWriting) {
    host.selector = "0x378";
    port::WriteRelayByte(0x11);
    host.selector = "0x278";
    port::WriteRelayByte(0x22);

    Trace trace;
    host.selector = "0x378";
    port::SetPortFromText(host.selector); // what a change of the selector does
    EXPECT_TRUE(trace.writes().empty());
    EXPECT_EQ(port::LptPort.Data, 0x378);
    // Each base keeps its own byte: the 0x22 written at 0x278 has not replaced this one.
    EXPECT_EQ(port::ReadRelayByte(), 0x11);

    port::SetPortFromText("0x278");
    EXPECT_EQ(port::ReadRelayByte(), 0x22);
    // Control lies two above the base: 0x278 + 2 = 0x27A.
    EXPECT_EQ(port::LptPort.Control, 0x27A);
    EXPECT_TRUE(trace.writes().empty());
}

TEST_F(RelayLatch, BadSelectorTextRaisesAndWritesNothing) {
    // A good write first, so that there is a known base to keep when the next selector is refused.
    host.selector = "0x3bc";
    port::WriteRelayByte(1);
    host.selector = "LPT9";
    Trace trace;
    host.timerStates.clear();
    try {
        port::WriteRelayByte(0xFF);
        FAIL() << "no conversion error";
    } catch (const platform::EConvertError& e) {
        EXPECT_STREQ(e.what(), "'LPT9' is not a valid integer value");
    }
    EXPECT_TRUE(trace.writes().empty());
    // The selector is converted before the timer is stopped, so a bad text cannot leave the timer
    // off.
    EXPECT_TRUE(host.timerStates.empty());
    EXPECT_EQ(port::LptPort.Data, 0x3BC); // keeps its base
}

} // namespace
