// The broker set-up the README gives, on Debian's mosquitto: the test takes
// the README's own conf.d file and ACL, so a step that goes wrong there fails
// here. The service runs as its own process on the virtual relay box.
#include "support/net.h"
#include "support/processes.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mosquitto.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::accepting;
using testsupport::Client;
using testsupport::freePort;
using testsupport::Message;
using testsupport::Process;
using testsupport::readAll;
using testsupport::Trace;
using testsupport::waitFor;

const std::string kPrefix = "vantrelo/shop-1/";
const std::string kServicePassword = "service secret";
const std::string kHubPassword = "hub secret";

// The README's fenced block whose first line is firstLine, without its fences.
std::string readmeBlock(const std::string& firstLine) {
    std::istringstream in(readAll(README_FILE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].starts_with("```") || lines[i + 1] != firstLine) {
            continue;
        }
        std::string block;
        for (size_t j = i + 1; j < lines.size() && !lines[j].starts_with("```"); ++j) {
            block += lines[j] + "\n";
        }
        return block;
    }
    return "";
}

// Every occurrence of from in text made to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The broker's answer to a login (a CONNACK's code), or -1 for none.
int connack(int port, const std::string& user, const std::string& password) {
    mosquitto_lib_init();
    int answer = -1;
    mosquitto* client = mosquitto_new(nullptr, true, &answer);
    if (!user.empty()) {
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    }
    mosquitto_connect_callback_set(
        client, [](mosquitto*, void* got, int rc) { *static_cast<int*>(got) = rc; });
    if (mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (answer < 0 && std::chrono::steady_clock::now() < end) {
            mosquitto_loop(client, 100, 1);
        }
    }
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return answer;
}

class BrokerSetup : public testing::Test {
protected:
    BrokerSetup() : m_dir(freshFolder()), m_trace(m_dir + "/trace") {}
    ~BrokerSetup() override {
        m_daemon.reset();
        m_broker.reset();
        std::filesystem::remove_all(m_dir);
    }
    static std::string freshFolder() {
        char tmpl[] = "/tmp/vantrelod-test-XXXXXX";
        return mkdtemp(tmpl);
    }
    void SetUp() override {
        const std::string conf = readmeBlock("# /etc/mosquitto/conf.d/vantrelo.conf");
        const std::string acl = readmeBlock("# /etc/mosquitto/acl");
        ASSERT_FALSE(conf.empty()) << "no conf.d block in the README";
        ASSERT_FALSE(acl.empty()) << "no ACL block in the README";

        // The README's lines as they are, but for the listener's port (one
        // of the test's own, and on 127.0.0.1 alone) and the files' folder.
        std::istringstream in(replaced(conf, "/etc/mosquitto/", m_dir + "/"));
        std::string ours;
        int listeners = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("listener ")) {
                line = "listener " + std::to_string(m_port) + " 127.0.0.1";
                ++listeners;
            }
            ours += line + "\n";
        }
        ASSERT_EQ(listeners, 1) << conf;
        std::ofstream(m_dir + "/mosquitto.conf") << ours;
        std::ofstream(m_dir + "/acl") << acl;

        const std::string passwordFile = m_dir + "/passwd";
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"mosquitto_passwd", "-c", "-b", passwordFile, "vantrelo",
                                       kServicePassword},
              std::vector<std::string>{"mosquitto_passwd", "-b", passwordFile, "hub",
                                       kHubPassword}}) {
            Process make(step, m_dir + "/passwd.log");
            ASSERT_EQ(make.waitExit(10s), 0) << make.output();
        }
        // The owner and modes the README gives: started as root, mosquitto
        // reads these files as its own user.
        chmod(m_dir.c_str(), 0711);
        if (geteuid() == 0) {
            const passwd* user = getpwnam("mosquitto");
            ASSERT_NE(user, nullptr) << "Debian's mosquitto makes the user mosquitto";
            ASSERT_EQ(chown(passwordFile.c_str(), user->pw_uid, user->pw_gid), 0);
            ASSERT_EQ(chown((m_dir + "/acl").c_str(), user->pw_uid, user->pw_gid), 0);
        }
        chmod(passwordFile.c_str(), 0600);
        chmod((m_dir + "/acl").c_str(), 0640);

        m_broker = std::make_unique<Process>(
            // Debian puts it in /usr/sbin, on no user's PATH but root's.
            std::vector<std::string>{std::filesystem::exists("/usr/sbin/mosquitto")
                                         ? "/usr/sbin/mosquitto"
                                         : "mosquitto",
                                     "-c", m_dir + "/mosquitto.conf"},
            m_dir + "/mosquitto.log");
        ASSERT_TRUE(waitFor([this] { return accepting(m_port) || !m_broker->running(); }, 10s));
        ASSERT_TRUE(m_broker->running()) << "mosquitto did not start: " << m_broker->output();
    }
    // The service with the login the README puts in [mqtt]; the file holds a
    // password, so it is the reader's own with mode 0600.
    void startDaemon() {
        const std::string path = m_dir + "/vantrelod.toml";
        std::ofstream(path) << "port = \"0x378\"\nbox = \"shop-1\"\n[mqtt]\nhost = \"127.0.0.1\"\n"
                            << "port = " << m_port << "\nusername = \"vantrelo\"\npassword = \""
                            << kServicePassword << "\"\n";
        chmod(path.c_str(), 0600);
        m_daemon = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", path}, m_dir + "/vantrelod.log",
            std::vector<std::string>{
                "WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                "WINIO_SIM_TRACE=" + m_dir + "/trace", "RUNTIME_DIRECTORY=" + m_dir + "/vantrelo",
                "XDG_RUNTIME_DIR=" + m_dir, "STATE_DIRECTORY=" + m_dir + "/state"});
    }
    std::string logs() const {
        return "mosquitto:\n" + m_broker->output() +
               (m_daemon ? "vantrelod:\n" + m_daemon->output() : std::string());
    }
    static int count(Client& client, const std::string& topic) {
        int n = 0;
        for (const Message& m : client.messages()) {
            n += m.topic == topic;
        }
        return n;
    }

    std::string m_dir;
    int m_port = freePort();
    Trace m_trace;
    std::unique_ptr<Process> m_broker;
    std::unique_ptr<Process> m_daemon;
};

