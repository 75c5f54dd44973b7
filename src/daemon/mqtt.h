// The broker connection. A thread of its own connects (and waits out the
// back-off), so a broker that is slow or unreachable never holds up the
// second tick; once the broker has answered the subscriptions, the event
// loop's thread reads and writes the connection itself, so a publish goes
// out at once and a message needs no thread switch.
//
// Several brokers are tried in order at every connect. Each is spoken to in
// MQTT 5 until it shows it does not speak it; then in 3.1.1, for as long as
// the link lives (a reload with new settings makes a new link).
#pragma once

#include "config.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <thread>
#include <vector>

class QSocketNotifier;
class QTimer;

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
    // Publishes lastPayload retained on lastTopic ("offline"), disconnects
    // cleanly and ends the thread (waits a moment for the broker to have it).
    void stop(const std::string& lastTopic, const std::string& lastPayload);

    // Retained state, at QoS 0. Nothing is queued while disconnected:
    // everything is sent again on the next connect.
    void publish(const std::string& topic, const std::string& payload, bool retain);
    // Not retained, at QoS 1, so that the broker answers whether it took it.
    void probe(const std::string& topic, const std::string& payload);

    // The broker in use ("name:port"), empty while none is; and whether it
    // is spoken to in MQTT 3.1.1. Owner's thread.
    std::string broker() const;
    bool legacy() const;

    // The back-off before the next attempt after n failures in a row.
    static int backoffSeconds(int failures);
    // Replaces the back-off's wait (null: the real one, which stop() cuts
    // short), so a test sees each back-off without sitting through it.
    using BackoffWait = void (*)(int seconds);
    static void setBackoffWait(BackoffWait wait);

    struct Core;
    // The loop thread hands over a ready client (called in our thread).
    void takeClient();

signals:
    // The broker took the login and answered every subscription; refused:
    // the topics it turned down.
    void connected(const QStringList& refused);
    // A broker failed or the connection was lost: a line for the log that
    // names the broker, what happened and what comes next; refused: it
    // answered and turned us down. Said once per broker and outage.
    void disconnected(const QString& line, bool refused);
    // Worth a line in the log, once: a broker spoken to in 3.1.1 from now on.
    void note(const QString& line);
    // Another client connected with our client id and the broker gave it
    // our session. certain: the broker said so, and the link stays off the
    // broker until stopped; else the broker closed the connection soon after
    // it was ready three times in a row, and the link tries once a minute.
    void takenOver(bool certain);
    // retained: published retained, whether the broker replays it on
    // subscribing or it comes live (through a bridge, say).
    void message(const QString& topic, const QByteArray& payload, bool retained);
    // The broker turned down a publish acknowledged at QoS 1 (its ACL, say);
    // reason: its MQTT 5 reason code.
    void publishRefused(const QString& topic, int reason);

private:
    // Reads, writes and keeps alive a ready client from our event loop.
    void drive(int rc);
    int readAll();
    void wantWrite();
    void dropClient();
    void lose(int rc);

    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QTimer* m_misc = nullptr;
    // Shared with the thread, which may outlive us when a connect hangs.
    std::shared_ptr<Core> m_core;
    std::thread m_thread;
};

} // namespace vantrelod
