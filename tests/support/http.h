// A plain HTTP/1.1 client on a raw socket for tests and benchmarks: it sends
// exactly the bytes it is given, so requests that no library would send (too
// large, too slow, forged) can be sent too.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct HttpAnswer {
    int status = 0; // 0: no answer, the connection closed or timed out
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case
    std::string body;
    std::string raw;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) {
                return v;
            }
        }
        return {};
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (n == name) {
                out.push_back(v);
            }
        }
        return out;
    }
};

inline HttpAnswer parseAnswer(const std::string& raw) {
    HttpAnswer a;
    a.raw = raw;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ") || end == std::string::npos) {
        return a;
    }
    a.status = std::atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const size_t lineEnd = raw.find("\r\n", at);
        const std::string line = raw.substr(at, lineEnd - at);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        a.headers.emplace_back(name, value);
        at = lineEnd + 2;
    }
    a.body = raw.substr(end + 4);
    return a;
}

// A connection to 127.0.0.1:port.
class HttpConnection {
public:
    // receiveBuffer: the kernel's buffer for what comes (0: its default),
    // small for a client that stops reading.
    // source: a loopback address of its own to come from (127.x.y.z), as
    // another client would; empty: the kernel's choice.
    explicit HttpConnection(int port, int receiveBuffer = 0, const std::string& source = {}) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if ((!source.empty() &&
             bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
            connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        const int one = 1;
        if (m_fd >= 0) {
            setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~HttpConnection() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return m_fd >= 0;
    }
    // Reads what comes within timeout, until the peer closes (true) or the
    // time is up (false).
    bool readUntilClosed(std::chrono::milliseconds timeout) {
        return read([] { return false; }, timeout) == Closed;
    }
    // Reads until text has come (true) or the time is up.
    bool readUntil(const std::string& text, std::chrono::milliseconds timeout) {
        read([&] { return m_received.find(text) != std::string::npos; }, timeout);
        return m_received.find(text) != std::string::npos;
    }
    std::string& received() { return m_received; }
    // Whether the server closed it, looked at without waiting.
    bool closed() {
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&p, 1, 0) <= 0) {
            return m_fd < 0;
        }
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, static_cast<size_t>(n));
        }
        return n <= 0;
    }

private:
    enum Outcome { Done, Closed, TimedOut };
    template <typename Until> Outcome read(Until done, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_fd >= 0 && !done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return TimedOut;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return Closed;
            }
            m_received.append(buffer, static_cast<size_t>(n));
        }
        return m_fd >= 0 ? Done : Closed;
    }

    int m_fd = -1;
    std::string m_received;
};

// One request, its whole answer; source as for HttpConnection.
inline HttpAnswer httpExchange(int port, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               const std::string& source = {}) {
    HttpConnection c(port, 0, source);
    if (!c.connected() || !c.send(request)) {
        return {};
    }
    c.readUntilClosed(timeout);
    return parseAnswer(c.received());
}

// 127.block.x.y, the n-th address of a block: clients from many addresses.
inline std::string loopbackAddress(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 250 % 250) + "." +
           std::to_string(n % 250 + 1);
}

// A request as a browser of the page would send it; extra: more header
// lines, each ending in \r\n.
inline std::string httpRequest(const std::string& method, const std::string& path, int port,
                               const std::string& body = "", const std::string& extra = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + extra;
    if (!body.empty() || method == "POST" || method == "PUT") {
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    return r + "\r\n" + body;
}

} // namespace testsupport
