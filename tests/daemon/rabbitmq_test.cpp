// vantrelod against a RabbitMQ node of the test's own (Debian's, its MQTT
// plugin: 3.1.1 only), as a user would run it: the service falls back to
// 3.1.1, switches what a hub asks for and nothing else, and comes back with
// its state after its own restart and after the node's. RabbitMQ hands a
// retained message only to a subscription on its exact topic, so what it
// kept is read that way. Bytes come from the virtual box's trace.
#include "support/net.h"
#include "support/processes.h"
#include "support/rabbitmq.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::ExactSubscriber;
using testsupport::Process;
using testsupport::RabbitNode;
using testsupport::Trace;
using testsupport::waitFor;

using testsupport::occurrences;
using testsupport::subscriptionReady;

// One node for the whole suite: it takes seconds to start.
class OnRabbit : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = testsupport::rabbitFolder();
        ASSERT_FALSE(s_root.empty());
        s_node = std::make_unique<RabbitNode>(s_root);
        const std::string why = s_node->start();
        ASSERT_EQ(why, "");
    }
    static void TearDownTestSuite() {
        s_node.reset();
        std::filesystem::remove_all(s_root);
    }
    void SetUp() override {
        ASSERT_TRUE(s_node && s_node->running()) << "the node did not start";
        // Short: the service's socket path must fit in a sockaddr_un.
        m_dir = s_root + "/t" + std::to_string(++s_tests);
        std::filesystem::create_directories(m_dir);
        m_trace = std::make_unique<Trace>(m_dir + "/trace");
    }
    void TearDown() override { m_daemon.reset(); }

    std::string prefix() const { return "vantrelo/" + m_box + "/"; }
    std::string broker() const { return "127.0.0.1:" + std::to_string(s_node->port()); }

    void startDaemon(const std::string& password) {
        const std::string config = m_dir + "/vantrelod.toml";
        std::ofstream(config) << "port = \"0x378\"\nbox = \"" << m_box
                              << "\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = " << s_node->port()
                              << "\nusername = \"" << s_node->user() << "\"\npassword = \""
                              << password << "\"\n";
        // A file with a password is for its owner alone.
        chmod(config.c_str(), 0600);
        m_daemon = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", config},
            m_dir + "/vantrelod-" + std::to_string(++m_starts) + ".log",
            std::vector<std::string>{
                "WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                "WINIO_SIM_TRACE=" + m_dir + "/trace", "RUNTIME_DIRECTORY=" + m_dir + "/vantrelo",
                "XDG_RUNTIME_DIR=" + m_dir, "STATE_DIRECTORY=" + m_dir + "/state"});
    }
    std::string output() const { return m_daemon ? m_daemon->output() : std::string(); }
    std::vector<unsigned> latched() const { return m_trace->latched(0x378); }
    // Waits until the last latched byte is want; true if it came.
    bool waitLatched(unsigned want) {
        return waitFor([&] { return !latched().empty() && latched().back() == want; }, 20s);
    }

    static inline std::string s_root;
    static inline std::unique_ptr<RabbitNode> s_node;
    static inline int s_tests = 0;
    std::string m_box = "rabbit-1";
    std::string m_dir;
    std::unique_ptr<Trace> m_trace;
    std::unique_ptr<Process> m_daemon;
    int m_starts = 0;
};

