// vantrelod against brokers that fail in every way: a hung one it leaves
// for the next, brokers in the way that refuse, say nothing, drop the
// connection or do not speak MQTT 5, and the words its log gives each. Real
// mosquittos and small TCP servers of the test's own on 127.0.0.1 and free
// ports; bytes come from each service's own virtual box and trace. Cases
// that wait out a back-off run side by side, each with a service of its own.
#include "support/mqttproxy.h"
#include "support/net.h"
#include "support/processes.h"
#include "support/trace.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Broker;
using testsupport::Client;
using testsupport::freePort;
using testsupport::MqttProxy;
using testsupport::Process;
using testsupport::readAll;
using testsupport::Trace;
using testsupport::waitFor;

const std::string kPrefix = "vantrelo/shop-1/";

std::string address(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

using testsupport::occurrences;

// The "[mqtt]" lines that name these brokers, in order.
std::string hosts(const std::vector<std::string>& brokers) {
    std::string list;
    for (const std::string& b : brokers) {
        list += (list.empty() ? "\"" : ", \"") + b + "\"";
    }
    return "hosts = [" + list + "]\n";
}

// The mosquitto that reads the configuration in dir, as Broker starts it:
// it can be stopped and woken without its Process.
pid_t brokerPid(const std::string& dir) {
    const std::string wanted = dir + "/mosquitto.conf";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = readAll(entry.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("mosquitto -c " + wanted + " ") != std::string::npos) {
            return std::stoi(name);
        }
    }
    return -1;
}

// The broker a status JSON names, if it came.
std::optional<std::string> statusBroker(Client& hub) {
    const std::optional<std::string> status = hub.last(kPrefix + "status");
    if (!status) {
        return std::nullopt;
    }
    const QJsonValue broker =
        QJsonDocument::fromJson(QByteArray::fromStdString(*status)).object()["broker"];
    return broker.isString() ? std::optional(broker.toString().toStdString()) : std::nullopt;
}

// One service on a box and a trace of its own in dir, with these [mqtt]
// lines.
class Vantrelod {
public:
    Vantrelod(std::string dir, const std::string& mqtt)
        : m_dir(std::move(dir)), m_trace(m_dir + "/trace") {
        std::filesystem::create_directories(m_dir);
        write(mqtt);
        m_process = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", m_dir + "/vantrelod.toml"},
            m_dir + "/vantrelod.log",
            std::vector<std::string>{
                "WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                "WINIO_SIM_TRACE=" + m_dir + "/trace", "RUNTIME_DIRECTORY=" + m_dir + "/vantrelo",
                "XDG_RUNTIME_DIR=" + m_dir, "STATE_DIRECTORY=" + m_dir + "/state"});
    }
    // The file changed, then a hang-up, as systemctl reload sends.
    void reload(const std::string& mqtt) {
        write(mqtt);
        m_process->kill(SIGHUP);
    }
    std::string log() const { return m_process->output(); }
    size_t count(const std::string& text) const { return occurrences(log(), text); }
    bool waitCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
        return waitFor([&] { return count(text) >= n; }, timeout);
    }
    bool running() { return m_process->running(); }
    std::vector<unsigned> latched() const { return m_trace.latched(0x378); }

private:
    void write(const std::string& mqtt) const {
        std::ofstream(m_dir + "/vantrelod.toml") << "port = \"0x378\"\nbox = \"shop-1\"\n[mqtt]\n"
                                                 << mqtt;
        // It may hold a password: nobody else may read it.
        chmod((m_dir + "/vantrelod.toml").c_str(), 0600);
    }
    std::string m_dir;
    Trace m_trace;
    std::unique_ptr<Process> m_process;
};

