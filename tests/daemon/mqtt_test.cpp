// The broker link's reconnecting, against a listener of the test's own that
// plays a broker which drops every connection. The back-off's waits are
// noted instead of waited.
#include "daemon/mqtt.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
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

// The link reads and writes a ready connection from the event loop.
void runEvents(std::chrono::milliseconds ms) {
    static int argc = 1;
    static char name[] = "daemon_mqtt_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    const auto end = std::chrono::steady_clock::now() + ms;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < end);
}

std::mutex s_mutex;
std::vector<int> s_waits;

std::vector<int> waits() {
    std::lock_guard lock(s_mutex);
    return s_waits;
}

// Reads what the client sent, if anything comes within a while.
std::vector<unsigned char> received(int fd) {
    pollfd p{fd, POLLIN, 0};
    unsigned char buffer[1024];
    const ssize_t n = poll(&p, 1, 2000) == 1 ? read(fd, buffer, sizeof buffer) : 0;
    return {buffer, buffer + std::max<ssize_t>(n, 0)};
}

bool send(int fd, const std::vector<unsigned char>& packet) {
    return write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
}

// How far a broker of the test's own goes with each connection before it
// closes it (MQTT 5 packets, without properties).
enum class Answer {
    Nothing,   // no CONNACK
    Login,     // CONNACK; the SUBSCRIBE that follows shows the client took it
    Subscribe, // CONNACK and SUBACK: the connection was ready
    TakeOver,  // ready, then DISCONNECT: another client took the session
    Old311,    // a 3.1.1 broker: refuses an MQTT 5 CONNECT in its own words
};

class DroppingBroker {
public:
    explicit DroppingBroker(Answer answer) : m_answer(answer) {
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
    int connections() const { return m_connections; }
    int oldConnections() const { return m_old; }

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
            ++m_connections;
            if (m_answer == Answer::Old311) {
                serveOld(client);
                close(client);
                continue;
            }
            if (!received(client).empty() && m_answer != Answer::Nothing &&
                send(client, {0x20, 0x03, 0x00, 0x00, 0x00})) {
                const std::vector<unsigned char> subscribe = received(client);
                // SUBACK for the packet id of a SUBSCRIBE with one topic.
                if (m_answer != Answer::Login && subscribe.size() > 4 && subscribe[0] == 0x82 &&
                    send(client, {0x90, 0x04, subscribe[2], subscribe[3], 0x00, 0x01}) &&
                    m_answer == Answer::TakeOver) {
                    send(client, {0xE0, 0x01, 0x8E});
                    received(client);
                }
            }
            close(client);
        }
    }

    // The protocol level follows the fixed header, the name's length and
    // "MQTT" (a CONNECT of under 128 bytes).
    void serveOld(int client) {
        const std::vector<unsigned char> connect = received(client);
        if (connect.size() < 9 || connect[0] != 0x10) {
            return;
        }
        if (connect[8] != 4) {
            send(client, {0x20, 0x02, 0x00, 0x01});
            return;
        }
        ++m_old;
        const std::vector<unsigned char> subscribe = send(client, {0x20, 0x02, 0x00, 0x00})
                                                         ? received(client)
                                                         : std::vector<unsigned char>{};
        if (subscribe.size() > 4 && subscribe[0] == 0x82) {
            send(client, {0x90, 0x03, subscribe[2], subscribe[3], 0x00});
            received(client);
        }
    }

    Answer m_answer;
    std::atomic<int> m_old{0};
    std::atomic<int> m_connections{0};
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void noteWait(int seconds) {
    {
        std::lock_guard lock(s_mutex);
        s_waits.push_back(seconds);
    }
    std::this_thread::sleep_for(1ms);
}

// A link to the broker, started; the waits are noted afresh.
std::unique_ptr<MqttLink> startLink(const DroppingBroker& broker) {
    {
        std::lock_guard lock(s_mutex);
        s_waits.clear();
    }
    Mqtt settings;
    settings.port = broker.port();
    auto link = std::make_unique<MqttLink>(settings, "vantrelod-test", "t/availability",
                                           std::vector<std::string>{"t/+/set"});
    std::string error;
    EXPECT_TRUE(link->start(&error)) << error;
    return link;
}

// Only a connection that was ready starts the back-off again; one that is
// lost right after it was ready, three times in a row, is what two services
// with one client id look like: once a minute then.
TEST(MqttLink, BacksOffDoublingTo60sAndStartsAgainAt1sAfterAConnectThatGotThrough) {
    MqttLink::setBackoffWait(noteWait);
    struct Case {
        Answer answer;
        std::vector<int> waits;
    };
    const Case cases[] = {
        {Answer::Nothing, {1, 2, 4, 8, 16, 32, 60, 60}},
        // A CONNACK and no SUBACK is no connection yet: it backs off.
        {Answer::Login, {1, 2, 4, 8}},
        {Answer::Subscribe, {1, 1, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        DroppingBroker broker(c.answer);
        const std::unique_ptr<MqttLink> link = startLink(broker);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (waits().size() < c.waits.size() && std::chrono::steady_clock::now() < deadline) {
            runEvents(10ms);
        }
        link->stop({}, {});
        std::vector<int> seen = waits();
        ASSERT_GE(seen.size(), c.waits.size());
        seen.resize(c.waits.size());
        EXPECT_EQ(seen, c.waits);
    }
    MqttLink::setBackoffWait(nullptr);
}

// A broker that says another client took the session: the link stays off
// it instead of taking it back.
TEST(MqttLink, ASessionTakenOverIsNotTakenBack) {
    MqttLink::setBackoffWait(noteWait);
    DroppingBroker broker(Answer::TakeOver);
    const std::unique_ptr<MqttLink> link = startLink(broker);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (broker.connections() < 1 && std::chrono::steady_clock::now() < deadline) {
        runEvents(10ms);
    }
    runEvents(500ms); // without waiting, it would be back hundreds of times
    link->stop({}, {});
    EXPECT_EQ(broker.connections(), 1);
    EXPECT_TRUE(waits().empty());
    MqttLink::setBackoffWait(nullptr);
}

// A 3.1.1 broker turns an MQTT 5 CONNECT down in its own words (the library
// reads its code 1 as MQTT 5's 0x84): spoken to in 3.1.1 from then on, said
// once.
TEST(MqttLink, ABrokerThatRefusesMqtt5IsSpokenTo311) {
    DroppingBroker broker(Answer::Old311);
    const std::unique_ptr<MqttLink> link = startLink(broker);
    QStringList notes;
    bool connected = false;
    QObject::connect(link.get(), &MqttLink::note, [&](const QString& line) { notes << line; });
    QObject::connect(link.get(), &MqttLink::connected, [&] { connected = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        runEvents(10ms);
    }
    ASSERT_TRUE(connected);
    EXPECT_TRUE(link->legacy());
    EXPECT_EQ(link->broker(), "127.0.0.1:" + std::to_string(broker.port()));
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].toStdString(),
              "the broker 127.0.0.1:" + std::to_string(broker.port()) +
                  " does not speak MQTT 5 (it answered: Unsupported Protocol Version): speaking "
                  "MQTT 3.1.1 to it until a reload");
    EXPECT_EQ(broker.connections(), 2);
    EXPECT_EQ(broker.oldConnections(), 1);
    link->stop({}, {});
}

} // namespace
} // namespace vantrelod
