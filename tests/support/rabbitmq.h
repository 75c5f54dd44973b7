// Debian's RabbitMQ (its MQTT plugin, 3.1.1 only) as nodes of the test's own:
// one node, or three joined into one cluster on this machine. Never the
// system's service: each node runs as whoever runs the test, with its files
// in a folder of the test's own, its epmd on a port of its own and every
// listener on 127.0.0.1. Nothing here needs gtest, so benchmarks use it too;
// failures come back as text.
#pragma once

#include "support/child.h"

#include "support/net.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

namespace rabbit {
using Clock = std::chrono::steady_clock;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A child in a process group of its own (the node and its helpers).
inline pid_t spawnGroup(const std::vector<std::string>& argv, const std::string& output,
                        const std::vector<std::string>& extraEnv) {
    return spawnChild(argv, output, extraEnv, {.ownGroup = true, .input = "/dev/null"});
}

// Every process below pid, as /proc shows them now (the beam's helpers
// make sessions of their own, so its process group alone misses them).
inline std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t p = std::atoi(e->d_name);
            if (p <= 0) {
                continue;
            }
            const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            pid_t ppid = 0;
            fields >> state >> ppid;
            children[ppid].push_back(p);
        }
        closedir(proc);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty() && out.size() < 4096) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Ends a child of ours, its process group and everything below it.
inline void killTree(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    const std::vector<pid_t> below = descendants(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (pid_t p : below) {
        ::kill(p, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
}

// Whether our child pid still runs; reaps it if it ended.
inline bool alive(pid_t pid) {
    return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
}

inline bool anyAlive(const std::vector<pid_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [](pid_t p) {
        const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    });
}

// Exit status of a child within timeout, else it and its tree are killed.
inline std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < end) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    killTree(pid);
    return std::nullopt;
}

inline std::string randomWord(size_t length) {
    std::random_device device;
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += static_cast<char>(letter(device));
    }
    return out;
}

constexpr const char* kBin = "/usr/lib/rabbitmq/bin/";

} // namespace rabbit

