// vantrelod behind a broker that is bridged to another one: a command that
// was published retained somewhere reaches the service live through the
// bridge, and a far broker that restarts hands its stored commands out
// again. Two mosquittos of the test's own on 127.0.0.1 and free ports; bytes
// come from the virtual box's trace.
#include "support/net.h"
#include "support/processes.h"
#include "support/trace.h"

#include <gtest/gtest.h>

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
using testsupport::accepting;
using testsupport::Broker;
using testsupport::Client;
using testsupport::freePort;
using testsupport::Process;
using testsupport::Trace;
using testsupport::waitFor;

const std::string kPrefix = "vantrelo/shop-1/";

// The far broker keeps its retained messages across a restart (on disk,
// written when it stops), as a real one does.
class FarBroker {
public:
    explicit FarBroker(const std::string& dir) : m_dir(dir), m_port(freePort()) {
        std::filesystem::create_directories(m_dir + "/db");
        // mosquitto started as root writes its database as its own user.
        chmod(m_dir.c_str(), 0755);
        chmod((m_dir + "/db").c_str(), 0777);
        std::ofstream(m_dir + "/mosquitto.conf")
            << "listener " << m_port << " 127.0.0.1\nallow_anonymous true\n"
            << "persistence true\npersistence_location " << m_dir << "/db/\n"
            << "log_type all\n";
        start();
    }
    void start() {
        m_process = std::make_unique<Process>(
            std::vector<std::string>{std::filesystem::exists("/usr/sbin/mosquitto")
                                         ? "/usr/sbin/mosquitto"
                                         : "mosquitto",
                                     "-c", m_dir + "/mosquitto.conf"},
            m_dir + "/mosquitto-" + std::to_string(++m_starts) + ".log");
        ASSERT_TRUE(waitFor([this] { return accepting(m_port); }, 10s))
            << "mosquitto did not start: " << m_process->output();
    }
    // Stopped as an administrator would, so it saves what it kept.
    void restart() {
        m_process->kill(SIGTERM);
        ASSERT_TRUE(m_process->waitExit(10s)) << m_process->output();
        start();
    }
    int port() const { return m_port; }
    std::string log() const { return m_process->output(); }

private:
    std::string m_dir;
    int m_port;
    int m_starts = 0;
    std::unique_ptr<Process> m_process;
};

// Once the client's subscription is in place (a retained marker comes to a
// subscriber whenever it subscribes), so that settled() can see its echo.
bool subscribed(Client& client) {
    client.publish("test/subscribed", "yes", true);
    return waitFor([&] { return client.last("test/subscribed").has_value(); }, 10s) &&
           client.settled();
}

// Where the stored command was published.
enum class StoredOn { Far, Local };

class Bridge : public testing::TestWithParam<StoredOn> {
protected:
    Bridge() : m_dir(freshFolder()), m_trace(m_dir + "/trace") {
        // mosquitto started as root reads and writes as its own user.
        chmod(m_dir.c_str(), 0711);
    }
    ~Bridge() override {
        m_daemon.reset();
        m_local.reset();
        m_far.reset();
        std::filesystem::remove_all(m_dir);
    }
    static std::string freshFolder() {
        char tmpl[] = "/tmp/vantrelod-test-XXXXXX";
        return mkdtemp(tmpl);
    }
    void startBrokers() {
        m_far = std::make_unique<FarBroker>(m_dir + "/far");
        // A clean bridge session, tried again every second: each reconnect
        // subscribes afresh, and the far broker replays what it stored.
        m_local = std::make_unique<Broker>(
            m_dir + "/local", "allow_anonymous true\nconnection far\naddress 127.0.0.1:" +
                                  std::to_string(m_far->port()) +
                                  "\ntopic vantrelo/# both 1\ncleansession true\n"
                                  "restart_timeout 1\n");
    }
    // The far broker's log names the bridge's subscription once per connect.
    int bridgeSubscriptions() const {
        const std::string log = m_far->log();
        int count = 0;
        for (size_t at = log.find(" vantrelo/#\n"); at != std::string::npos;
             at = log.find(" vantrelo/#\n", at + 1)) {
            ++count;
        }
        return count;
    }
    void startDaemon() {
        const std::string config = m_dir + "/vantrelod.toml";
        std::ofstream(config) << "port = \"0x378\"\nbox = \"shop-1\"\n[mqtt]\nhost = "
                              << "\"127.0.0.1\"\nport = " << m_local->port() << "\n";
        m_daemon = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", config}, m_dir + "/vantrelod.log",
            std::vector<std::string>{
                "WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                "WINIO_SIM_TRACE=" + m_dir + "/trace", "RUNTIME_DIRECTORY=" + m_dir + "/vantrelo",
                "XDG_RUNTIME_DIR=" + m_dir, "STATE_DIRECTORY=" + m_dir + "/state"});
    }
    std::vector<unsigned> latched() const { return m_trace.latched(0x378); }

    std::string m_dir;
    Trace m_trace;
    std::unique_ptr<FarBroker> m_far;
    std::unique_ptr<Broker> m_local;
    std::unique_ptr<Process> m_daemon;
};

