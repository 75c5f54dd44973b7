// The broker connection. The client library runs in a thread of its own, so
// a broker that is slow or unreachable never holds up the second tick; what
// it receives is handed to the event loop's thread.
#pragma once

#include "config.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace vantrelod {

class MqttLink : public QObject {
    Q_OBJECT
public:
    // will: the topic whose retained "offline" the broker publishes when we
    // vanish; subscriptions: topics to subscribe after every connect.
    MqttLink(const Mqtt& settings, std::string clientId, std::string will,
             std::vector<std::string> subscriptions, QObject* parent = nullptr);
    ~MqttLink() override;

    // Starts connecting; reconnects with back-off until stop().
    bool start(std::string* error);
    // Publishes the retained "offline", disconnects cleanly and ends the
    // thread (waits a moment for the broker to have it).
    void stop(const std::string& lastTopic, const std::string& lastPayload);

    // Nothing is queued while disconnected: everything is sent again on the
    // next connect.
    void publish(const std::string& topic, const std::string& payload, bool retain);

    // The back-off before the next attempt after n failures in a row.
    static int backoffSeconds(int failures);

signals:
    void connected();
    void disconnected(const QString& why);
    // retained: a stored message the broker replays on subscribing.
    void message(const QString& topic, const QByteArray& payload, bool retained);

private:
    void run();
    bool waitOrStop(int seconds);
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m);

    Mqtt m_settings;
    std::string m_clientId;
    std::string m_will;
    std::vector<std::string> m_subscriptions;
    mosquitto* m_client = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_up{false};      // a connect went through since the last outage
    std::atomic<bool> m_closing{false}; // stop() is saying goodbye
    std::atomic<int> m_failures{0};
    std::atomic<bool> m_done{false};
};

} // namespace vantrelod
