// A broker in the way: a TCP server of the test's own on 127.0.0.1 and a
// free port that fails the way some brokers do (it never answers, it drops
// the connection once it is up, it does not speak MQTT 5), passing what it
// lets through to a real broker behind it. One thread, bounded by stop().
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class MqttProxy {
public:
    enum class Mode {
        // Takes the connection and says nothing, as a hung broker's kernel does.
        Silent,
        // Passes CONNECT and its CONNACK through, then closes both sides.
        DropAfterConnack,
        // An MQTT 5 CONNECT gets a v5 CONNACK 0x84 (Unsupported Protocol
        // Version) and the close; a 3.1.1 one goes through, and all after it.
        RefuseV5,
        // An MQTT 5 CONNECT is closed on without a word (as RabbitMQ does);
        // a 3.1.1 one goes through.
        CloseOnV5,
    };

    // upstream: the port of the broker behind it on 127.0.0.1 (none for Silent).
    MqttProxy(Mode mode, int upstream = 0) : m_mode(mode), m_upstream(upstream) { start(); }
    ~MqttProxy() { stop(); }
    MqttProxy(const MqttProxy&) = delete;
    MqttProxy& operator=(const MqttProxy&) = delete;

    // Listens again on the same port, as a broker that restarts.
    void start() {
        stop();
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(m_port);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0) {
            close(m_listener);
            m_listener = -1;
            return;
        }
        // The first port is the kernel's choice, so nothing takes it between
        // a look and the bind; a restart takes the same one again.
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_stop = false;
        m_thread = std::thread([this] { loop(); });
    }
    // Closes the port and every connection through it.
    void stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        for (Session& s : m_sessions) {
            closeSession(s);
        }
        m_sessions.clear();
        if (m_listener >= 0) {
            close(m_listener);
            m_listener = -1;
        }
    }
    bool listening() const { return m_listener >= 0; }
    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Connections taken, and CONNECTs seen with this protocol level (4 is
    // 3.1.1, 5 is MQTT 5).
    int accepted() const { return m_accepted; }
    int connects(int level) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const int l : m_levels) {
            n += l == level;
        }
        return n;
    }

private:
    struct Session {
        int client = -1;
        int upstream = -1;
        std::string fromClient;   // until the CONNECT is read whole
        std::string fromUpstream; // until the CONNACK is read whole
        bool decided = false;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    static void closeSession(Session& s) {
        if (s.client >= 0) {
            close(s.client);
        }
        if (s.upstream >= 0) {
            close(s.upstream);
        }
        s.client = s.upstream = -1;
    }
    // The length of the first whole packet in bytes, if it is all there.
    static std::optional<size_t> packetLength(const std::string& b) {
        size_t remaining = 0;
        for (size_t i = 1; i < 5 && i < b.size(); ++i) {
            remaining |= static_cast<size_t>(static_cast<uint8_t>(b[i]) & 0x7f) << (7 * (i - 1));
            if ((static_cast<uint8_t>(b[i]) & 0x80) == 0) {
                const size_t whole = i + 1 + remaining;
                return b.size() >= whole ? std::optional(whole) : std::nullopt;
            }
        }
        return std::nullopt;
    }
    // A CONNECT's protocol level: after the fixed header, the protocol name
    // (two length bytes, "MQTT"), then the level.
    static int levelOf(const std::string& packet) {
        size_t at = 1;
        while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80) != 0) {
            ++at;
        }
        ++at;
        if (at + 2 > packet.size()) {
            return -1;
        }
        const size_t name =
            static_cast<uint8_t>(packet[at]) << 8 | static_cast<uint8_t>(packet[at + 1]);
        at += 2 + name;
        return at < packet.size() ? static_cast<uint8_t>(packet[at]) : -1;
    }
    static void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }
    // Read whole before the close, so that the close is a FIN the client
    // reads after the answer, not a reset that may come before it.
    static void closeAfter(Session& s, const std::string& answer) {
        sendAll(s.client, answer);
        shutdown(s.client, SHUT_WR);
        closeSession(s);
    }

    // What the client sent so far; false when the session is over.
    bool fromClient(Session& s, const std::string& bytes) {
        if (s.decided) {
            sendAll(s.upstream, bytes);
            return true;
        }
        s.fromClient += bytes;
        if (m_mode == Mode::Silent) {
            s.fromClient.clear();
            return true;
        }
        const std::optional<size_t> length = packetLength(s.fromClient);
        if (!length) {
            return s.fromClient.size() < 65536;
        }
        if ((static_cast<uint8_t>(s.fromClient[0]) & 0xf0) != 0x10) {
            return false; // no CONNECT first: no MQTT client
        }
        const int level = levelOf(s.fromClient.substr(0, *length));
        {
            std::lock_guard lock(m_mutex);
            m_levels.push_back(level);
        }
        if (level == 5 && m_mode == Mode::RefuseV5) {
            closeAfter(s, std::string("\x20\x03\x00\x84\x00", 5));
            return false;
        }
        if (level == 5 && m_mode == Mode::CloseOnV5) {
            closeAfter(s, "");
            return false;
        }
        s.upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(m_upstream);
        if (connect(s.upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        s.decided = true;
        sendAll(s.upstream, s.fromClient);
        s.fromClient.clear();
        return true;
    }
    bool fromUpstream(Session& s, const std::string& bytes) {
        if (m_mode != Mode::DropAfterConnack) {
            sendAll(s.client, bytes);
            return true;
        }
        s.fromUpstream += bytes;
        const std::optional<size_t> length = packetLength(s.fromUpstream);
        if (!length) {
            return true;
        }
        sendAll(s.client, s.fromUpstream.substr(0, *length));
        shutdown(s.client, SHUT_WR);
        return false;
    }

    void loop() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (const Session& s : m_sessions) {
                fds.push_back({s.client, POLLIN, 0});
                fds.push_back({s.upstream, POLLIN, 0}); // -1: ignored by poll
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++m_accepted;
                    m_sessions.push_back({fd, -1, {}, {}, false});
                }
            }
            for (size_t i = 0; i < m_sessions.size() && 1 + 2 * i < fds.size(); ++i) {
                Session& s = m_sessions[i];
                bool alive = true;
                char buffer[4096];
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = recv(s.client, buffer, sizeof buffer, 0);
                    alive = n > 0 && fromClient(s, std::string(buffer, static_cast<size_t>(n)));
                }
                if (alive && s.upstream >= 0 &&
                    (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = recv(s.upstream, buffer, sizeof buffer, 0);
                    alive = n > 0 && fromUpstream(s, std::string(buffer, static_cast<size_t>(n)));
                }
                if (!alive) {
                    closeSession(s);
                }
            }
            std::erase_if(m_sessions, [](const Session& s) { return s.client < 0; });
        }
    }

    Mode m_mode;
    int m_upstream;
    int m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    std::vector<int> m_levels;
    std::vector<Session> m_sessions;
    std::thread m_thread;
};

} // namespace testsupport