// A fresh folder for the nodes inside the test's own (fresh-box.sh puts the
// virtual box there), else under $TMPDIR.
inline std::string rabbitFolder() {
    std::string parent;
    if (const char* box = std::getenv("WINIO_SIM_FILE"); box != nullptr && *box != '\0') {
        parent = std::filesystem::path(box).parent_path().string();
    }
    if (parent.empty() || !std::filesystem::is_directory(parent)) {
        const char* tmp = std::getenv("TMPDIR");
        parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = parent + "/rabbit-XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// An epmd of the test's own on a free port of 127.0.0.1, in the foreground
// so that it is ours to end: the nodes are told not to start one.
class RabbitEpmd {
public:
    explicit RabbitEpmd(const std::string& dir) : m_port(freePort()), m_log(dir + "/epmd.log") {
        m_pid = rabbit::spawnGroup(
            {"/usr/bin/epmd", "-port", std::to_string(m_port), "-address", "127.0.0.1"}, m_log,
            {"ERL_EPMD_ADDRESS=127.0.0.1"});
        rabbit::waitUntil([this] { return accepting(m_port) || !rabbit::alive(m_pid); }, 10s);
    }
    ~RabbitEpmd() { rabbit::killTree(m_pid); }
    RabbitEpmd(const RabbitEpmd&) = delete;
    RabbitEpmd& operator=(const RabbitEpmd&) = delete;
    int port() const { return m_port; }
    bool up() const { return accepting(m_port); }
    std::string log() const { return rabbit::slurp(m_log); }

private:
    int m_port;
    std::string m_log;
    pid_t m_pid = -1;
};

// One RabbitMQ node with its MQTT listener on 127.0.0.1:port() and one user
// who may do everything (anonymous logins refused).
class RabbitNode {
public:
    struct Ctl {
        std::optional<int> status; // none: it did not end in time
        std::string output;
        bool ok() const { return status == 0; }
    };

    // dir: a folder of its own; cookie, epmd and login shared by a
    // cluster's nodes. join: the node this one joins on its first start, if
    // any.
    RabbitNode(std::string dir, std::string name, std::string cookie,
               std::shared_ptr<RabbitEpmd> epmd, std::string password, const std::string& join = "")
        : m_dir(std::move(dir)), m_name(std::move(name)), m_cookie(std::move(cookie)),
          m_epmd(std::move(epmd)), m_mqttPort(freePort()), m_amqpPort(freePort()),
          m_distPort(freePort()), m_password(std::move(password)) {
        std::filesystem::create_directories(m_dir + "/home");
        std::filesystem::create_directories(m_dir + "/mnesia");
        std::filesystem::create_directories(m_dir + "/log");
        { std::ofstream(m_dir + "/home/.erlang.cookie") << m_cookie; }
        // Erlang refuses a cookie that others may read.
        chmod((m_dir + "/home/.erlang.cookie").c_str(), 0600);
        std::ofstream(m_dir + "/rabbitmq.conf")
            << "listeners.tcp = none\n"
            << "mqtt.listeners.tcp.default = 127.0.0.1:" << m_mqttPort << "\n"
            << "mqtt.allow_anonymous = false\n"
            << "loopback_users = none\n"
            // Made by the node itself on its first start (rabbitmqctl takes
            // seconds of CPU a call, minutes on a busy machine); a node that
            // joins a cluster takes the cluster's users instead.
            << "default_user = " << m_user << "\ndefault_pass = " << m_password << "\n";
        if (!join.empty()) {
            std::ofstream(m_dir + "/rabbitmq.conf", std::ios::app)
                << "cluster_formation.peer_discovery_backend = classic_config\n"
                << "cluster_formation.classic_config.nodes.1 = " << join << "\n";
        }
        std::ofstream(m_dir + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
        std::ofstream(m_dir + "/rabbitmq-env.conf");
    }
    // A node of its own, with its own epmd.
    explicit RabbitNode(const std::string& dir, const std::string& name = "vantrelo-rabbit")
        : RabbitNode(dir + "/" + name, name, rabbit::randomWord(20),
                     std::make_shared<RabbitEpmd>(dir), rabbit::randomWord(16)) {}
    ~RabbitNode() { kill(); }
    RabbitNode(const RabbitNode&) = delete;
    RabbitNode& operator=(const RabbitNode&) = delete;

    // Starts the node and waits until its MQTT listener accepts. Empty on
    // success, else why not.
    std::string start() {
        if (std::string why = launch(); !why.empty()) {
            return why;
        }
        return awaitMqtt();
    }
    // Starts the node's processes only (a cluster starts all at once, then waits).
    std::string launch() {
        if (running()) {
            return {};
        }
        if (!m_epmd->up()) {
            return "our epmd is not up: " + m_epmd->log();
        }
        m_pid = rabbit::spawnGroup({std::string(rabbit::kBin) + "rabbitmq-server"},
                                   m_dir + "/server.log", environment());
        return m_pid > 0 ? std::string() : "cannot start rabbitmq-server";
    }
    // Waits until the MQTT listener accepts (the plugin starts last).
    std::string awaitMqtt(std::chrono::milliseconds timeout = 90s) {
        if (!rabbit::waitUntil([this] { return accepting(m_mqttPort) || !running(); }, timeout) ||
            !running()) {
            return "RabbitMQ node " + nodeName() + " did not come up: " + tail(log());
        }
        return {};
    }
    // A clean stop, as an administrator's (SIGTERM: the node shuts down in
    // order); SIGKILL if it takes over 60 s.
    std::string stop() {
        if (!running()) {
            return {};
        }
        const std::vector<pid_t> helpers = rabbit::descendants(m_pid);
        ::kill(m_pid, SIGTERM);
        if (rabbit::waitUntil([this] { return !running(); }, 60s)) {
            // Its helpers end with it; any that lingers goes too.
            rabbit::waitUntil([&] { return !rabbit::anyAlive(helpers); }, 5s);
            for (pid_t p : helpers) {
                ::kill(p, SIGKILL);
            }
            return {};
        }
        kill();
        return "RabbitMQ node " + nodeName() + " did not stop within 60 s";
    }
    // SIGKILL to the node and every process of its.
    void kill() {
        if (m_pid > 0) {
            rabbit::killTree(m_pid);
            m_pid = -1;
        }
    }
    bool running() {
        if (m_pid <= 0) {
            return false;
        }
        if (!rabbit::alive(m_pid)) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // rabbitmqctl in the node's environment, killed after timeout.
    Ctl ctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) const {
        const std::string out = m_dir + "/ctl-" + std::to_string(++m_ctlRuns) + ".log";
        std::vector<std::string> argv{std::string(rabbit::kBin) + "rabbitmqctl", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = rabbit::spawnGroup(argv, out, environment());
        Ctl result;
        if (pid > 0) {
            result.status = rabbit::waitChild(pid, timeout);
        }
        result.output = rabbit::slurp(out);
        return result;
    }

    int port() const { return m_mqttPort; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    std::string nodeName() const { return m_name + "@localhost"; }
    pid_t pid() const { return m_pid; }
    // Its log file and what it wrote on its output.
    std::string log() const {
        return rabbit::slurp(m_dir + "/log/" + nodeName() + ".log") +
               rabbit::slurp(m_dir + "/server.log");
    }

private:
    static std::string tail(const std::string& text, size_t bytes = 3000) {
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }
    std::vector<std::string> environment() const {
        // Erlang's own listeners on loopback too, and no epmd but ours.
        const std::string erlArgs = "-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}";
        return {
            "HOME=" + m_dir + "/home",
            "RABBITMQ_NODENAME=" + nodeName(),
            "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
            "RABBITMQ_NODE_PORT=" + std::to_string(m_amqpPort),
            "RABBITMQ_DIST_PORT=" + std::to_string(m_distPort),
            "ERL_EPMD_PORT=" + std::to_string(m_epmd->port()),
            "ERL_EPMD_ADDRESS=127.0.0.1",
            "RABBITMQ_MNESIA_BASE=" + m_dir + "/mnesia",
            "RABBITMQ_LOG_BASE=" + m_dir + "/log",
            "RABBITMQ_CONFIG_FILE=" + m_dir + "/rabbitmq",
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + m_dir + "/advanced.config",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + m_dir + "/enabled_plugins",
            "RABBITMQ_CONF_ENV_FILE=" + m_dir + "/rabbitmq-env.conf",
            "RABBITMQ_PID_FILE=" + m_dir + "/rabbitmq.pid",
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput " + erlArgs,
            "RABBITMQ_CTL_ERL_ARGS=" + erlArgs,
            "ERL_CRASH_DUMP=" + m_dir + "/erl_crash.dump",
            // The script then execs the VM (no input all the same, see
            // above) instead of waiting on it in a shell: our child is
            // the node itself, and it dies with us.
            "RABBITMQ_ALLOW_INPUT=true",
        };
    }

    std::string m_dir, m_name, m_cookie;
    std::shared_ptr<RabbitEpmd> m_epmd;
    int m_mqttPort, m_amqpPort, m_distPort;
    std::string m_user = "hub", m_password;
    mutable int m_ctlRuns = 0;
    pid_t m_pid = -1;
};

// Three nodes on this machine joined into one cluster (one cookie, one
// epmd); each has its own MQTT listener, the user is the cluster's.
class RabbitCluster {
public:
    explicit RabbitCluster(const std::string& dir, int size = 3)
        : m_epmd(std::make_shared<RabbitEpmd>(dir)) {
        const std::string cookie = rabbit::randomWord(20);
        const std::string password = rabbit::randomWord(16);
        for (int i = 1; i <= size; ++i) {
            const std::string name = "vantrelo-rabbit" + std::to_string(i);
            m_nodes.push_back(std::make_unique<RabbitNode>(
                dir + "/" + name, name, cookie, m_epmd, password,
                i == 1 ? std::string() : "vantrelo-rabbit1@localhost"));
        }
    }
    ~RabbitCluster() {
        for (auto& n : m_nodes) {
            n->kill();
        }
    }
    // The first node, then the others at once: each joins the first on its
    // first start, as an administrator's classic_config does (rabbitmqctl's
    // stop_app, join_cluster, start_app take seconds of CPU a call). Empty
    // on success, else why not.
    std::string start() {
        if (std::string why = m_nodes[0]->start(); !why.empty()) {
            return why;
        }
        for (size_t i = 1; i < m_nodes.size(); ++i) {
            if (std::string why = m_nodes[i]->launch(); !why.empty()) {
                return why;
            }
        }
        for (size_t i = 1; i < m_nodes.size(); ++i) {
            if (std::string why = m_nodes[i]->awaitMqtt(); !why.empty()) {
                return why;
            }
            if (!joined(*m_nodes[i])) {
                return "RabbitMQ node " + m_nodes[i]->nodeName() + " did not join " +
                       m_nodes[0]->nodeName() + ": " + m_nodes[i]->log();
            }
        }
        return {};
    }
    RabbitNode& node(size_t i) { return *m_nodes.at(i); }
    size_t size() const { return m_nodes.size(); }
    const std::string& user() const { return m_nodes[0]->user(); }
    const std::string& password() const { return m_nodes[0]->password(); }

private:
    // What the node says once it has joined the first (its log file may
    // lag behind its listener).
    bool joined(const RabbitNode& n) const {
        const std::string said =
            "Node '" + m_nodes[0]->nodeName() + "' selected for auto-clustering";
        return rabbit::waitUntil([&] { return n.log().find(said) != std::string::npos; }, 20s);
    }
    std::shared_ptr<RabbitEpmd> m_epmd;
    std::vector<std::unique_ptr<RabbitNode>> m_nodes;
};

// A 3.1.1 client with a login that subscribes to exact topics (RabbitMQ
// hands a retained message only to a subscription on its own topic), again
// on every connect; what a fresh client of a node gets.
class ExactSubscriber {
public:
    ExactSubscriber(int port, const std::string& user, const std::string& password,
                    std::vector<std::string> topics)
        : m_topics(std::move(topics)) {
        mosquitto_lib_init();
        m_client = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(m_client, user.c_str(), password.c_str());
        mosquitto_message_callback_set(
            m_client, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* c = static_cast<ExactSubscriber*>(self);
                std::lock_guard lock(c->m_mutex);
                c->m_got.push_back({m->topic,
                                    std::string(static_cast<const char*>(m->payload),
                                                static_cast<size_t>(m->payloadlen)),
                                    m->retain});
            });
        mosquitto_connect_callback_set(m_client, [](mosquitto* client, void* self, int rc) {
            if (rc == 0) {
                for (const std::string& t : static_cast<ExactSubscriber*>(self)->m_topics) {
                    mosquitto_subscribe(client, nullptr, t.c_str(), 0);
                }
            }
        });
        mosquitto_reconnect_delay_set(m_client, 1, 1, false);
        m_connected = mosquitto_connect(m_client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
        mosquitto_loop_start(m_client);
    }
    ~ExactSubscriber() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    ExactSubscriber(const ExactSubscriber&) = delete;
    ExactSubscriber& operator=(const ExactSubscriber&) = delete;

    struct Got {
        std::string topic, payload;
        bool retained = false;
    };
    bool connected() const { return m_connected; }
    std::vector<Got> got() {
        std::lock_guard lock(m_mutex);
        return m_got;
    }
    std::optional<std::string> last(const std::string& topic) {
        std::optional<std::string> found;
        for (const Got& g : got()) {
            if (g.topic == topic) {
                found = g.payload;
            }
        }
        return found;
    }
    // Waits until every topic has had a message (what the node kept comes on subscribing).
    bool waitAll(std::chrono::milliseconds timeout = 10s) {
        return rabbit::waitUntil(
            [&] {
                return std::all_of(m_topics.begin(), m_topics.end(),
                                   [&](const std::string& t) { return last(t).has_value(); });
            },
            timeout);
    }

private:
    mosquitto* m_client = nullptr;
    bool m_connected = false;
    std::vector<std::string> m_topics;
    std::mutex m_mutex;
    std::vector<Got> m_got;
};

} // namespace testsupport
