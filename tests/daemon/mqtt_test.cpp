// The broker link's reconnecting, against a listener of the test's own that
// plays a broker which drops every connection. The back-off's waits are
// noted instead of waited.
#include "daemon/mqtt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrelod {
namespace {

using namespace std::chrono_literals;

std::mutex s_mutex;
std::vector<int> s_waits;

std::vector<int> waits() {
    std::lock_guard lock(s_mutex);
    return s_waits;
}

// Reads what the client sent, if anything comes within a while.
bool received(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buffer[1024];
    return poll(&p, 1, 2000) == 1 && read(fd, buffer, sizeof buffer) > 0;
}

// A broker that takes each connection, answers its CONNECT or not, and
// closes it.
class DroppingBroker {
public:
    explicit DroppingBroker(bool acceptLogin) : m_acceptLogin(acceptLogin) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_fd, 8), 0);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~DroppingBroker() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) {
                continue;
            }
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            if (received(client) && m_acceptLogin) {
                // CONNACK, accepted; the SUBSCRIBE that follows shows the
                // client took it.
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                if (write(client, connack, sizeof connack) == sizeof connack) {
                    received(client);
                }
            }
            close(client);
        }
    }

    bool m_acceptLogin;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(MqttLink, BacksOffDoublingTo60sAndStartsAgainAt1sAfterAConnectThatGotThrough) {
    MqttLink::setBackoffWait([](int seconds) {
        {
            std::lock_guard lock(s_mutex);
            s_waits.push_back(seconds);
        }
        std::this_thread::sleep_for(1ms);
    });
    struct Case {
        bool acceptLogin;
        std::vector<int> waits;
    };
    const Case cases[] = {
        {false, {1, 2, 4, 8, 16, 32, 60, 60}},
        {true, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptLogin ? "the broker takes the login" : "the broker never answers");
        {
            std::lock_guard lock(s_mutex);
            s_waits.clear();
        }
        DroppingBroker broker(c.acceptLogin);
        Mqtt settings;
        settings.port = broker.port();
        MqttLink link(settings, "vantrelod-test", "t/availability", {"t/+/set"});
        std::string error;
        ASSERT_TRUE(link.start(&error)) << error;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (waits().size() < c.waits.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        link.stop({}, {});
        std::vector<int> seen = waits();
        ASSERT_GE(seen.size(), c.waits.size());
        seen.resize(c.waits.size());
        EXPECT_EQ(seen, c.waits);
    }
    MqttLink::setBackoffWait(nullptr);
}

} // namespace
} // namespace vantrelod
