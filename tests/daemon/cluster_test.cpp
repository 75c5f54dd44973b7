// vantrelod on a three-node RabbitMQ cluster of the test's own, with every
// node in its hosts: the node it is on dies (SIGKILL) and the service moves
// to the next one within its keepalive and back-off, switching nothing on
// the way, and puts its discovery and state on the node it moved to (each
// RabbitMQ node keeps retained messages of its own). Bytes come from the
// virtual box's trace.
#include "support/net.h"
#include "support/processes.h"
#include "support/rabbitmq.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
using testsupport::RabbitCluster;
using testsupport::Trace;
using testsupport::waitFor;

constexpr int kKeepalive = 10;
const std::string kBox = "cluster-1";
const std::string kPrefix = "vantrelo/" + kBox + "/";

using testsupport::occurrences;
using testsupport::subscriptionReady;

class OnCluster : public testing::Test {
protected:
    OnCluster() : m_root(testsupport::rabbitFolder()), m_trace(m_root + "/trace") {}
    ~OnCluster() override {
        m_daemon.reset();
        m_cluster.reset();
        std::filesystem::remove_all(m_root);
    }
    std::string broker(size_t i) const {
        return "127.0.0.1:" + std::to_string(m_cluster->node(i).port());
    }
    void startDaemon() {
        const std::string config = m_root + "/vantrelod.toml";
        std::ofstream(config) << "port = \"0x378\"\nbox = \"" << kBox << "\"\n[mqtt]\nhosts = [\""
                              << broker(0) << "\", \"" << broker(1) << "\", \"" << broker(2)
                              << "\"]\nkeepalive = " << kKeepalive << "\nusername = \""
                              << m_cluster->user() << "\"\npassword = \"" << m_cluster->password()
                              << "\"\n";
        // A file with a password is for its owner alone.
        chmod(config.c_str(), 0600);
        m_daemon = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", config}, m_root + "/vantrelod.log",
            std::vector<std::string>{
                "WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_root + "/box",
                "WINIO_SIM_TRACE=" + m_root + "/trace", "RUNTIME_DIRECTORY=" + m_root + "/run",
                "XDG_RUNTIME_DIR=" + m_root, "STATE_DIRECTORY=" + m_root + "/state"});
    }
    std::string output() const { return m_daemon ? m_daemon->output() : std::string(); }
    std::vector<unsigned> latched() const { return m_trace.latched(0x378); }
    bool waitLatched(unsigned want) {
        return waitFor([&] { return !latched().empty() && latched().back() == want; }, 20s);
    }

    std::string m_root;
    Trace m_trace;
    std::unique_ptr<RabbitCluster> m_cluster;
    std::unique_ptr<Process> m_daemon;
};

TEST_F(OnCluster, TheServiceMovesToAnotherNodeWhenItsNodeDiesAndSwitchesNothing) {
    ASSERT_FALSE(m_root.empty());
    m_cluster = std::make_unique<RabbitCluster>(m_root);
    ASSERT_EQ(m_cluster->start(), "");
    // The hub on the third node, the service on the first.
    Client hub(m_cluster->node(2).port(), m_cluster->user(), m_cluster->password());
    ASSERT_TRUE(subscriptionReady(hub)) << "the hub did not get on the third node";
    startDaemon();
    ASSERT_TRUE(m_daemon->waitOutput("connected to the broker " + broker(0), 30s)) << output();
    ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online")) << output();
    hub.publish(kPrefix + "channel/2/set", "ON");
    ASSERT_TRUE(waitLatched(0x02)) << output();
    ASSERT_TRUE(hub.waitLast(kPrefix + "channel/2/state", "ON")) << output();

    m_trace.reset();
    hub.clear();
    const auto killed = std::chrono::steady_clock::now();
    m_cluster->node(0).kill();
    // Keepalive and the first back-off steps, with room for a busy machine.
    const std::string moved = "connected to the broker " + broker(1);
    ASSERT_TRUE(m_daemon->waitOutput(moved, std::chrono::seconds(2 * kKeepalive + 30))) << output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    RecordProperty("seconds_to_the_next_node", std::to_string(seconds));
    std::printf("moved to the next node %.1f s after its node was killed\n", seconds);
    // The loss told once, and the way back: from the first broker again.
    const std::string text = output();
    const size_t lost = text.find("the broker " + broker(0) + " dropped the connection");
    ASSERT_NE(lost, std::string::npos) << text;
    const std::string line = text.substr(lost, text.find('\n', lost) - lost);
    EXPECT_TRUE(line.ends_with("; trying every broker again, every 1 s to 60 s")) << line;
    EXPECT_EQ(occurrences(text.substr(lost), "the broker " + broker(0) + " "), 1u) << text;
    EXPECT_EQ(output().find("connected to the broker " + broker(2)), std::string::npos) << output();

    // Back on the hub through the cluster, and kept on the node it moved to.
    ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online", 20s)) << output();
    std::vector<std::string> kept{kPrefix + "availability"};
    for (int n = 1; n <= 8; ++n) {
        kept.push_back("homeassistant/switch/" + kBox + "/ch" + std::to_string(n) + "/config");
        kept.push_back(kPrefix + "channel/" + std::to_string(n) + "/state");
    }
    {
        ExactSubscriber fresh(m_cluster->node(1).port(), m_cluster->user(), m_cluster->password(),
                              kept);
        ASSERT_TRUE(fresh.waitAll()) << "the node it moved to did not keep them all";
        EXPECT_EQ(fresh.last(kPrefix + "availability"), "online");
        for (int n = 1; n <= 8; ++n) {
            const std::string channel = "channel/" + std::to_string(n);
            EXPECT_EQ(fresh.last(kPrefix + channel + "/state"), n == 2 ? "ON" : "OFF") << channel;
            EXPECT_NE(
                fresh.last("homeassistant/switch/" + kBox + "/ch" + std::to_string(n) + "/config")
                    .value_or("")
                    .find("\"command_topic\":\"" + kPrefix + channel + "/set\""),
                std::string::npos)
                << channel;
        }
    }
    for (const unsigned byte : latched()) {
        EXPECT_EQ(byte, 0x02u) << "switched while it moved";
    }

    // A command through the third node reaches it on the second.
    hub.publish(kPrefix + "channel/6/set", "ON");
    ASSERT_TRUE(waitLatched(0x22)) << output();
    const std::vector<unsigned> all = latched();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x22u), 1) << output();
}

} // namespace