TEST_F(OnRabbit, SwitchesWhatIsAskedAndComesBackAfterItsOwnRestartAndTheNodes) {
    const std::string connected = "connected to the broker " + broker();
    Client hub(s_node->port(), s_node->user(), s_node->password());
    ASSERT_TRUE(subscriptionReady(hub)) << "the hub did not get on the node";
    startDaemon(s_node->password());
    ASSERT_TRUE(m_daemon->waitOutput(connected, 30s)) << output();
    EXPECT_NE(output().find(connected + " (MQTT 3.1.1)\n"), std::string::npos) << output();
    EXPECT_NE(output().find("the broker " + broker() +
                            " does not speak MQTT 5 (it closed the "
                            "connection without answering): speaking MQTT 3.1.1 to it until a "
                            "reload\n"),
              std::string::npos)
        << output();
    ASSERT_TRUE(hub.waitLast(prefix() + "availability", "online")) << output();
    ASSERT_TRUE(hub.waitLast(prefix() + "channel/3/state", "OFF")) << output();

    m_trace->reset();
    hub.publish(prefix() + "channel/3/set", "ON");
    ASSERT_TRUE(waitLatched(0x04)) << output();
    EXPECT_EQ(latched(), std::vector<unsigned>{0x04u});
    ASSERT_TRUE(hub.waitLast(prefix() + "channel/3/state", "ON")) << output();

    // What the node kept, as a hub that connects now gets it.
    const std::vector<std::string> kept{prefix() + "availability", prefix() + "channel/3/state",
                                        prefix() + "channel/4/state", prefix() + "status"};
    {
        ExactSubscriber fresh(s_node->port(), s_node->user(), s_node->password(), kept);
        ASSERT_TRUE(fresh.waitAll()) << "the node kept nothing for " << kept.size() << " topics";
        EXPECT_EQ(fresh.last(prefix() + "availability"), "online");
        EXPECT_EQ(fresh.last(prefix() + "channel/3/state"), "ON");
        EXPECT_EQ(fresh.last(prefix() + "channel/4/state"), "OFF");
        EXPECT_NE(
            fresh.last(prefix() + "status").value_or("").find("\"broker\":\"" + broker() + "\""),
            std::string::npos)
            << fresh.last(prefix() + "status").value_or("");
    }

    // The service's restart, then the node's: each time it comes back on
    // the broker with the state it holds, latching nothing new. What the
    // node kept is cleared first, so what a fresh hub finds was put there
    // again.
    for (const char* restart : {"service", "node"}) {
        SCOPED_TRACE(restart);
        m_trace->reset();
        const bool service = restart == std::string("service");
        if (service) {
            m_daemon->kill(SIGTERM);
            ASSERT_TRUE(m_daemon->waitExit(20s)) << output();
        }
        for (const std::string& topic : kept) {
            hub.publish(topic, "", true);
        }
        ASSERT_TRUE(subscriptionReady(hub));
        if (service) {
            startDaemon(s_node->password());
            ASSERT_TRUE(m_daemon->waitOutput(connected, 30s)) << output();
        } else {
            const size_t before = occurrences(output(), connected);
            ASSERT_EQ(s_node->stop(), "");
            ASSERT_EQ(s_node->start(), "");
            ASSERT_TRUE(waitFor([&] { return occurrences(output(), connected) > before; }, 90s))
                << output();
        }
        {
            ExactSubscriber fresh(s_node->port(), s_node->user(), s_node->password(), kept);
            EXPECT_TRUE(waitFor(
                [&] {
                    return fresh.last(prefix() + "availability") == "online" &&
                           fresh.last(prefix() + "channel/3/state") == "ON" &&
                           fresh.last(prefix() + "channel/4/state") == "OFF";
                },
                20s))
                << output();
        }
        for (const unsigned byte : latched()) {
            EXPECT_EQ(byte, 0x04u) << "switched on its " << restart << "'s restart";
        }
        // And commands reach it again.
        ASSERT_TRUE(subscriptionReady(hub)) << "the hub did not get back on the node";
        hub.publish(prefix() + "channel/5/set", "ON");
        ASSERT_TRUE(waitLatched(0x14u)) << output();
        hub.publish(prefix() + "channel/5/set", "OFF");
        ASSERT_TRUE(waitLatched(0x04u)) << output();
    }
}

TEST_F(OnRabbit, AWrongPasswordIsToldInTheBrokersWords) {
    m_box = "rabbit-2";
    startDaemon(s_node->password() + "-wrong");
    std::string words = mosquitto_connack_string(CONNACK_REFUSED_BAD_USERNAME_PASSWORD);
    while (!words.empty() && words.back() == '.') {
        words.pop_back();
    }
    EXPECT_TRUE(
        m_daemon->waitOutput("the broker " + broker() + " refused the login: " + words, 30s))
        << output();
    EXPECT_EQ(output().find("connected to the broker"), std::string::npos) << output();
    EXPECT_TRUE(latched().empty());
}

} // namespace