TEST_P(Bridge, AStoredCommandNeverSwitchesAndALiveOneThroughTheBridgeDoes) {
    startBrokers();
    Client hub(m_local->port());
    startDaemon();
    ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online")) << m_daemon->output();
    ASSERT_TRUE(waitFor([&] { return bridgeSubscriptions() == 1; }, 20s)) << m_far->log();
    Client far(m_far->port());
    ASSERT_TRUE(subscribed(far));

    // Stored on purpose, then a live command through the bridge: once that
    // is latched, the stored one before it has been handled. A live OFF
    // answers the stored ON, which the far broker keeps.
    {
        Client publisher(GetParam() == StoredOn::Far ? m_far->port() : m_local->port());
        ASSERT_TRUE(subscribed(publisher));
        publisher.publish(kPrefix + "channel/7/set", "ON", true);
        ASSERT_TRUE(publisher.settled());
        far.publish(kPrefix + "channel/1/set", "ON");
        ASSERT_TRUE(waitFor([&] { return !latched().empty() && (latched().back() & 0x01); }, 20s))
            << m_daemon->output();
        publisher.publish(kPrefix + "channel/7/set", "OFF");
        ASSERT_TRUE(publisher.settled());
    }
    for (const unsigned byte : latched()) {
        EXPECT_EQ(byte & 0x40, 0u) << "channel 7 switched by the retained publish";
    }
    EXPECT_NE(m_daemon->output().find("ignored a stored (retained) command on " + kPrefix +
                                      "channel/7/set; clear it with: mosquitto_pub -r -n -t " +
                                      kPrefix + "channel/7/set\n"),
              std::string::npos)
        << m_daemon->output();

    // The far broker comes back with what it stored, and the bridge's new
    // subscription brings it to the service live.
    m_trace.reset();
    m_far->restart();
    ASSERT_TRUE(waitFor([&] { return bridgeSubscriptions() == 1; }, 30s)) << m_far->log();
    Client farAgain(m_far->port());
    ASSERT_TRUE(subscribed(farAgain));
    EXPECT_EQ(farAgain.retained(kPrefix + "channel/7/set"), "ON")
        << "the far broker kept the stored command";
    farAgain.publish(kPrefix + "channel/3/set", "ON");
    ASSERT_TRUE(waitFor([&] { return !latched().empty() && (latched().back() & 0x04) != 0; }, 20s))
        << m_daemon->output();
    for (const unsigned byte : latched()) {
        EXPECT_EQ(byte & 0x40, 0u) << "channel 7 switched by the far broker's replay";
    }
    EXPECT_EQ(latched().back(), 0x05u) << m_daemon->output();
}

INSTANTIATE_TEST_SUITE_P(StoredOn, Bridge, testing::Values(StoredOn::Far, StoredOn::Local),
                         [](const testing::TestParamInfo<StoredOn>& info) {
                             return info.param == StoredOn::Far ? "FarBroker" : "LocalBroker";
                         });

} // namespace
