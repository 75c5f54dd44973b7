#include "mqtt.h"

#include <QMetaObject>

#include <chrono>
#include <cstring>
#include <mosquitto.h>

namespace vantrelod {

namespace {

std::once_flag s_libraryInit;

QString reasonOf(int rc) {
    return QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

} // namespace

MqttLink::MqttLink(const Mqtt& settings, std::string clientId, std::string will,
                   std::vector<std::string> subscriptions, QObject* parent)
    : QObject(parent), m_settings(settings), m_clientId(std::move(clientId)),
      m_will(std::move(will)), m_subscriptions(std::move(subscriptions)) {}

MqttLink::~MqttLink() {
    if (m_thread.joinable()) {
        m_stop = true;
        m_wake.notify_all();
        if (m_client != nullptr) {
            mosquitto_disconnect(m_client);
        }
        m_thread.join();
    }
    if (m_client != nullptr) {
        mosquitto_destroy(m_client);
    }
}

int MqttLink::backoffSeconds(int failures) {
    int seconds = 1;
    for (int i = 1; i < failures && seconds < 60; ++i) {
        seconds *= 2;
    }
    return std::min(seconds, 60);
}

bool MqttLink::start(std::string* error) {
    std::call_once(s_libraryInit, [] { mosquitto_lib_init(); });
    // A clean session: commands sent while we were away are not ours to
    // replay.
    m_client = mosquitto_new(m_clientId.c_str(), true, this);
    if (m_client == nullptr) {
        *error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_threaded_set(m_client, true);
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_client, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(m_client, &MqttLink::onDisconnect);
    mosquitto_message_callback_set(m_client, &MqttLink::onMessage);
    int rc = mosquitto_will_set(m_client, m_will.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.username.empty()) {
        rc = mosquitto_username_pw_set(m_client, m_settings.username.c_str(),
                                       m_settings.password.empty() ? nullptr
                                                                   : m_settings.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.caFile.empty()) {
        rc = mosquitto_tls_set(m_client, m_settings.caFile.c_str(), nullptr,
                               m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
                               m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(),
                               nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "cannot set up the MQTT client: " + reasonOf(rc).toStdString();
        return false;
    }
    m_thread = std::thread(&MqttLink::run, this);
    return true;
}

bool MqttLink::waitOrStop(int seconds) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stop.load(); });
}

void MqttLink::run() {
    QString lastWhy;
    while (!m_stop) {
        int rc = mosquitto_connect(m_client, m_settings.host.c_str(), m_settings.port,
                                   m_settings.keepaliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) {
            // CONNACK and everything after it come through the callbacks.
            while (!m_stop && rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(m_client, 200, 1);
            }
        }
        if (m_stop || m_closing) {
            break;
        }
        m_connected = false;
        const QString why = reasonOf(rc);
        // Told once per outage, not at every attempt.
        if (m_up.exchange(false) || why != lastWhy) {
            QMetaObject::invokeMethod(
                this, [this, why] { emit disconnected(why); }, Qt::QueuedConnection);
        }
        lastWhy = why;
        // 1 s, doubling to 60 s; a connect that got through starts again at 1 s.
        if (waitOrStop(backoffSeconds(++m_failures))) {
            break;
        }
    }
    m_done = true;
    m_wake.notify_all();
}

void MqttLink::stop(const std::string& lastTopic, const std::string& lastPayload) {
    if (!m_thread.joinable()) {
        return;
    }
    m_closing = true;
    if (m_connected) {
        mosquitto_publish(m_client, nullptr, lastTopic.c_str(),
                          static_cast<int>(lastPayload.size()), lastPayload.data(), 1, true);
        // DISCONNECT goes out after the publish; the loop thread sends both.
        mosquitto_disconnect(m_client);
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::seconds(2), [this] { return m_done.load(); });
    }
    m_stop = true;
    m_wake.notify_all();
    mosquitto_disconnect(m_client);
    m_thread.join();
}

void MqttLink::publish(const std::string& topic, const std::string& payload, bool retain) {
    if (m_client == nullptr || !m_connected) {
        return;
    }
    mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

void MqttLink::onConnect(mosquitto* client, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    if (rc != 0) {
        // Refused (bad user or password, say): the broker closes the
        // connection and the loop tries again after the back-off.
        const QString why = QString::fromUtf8(mosquitto_connack_string(rc));
        QMetaObject::invokeMethod(
            link, [link, why] { emit link->disconnected(why); }, Qt::QueuedConnection);
        return;
    }
    link->m_connected = true;
    link->m_up = true;
    link->m_failures = 0;
    for (const std::string& topic : link->m_subscriptions) {
        mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    }
    QMetaObject::invokeMethod(
        link, [link] { emit link->connected(); }, Qt::QueuedConnection);
}

void MqttLink::onDisconnect(mosquitto*, void* self, int) {
    static_cast<MqttLink*>(self)->m_connected = false;
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* link = static_cast<MqttLink*>(self);
    const QString topic = QString::fromUtf8(m->topic);
    const QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
    const bool retained = m->retain;
    QMetaObject::invokeMethod(
        link, [link, topic, payload, retained] { emit link->message(topic, payload, retained); },
        Qt::QueuedConnection);
}

} // namespace vantrelod