// Each case in a thread of its own, all waited for.
void sideBySide(const std::vector<std::function<void()>>& cases) {
    std::vector<std::thread> threads;
    for (const std::function<void()>& c : cases) {
        threads.emplace_back(c);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

class Brokers : public testing::Test {
protected:
    Brokers() {
        char tmpl[] = "/tmp/vantrelod-brokers-XXXXXX";
        m_dir = mkdtemp(tmpl);
        // mosquitto started as root reads its files as its own user.
        chmod(m_dir.c_str(), 0711);
    }
    ~Brokers() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

// Woken again however the test ends, before its clients go.
class Stopped {
public:
    explicit Stopped(pid_t pid) : m_pid(pid) {
        EXPECT_GT(pid, 0) << "no mosquitto to stop";
        if (pid > 0) {
            kill(pid, SIGSTOP);
        }
    }
    ~Stopped() {
        if (m_pid > 0) {
            kill(m_pid, SIGCONT);
        }
    }

private:
    pid_t m_pid;
};

TEST_F(Brokers, AHungBrokerIsLeftForTheNextWithinItsKeepaliveAndOnlyTheCommandSwitches) {
    Broker first(m_dir + "/first"), second(m_dir + "/second");
    const std::string a = address(first.port()), b = address(second.port());
    Client hubFirst(first.port()), hubSecond(second.port());
    Vantrelod service(m_dir + "/service", hosts({a, b}) + "keepalive = 6\n");
    ASSERT_TRUE(service.waitCount("connected to the broker " + a + "\n", 1, 10s)) << service.log();
    ASSERT_TRUE(hubFirst.waitLast(kPrefix + "availability", "online")) << service.log();
    EXPECT_TRUE(waitFor([&] { return statusBroker(hubFirst) == a; }, 10s))
        << hubFirst.last(kPrefix + "status").value_or("no status");
    EXPECT_FALSE(hubSecond.last(kPrefix + "availability").has_value());

    // Its kernel still takes connections; the broker answers nothing.
    const Stopped hung(brokerPid(m_dir + "/first"));
    // Missed after 6 s and a ping's answer; asked again from the first,
    // which takes the connection and says nothing for 5 s.
    ASSERT_TRUE(service.waitCount("connected to the broker " + b + "\n", 1, 6s + 15s))
        << service.log();
    EXPECT_EQ(service.count("the broker " + a + " missed its keepalive ("), 1u) << service.log();
    // Straight to the next one, not the hung one first again.
    EXPECT_EQ(service.count("; trying the next broker, " + b + "\n"), 1u) << service.log();
    EXPECT_EQ(service.count("the broker " + a + " did not answer"), 0u) << service.log();

    // All of it again on the second, for a hub that only knows that one.
    ASSERT_TRUE(hubSecond.waitLast(kPrefix + "availability", "online")) << service.log();
    for (int n = 1; n <= 8; ++n) {
        const std::string ch = std::to_string(n);
        EXPECT_TRUE(hubSecond.waitLast(kPrefix + "channel/" + ch + "/state", "OFF")) << n;
        EXPECT_TRUE(waitFor(
            [&] {
                return hubSecond.last("homeassistant/switch/shop-1/ch" + ch + "/config")
                    .has_value();
            },
            10s))
            << n;
    }
    EXPECT_TRUE(waitFor([&] { return statusBroker(hubSecond) == b; }, 10s))
        << hubSecond.last(kPrefix + "status").value_or("no status");

    hubSecond.publish(kPrefix + "channel/3/set", "ON");
    ASSERT_TRUE(hubSecond.waitLast(kPrefix + "channel/3/state", "ON")) << service.log();
    EXPECT_EQ(service.latched(), std::vector<unsigned>{0x04}) << service.log();
    EXPECT_TRUE(service.running());
}

TEST_F(Brokers, AFirstBrokerThatRefusesIsToldOnceAndTheNextIsUsed) {
    Broker first(m_dir + "/first"), second(m_dir + "/second");
    first.kill();
    const std::string closed = address(first.port()), b = address(second.port());
    Client hub(second.port());
    Vantrelod service(m_dir + "/service", hosts({closed, b}));
    ASSERT_TRUE(service.waitCount("connected to the broker " + b + "\n", 1, 10s)) << service.log();
    ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online")) << service.log();
    EXPECT_TRUE(waitFor([&] { return statusBroker(hub) == b; }, 10s))
        << hub.last(kPrefix + "status").value_or("no status");
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, "the broker " + closed + " was not reached: "), 1u) << log;
    EXPECT_EQ(occurrences(log, "; trying the next broker, " + b + "\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "not reached"), 1u) << log;
}

// One broker that fails the same way at every try, for some 12 s of
// retries (1, 2, 4 s apart): one line for the whole outage.
TEST_F(Brokers, EachWayABrokerFailsIsToldInItsWordsOncePerOutage) {
    enum class Way { Closed, Silent, Drops, WrongPassword };
    struct Case {
        const char* name;
        Way way;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"closed", Way::Closed, "was not reached: "},
        {"silent", Way::Silent, "did not answer within 5 s; "},
        {"drops", Way::Drops, "dropped the connection after connecting: "},
        {"password", Way::WrongPassword, "refused the login: Not authorized; "},
    };
    std::vector<std::function<void()>> runs;
    for (const Case& c : cases) {
        runs.emplace_back([this, c] {
            const std::string dir = m_dir + "/" + c.name;
            std::filesystem::create_directories(dir);
            std::unique_ptr<Broker> broker;
            std::unique_ptr<MqttProxy> proxy;
            std::string at = address(freePort());
            std::string login;
            // Tries the service has made, where the broker can count them.
            std::function<int()> tries;
            if (c.way == Way::Silent) {
                proxy = std::make_unique<MqttProxy>(MqttProxy::Mode::Silent);
            } else if (c.way == Way::Drops) {
                broker = std::make_unique<Broker>(dir + "/broker");
                proxy =
                    std::make_unique<MqttProxy>(MqttProxy::Mode::DropAfterConnack, broker->port());
            } else if (c.way == Way::WrongPassword) {
                const std::string passwd = dir + "/passwd";
                Process make({"mosquitto_passwd", "-c", "-b", passwd, "hub", "right"},
                             dir + "/passwd.log");
                ASSERT_EQ(make.waitExit(10s), 0) << make.output();
                chmod(dir.c_str(), 0755);
                chmod(passwd.c_str(), 0644);
                broker = std::make_unique<Broker>(
                    dir + "/broker", "allow_anonymous false\npassword_file " + passwd + "\n");
                at = address(broker->port());
                login = "username = \"hub\"\npassword = \"wrong\"\n";
                tries = [&] {
                    return static_cast<int>(occurrences(broker->log(), "not authorised"));
                };
            }
            if (proxy) {
                ASSERT_TRUE(proxy->listening()) << c.name;
                at = proxy->address();
                tries = [&] { return proxy->accepted(); };
            }
            const auto start = std::chrono::steady_clock::now();
            // The shortest keepalive: the client library's own ping falls
            // due with the 5 s an answer may take, and must not pass for a
            // broker that closed the connection.
            Vantrelod service(dir + "/service", hosts({at}) + "keepalive = 5\n" + login);
            // Silent: tried at 0, 6 and 13 s; the others at 0, 1, 3 and 7 s.
            if (tries) {
                const int enough = c.way == Way::Silent ? 3 : 4;
                EXPECT_TRUE(waitFor([&] { return tries() >= enough; }, 30s))
                    << c.name << ": " << tries() << " tries\n"
                    << service.log();
            }
            std::this_thread::sleep_until(start + 12s);
            const std::string log = service.log();
            EXPECT_EQ(occurrences(log, "the broker " + at + " " + c.words), 1u) << c.name << ":\n"
                                                                                << log;
            EXPECT_EQ(occurrences(log, "; trying again, every 1 s to 60 s\n"), 1u)
                << c.name << ":\n"
                << log;
            if (c.way != Way::Closed) {
                EXPECT_EQ(occurrences(log, "not reached"), 0u) << c.name << ":\n" << log;
            }
            EXPECT_TRUE(service.running()) << c.name;
        });
    }
    sideBySide(runs);
}

// A broker that speaks only 3.1.1 (mosquitto behind a proxy that turns
// MQTT 5 away), in both ways such brokers have: learnt once, kept across a
// reconnect, and forgotten by a reload.
TEST_F(Brokers, ABrokerWithoutMqtt5IsSpokenTo311UntilAReload) {
    struct Case {
        const char* name;
        MqttProxy::Mode mode;
        std::string how;
    };
    const std::vector<Case> cases = {
        {"answers", MqttProxy::Mode::RefuseV5, "it answered: Unsupported Protocol Version"},
        {"closes", MqttProxy::Mode::CloseOnV5, "it closed the connection without answering"},
    };
    std::vector<std::function<void()>> runs;
    for (const Case& c : cases) {
        runs.emplace_back([this, c] {
            const std::string dir = m_dir + "/" + c.name;
            Broker broker(dir + "/broker");
            MqttProxy proxy(c.mode, broker.port());
            ASSERT_TRUE(proxy.listening()) << c.name;
            Client hub(broker.port());
            const std::string at = proxy.address();
            const std::string learnt = "the broker " + at + " does not speak MQTT 5 (" + c.how +
                                       "): speaking MQTT 3.1.1 to it until a reload\n";
            const std::string connected = "connected to the broker " + at + " (MQTT 3.1.1)\n";
            Vantrelod service(dir + "/service", hosts({at}));
            ASSERT_TRUE(service.waitCount(connected, 1, 15s)) << c.name << ":\n" << service.log();
            // Told while the connection is up, not when it ends.
            EXPECT_TRUE(service.waitCount(learnt, 1, 5s)) << c.name << ":\n" << service.log();
            const int asked = proxy.connects(5);
            ASSERT_TRUE(hub.waitLast(kPrefix + "availability", "online")) << c.name;
            EXPECT_TRUE(waitFor([&] { return statusBroker(hub) == at; }, 10s)) << c.name;
            hub.publish(kPrefix + "channel/2/set", "ON");
            EXPECT_TRUE(
                waitFor([&] { return service.latched() == std::vector<unsigned>{0x02}; }, 10s))
                << c.name << ":\n"
                << service.log();

            // The broker restarts: 3.1.1 at once.
            proxy.start();
            ASSERT_TRUE(proxy.listening()) << c.name;
            ASSERT_TRUE(service.waitCount(connected, 2, 20s)) << c.name << ":\n" << service.log();
            EXPECT_EQ(service.count(learnt), 1u) << c.name << ":\n" << service.log();
            EXPECT_EQ(proxy.connects(5), asked) << c.name;

            // A reload with new settings: MQTT 5 is asked first again.
            service.reload(hosts({at}) + "keepalive = 40\n");
            ASSERT_TRUE(service.waitCount(connected, 3, 20s)) << c.name << ":\n" << service.log();
            EXPECT_TRUE(service.waitCount(learnt, 2, 5s)) << c.name << ":\n" << service.log();
            EXPECT_GT(proxy.connects(5), asked) << c.name;
            EXPECT_EQ(service.latched(), std::vector<unsigned>{0x02}) << c.name;
        });
    }
    sideBySide(runs);
}

} // namespace