TEST_F(BrokerSetup, LetsInOnlyTheTwoUsersWithTheirPasswords) {
    struct Case {
        const char* what;
        std::string user, password;
        int answer;
    };
    const Case cases[] = {
        {"no login", "", "", 5},
        {"the hub with a wrong password", "hub", "wrong", 5},
        {"the service with the hub's password", "vantrelo", kHubPassword, 5},
        {"a user of no password file", "nobody", kHubPassword, 5},
        {"the hub", "hub", kHubPassword, 0},
        {"the service", "vantrelo", kServicePassword, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connack(m_port, c.user, c.password), c.answer) << c.what << "\n" << logs();
    }
}

TEST_F(BrokerSetup, TheServiceWithItsLoginServesTheHubsCommandsAndBirth) {
    Client hub(m_port, "hub", kHubPassword);
    startDaemon();
    ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online")) << logs();
    EXPECT_TRUE(hub.waitLast(kPrefix + "channel/3/state", "OFF")) << logs();

    hub.publish(kPrefix + "channel/3/set", "ON");
    ASSERT_TRUE(waitFor([&] { return m_trace.latched(0x378) == std::vector<unsigned>{0x04}; }, 10s))
        << logs();
    EXPECT_TRUE(hub.waitLast(kPrefix + "channel/3/state", "ON")) << logs();

    // The hub's birth message reaches the service, which announces again.
    const std::string discovery = "homeassistant/switch/shop-1/ch8/config";
    ASSERT_TRUE(waitFor([&] { return count(hub, discovery) == 1; }, 10s)) << logs();
    hub.publish("homeassistant/status", "online");
    EXPECT_TRUE(waitFor([&] { return count(hub, discovery) == 2; }, 10s)) << logs();
}

TEST_F(BrokerSetup, TheHubCannotWriteWhatTheServicePublishes) {
    Client hub(m_port, "hub", kHubPassword);
    Client watcher(m_port, "hub", kHubPassword);
    const std::vector<std::string> forbidden = {
        kPrefix + "availability",
        kPrefix + "channel/3/state",
        kPrefix + "channel/3/attributes",
        kPrefix + "byte/state",
        kPrefix + "status",
        "homeassistant/switch/shop-1/ch3/config",
    };
    // Wait until both are in: a message sent before the watcher subscribed
    // would be missing for the wrong reason.
    const std::string mark = kPrefix + "byte/set";
    ASSERT_TRUE(waitFor(
        [&] {
            hub.publish(mark, "probe");
            return watcher.waitLast(mark, "probe", 200ms);
        },
        10s))
        << logs();
    for (const std::string& topic : forbidden) {
        hub.publish(topic, "forged");
    }
    // One client's messages arrive in order: once this one is in, the
    // forbidden ones would have been.
    hub.publish(mark, "after");
    ASSERT_TRUE(watcher.waitLast(mark, "after")) << logs();
    for (const std::string& topic : forbidden) {
        EXPECT_FALSE(watcher.last(topic).has_value()) << topic;
    }
}

} // namespace
