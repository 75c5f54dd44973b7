#include "mqtt.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace vantrelod {

struct MqttLink::Core {
    Mqtt settings;
    std::vector<BrokerAddress> brokers; // never empty
    std::string clientId, will;
    std::vector<std::string> subscriptions;
    mosquitto* client = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    MqttLink* owner = nullptr; // null once the owner is gone; under mutex
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false}; // saying goodbye: the loop sends what is queued
    // Ready and handed to the owner's thread, which alone then drives the
    // client; until it hands it back (lost), the loop thread keeps off it.
    std::atomic<bool> connected{false};
    bool lost = false; // under mutex
    int lostRc = MOSQ_ERR_SUCCESS;
    std::string lostWhy;
    std::atomic<bool> takenOver{false}; // the broker said another client took our id
    // Connections the broker closed soon after they were ready, in a row:
    // what another client with our id looks like where the broker does not
    // say so. Loop thread only.
    bool ready = false;
    std::chrono::steady_clock::time_point readyAt;
    int quickLosses = 0;
    bool suspectTold = false;
    std::atomic<int> failures{0};
    // The attempt under way; loop thread only.
    bool connack = false; // the broker answered the CONNECT
    int connackRc = 0;
    // Per broker: the protocol it is spoken to in, and whether it was said.
    std::vector<int> protocol;
    std::vector<bool> legacyTold;
    std::vector<std::string> legacyWhy; // how it showed it does not speak 5
    // The broker in use, as an index into brokers; -1 while none is.
    std::atomic<int> current{-1};
    std::atomic<int> currentProtocol{MQTT_PROTOCOL_V5};
    // Subscriptions sent and not yet answered, by message id, and those the
    // broker turned down (for the connected signal); loop thread only.
    std::map<int, std::string> awaited;
    QStringList refused;
    // QoS 1 publishes waiting for their PUBACK, by message id; owner's thread.
    std::map<int, std::string> unacked;
    // When the broker last sent anything; owner's thread.
    std::chrono::steady_clock::time_point heard;
    bool done = false; // under mutex

    ~Core() {
        if (client != nullptr) {
            mosquitto_destroy(client);
        }
    }

    // Runs f(owner) in the owner's thread, if the owner is still there.
    template <typename F> void post(F f) {
        std::lock_guard lock(mutex);
        if (owner != nullptr) {
            MqttLink* o = owner;
            QMetaObject::invokeMethod(
                o, [o, f] { f(o); }, Qt::QueuedConnection);
        }
    }
};

namespace {

std::once_flag s_libraryInit;
std::atomic<MqttLink::BackoffWait> s_backoffWait{nullptr};
constexpr auto kQuickLoss = std::chrono::seconds(5);
// A broker that takes the TCP connection and does not answer CONNECT (or the
// subscriptions) within this is left for the next one.
constexpr int kAnswerSeconds = 5;

// The library's words end in a full stop of their own; ours follow them.
std::string plain(std::string words) {
    while (!words.empty() && (words.back() == '.' || words.back() == ' ')) {
        words.pop_back();
    }
    return words;
}

QString reasonOf(int rc) {
    return QString::fromStdString(
        plain(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
}

// libmosquitto takes no keepalive under 5 s. It pings after that long
// without a word from the broker, so a broker that says nothing for longer
// than kKeepalive plus an answer's time is gone.
int libraryKeepalive(int seconds) {
    return std::max(5, seconds / 2);
}
int silenceLimit(int seconds) {
    return std::max(seconds, libraryKeepalive(seconds) + 2);
}

// Once no subscription waits for its answer.
void markReady(MqttLink::Core& core) {
    if (core.awaited.empty()) {
        core.ready = true;
        core.readyAt = std::chrono::steady_clock::now();
    }
}

void onConnect(mosquitto* client, void* data, int rc) {
    auto* core = static_cast<MqttLink::Core*>(data);
    core->connack = true;
    core->connackRc = rc;
    if (rc != 0) {
        // Refused (a wrong user or password, say): the broker closes the
        // connection, and the loop tells it in the broker's words.
        return;
    }
    const bool v5 = core->currentProtocol == MQTT_PROTOCOL_V5;
    // Ready once the broker has answered every subscription.
    core->awaited.clear();
    core->refused.clear();
    for (const std::string& topic : core->subscriptions) {
        int mid = 0;
        // QoS 0: with a clean session QoS 1 would keep nothing across a
        // reconnect, and a cluster ties such a subscription's queue to one
        // node, which we could not subscribe again while that node is down.
        // Retain as published (MQTT 5): otherwise a stored command that a
        // bridge forwards (a far broker that restarted replays it) comes
        // without its retain flag and passes for a live one.
        const int rcSub = v5 ? mosquitto_subscribe_v5(client, &mid, topic.c_str(), 0,
                                                      MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
                             : mosquitto_subscribe(client, &mid, topic.c_str(), 0);
        if (rcSub == MOSQ_ERR_SUCCESS) {
            core->awaited[mid] = topic;
        }
    }
    markReady(*core);
}

void onSubscribe(mosquitto*, void* data, int mid, int count, const int* granted) {
    auto* core = static_cast<MqttLink::Core*>(data);
    const auto it = core->awaited.find(mid);
    if (it == core->awaited.end()) {
        return;
    }
    // 0x80: the broker refused it (its ACL, say).
    if (count < 1 || granted[0] >= 0x80) {
        core->refused << QString::fromStdString(it->second);
    }
    core->awaited.erase(it);
    markReady(*core);
}

void onDisconnect(mosquitto*, void* data, int reason) {
    auto* core = static_cast<MqttLink::Core*>(data);
    // MQTT 5 says so when a client with our id took the session: two
    // services with one box id would take it from each other for ever.
    if (reason == MQTT_RC_SESSION_TAKEN_OVER) {
        core->takenOver = true;
    }
}

void onPublish(mosquitto*, void* data, int mid, int reason, const mosquitto_property*) {
    auto* core = static_cast<MqttLink::Core*>(data);
    const auto it = core->unacked.find(mid);
    if (it == core->unacked.end()) {
        return;
    }
    const QString topic = QString::fromStdString(it->second);
    core->unacked.erase(it);
    // 0x80 and up: refused (0x87, not authorised); below: taken, even with
    // nobody subscribed (0x10).
    if (reason >= 0x80) {
        core->post([topic, reason](MqttLink* link) { emit link->publishRefused(topic, reason); });
    }
}

void onMessage(mosquitto*, void* data, const mosquitto_message* m) {
    const QString topic = QString::fromUtf8(m->topic);
    const QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
    const bool retained = m->retain;
    static_cast<MqttLink::Core*>(data)->post([topic, payload, retained](MqttLink* link) {
        emit link->message(topic, payload, retained);
    });
}

bool waitOrStop(MqttLink::Core& core, int seconds) {
    std::unique_lock lock(core.mutex);
    return core.wake.wait_for(lock, std::chrono::seconds(seconds),
                              [&core] { return core.stop.load(); });
}

// How one connection to a broker ended.
enum class End {
    Stopped,
    NotReached,   // no TCP connection: refused, no route, no such name
    NoAnswer,     // TCP, and no CONNACK or SUBACK in time
    Closed,       // closed before any CONNACK
    RefusedProto, // a CONNACK that refuses the protocol version
    RefusedLogin, // a CONNACK that refuses us otherwise
    DroppedEarly, // closed after CONNACK, before the connection was ready
    Dropped,      // a ready connection lost
    Keepalive,    // a ready connection whose broker went silent
};

struct Attempt {
    End end = End::Stopped;
    std::string words; // the broker's or the system's
    bool wasReady = false;
};

bool unreachable(int rc, int error) {
    if (rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_UNKNOWN) {
        return true;
    }
    if (rc == MOSQ_ERR_ERRNO) {
        return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
               error == ETIMEDOUT || error == EADDRNOTAVAIL;
    }
    return rc == MOSQ_ERR_CONN_REFUSED || rc == MOSQ_ERR_NO_CONN;
}

std::string connackWords(int protocol, int rc) {
    return plain(protocol == MQTT_PROTOCOL_V5 && rc >= 0x80 ? mosquitto_reason_string(rc)
                                                            : mosquitto_connack_string(rc));
}

// A 3.1.1 broker answers an MQTT 5 CONNECT in its own words, code 1, which
// MQTT 5 does not have for a CONNACK.
bool protocolRefusal(int protocol, int rc) {
    return rc == CONNACK_REFUSED_PROTOCOL_VERSION ||
           (protocol == MQTT_PROTOCOL_V5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION);
}

// Callbacks, will, login and TLS on a fresh client.
int setUp(MqttLink::Core& core) {
    mosquitto* client = core.client;
    // One thread at a time drives the client: the loop thread while it
    // connects, the owner's once it is ready.
    mosquitto_threaded_set(client, false);
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_publish_v5_callback_set(client, onPublish);
    int rc = mosquitto_will_set(client, core.will.c_str(), 7, "offline", 1, true);
    const Mqtt& s = core.settings;
    if (rc == MOSQ_ERR_SUCCESS && !s.username.empty()) {
        rc = mosquitto_username_pw_set(client, s.username.c_str(),
                                       s.password.empty() ? nullptr : s.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !s.caFile.empty()) {
        rc = mosquitto_tls_set(client, s.caFile.c_str(), nullptr,
                               s.certFile.empty() ? nullptr : s.certFile.c_str(),
                               s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
    }
    return rc;
}

// One connection to broker i in its protocol: connects, waits for the
// answers and, once ready, for the end of the connection.
Attempt connectOnce(MqttLink::Core& core, size_t i) {
    const BrokerAddress& b = core.brokers[i];
    const int protocol = core.protocol[i];
    core.currentProtocol = protocol;
    // Each connection from a fresh client: the library keeps a ping that a
    // hung broker never answered, and would drop the next connection for it.
    // A clean session: commands sent while we were away are not ours to replay.
    int rc = mosquitto_reinitialise(core.client, core.clientId.c_str(), true, &core);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = setUp(core);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        return {End::NotReached, "cannot set up the MQTT client: " + reasonOf(rc).toStdString()};
    }
    mosquitto_int_option(core.client, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    core.connack = false;
    core.connackRc = 0;
    core.ready = false;
    core.awaited.clear();
    // Asynchronous, so that a host that drops our SYN is left after
    // kAnswerSeconds, not after the kernel's two minutes.
    errno = 0;
    rc = mosquitto_connect_async(core.client, b.host.c_str(), b.port,
                                 libraryKeepalive(core.settings.keepaliveSeconds));
    if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        const std::string words = reasonOf(rc).toStdString();
        return {unreachable(rc, error) ? End::NotReached : End::Closed, words};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    int error = 0;
    while (!core.stop && rc == MOSQ_ERR_SUCCESS && !core.ready &&
           std::chrono::steady_clock::now() < deadline) {
        errno = 0;
        rc = mosquitto_loop(core.client, 200, 1);
        error = errno;
    }
    if (core.stop) {
        return {};
    }
    // Said once, before anything else of this connection.
    if (protocol == MQTT_PROTOCOL_V311 && core.connack && !core.legacyTold[i] &&
        !protocolRefusal(protocol, core.connackRc)) {
        core.legacyTold[i] = true;
        const QString line = QString::fromStdString("the broker " + b.text +
                                                    " does not speak MQTT 5 (" + core.legacyWhy[i] +
                                                    "): speaking MQTT 3.1.1 to it until a reload");
        core.post([line](MqttLink* link) { emit link->note(line); });
    }
    if (!core.ready) {
        const std::string words =
            rc == MOSQ_ERR_ERRNO ? std::strerror(error) : reasonOf(rc).toStdString();
        if (core.connack && core.connackRc != 0) {
            return {protocolRefusal(protocol, core.connackRc) ? End::RefusedProto
                                                              : End::RefusedLogin,
                    connackWords(protocol, core.connackRc)};
        }
        // The library gives up on a CONNECT unanswered for its keepalive.
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_KEEPALIVE) {
            return {End::NoAnswer, {}};
        }
        if (core.connack) {
            return {End::DroppedEarly, words};
        }
        return {rc == MOSQ_ERR_ERRNO && unreachable(rc, error) ? End::NotReached : End::Closed,
                words};
    }
    // Ready: the owner's event loop reads and writes from now on, so a
    // publish goes out at once, without waking a thread. Back here when the
    // connection ends.
    core.current = static_cast<int>(i);
    {
        std::lock_guard lock(core.mutex);
        core.lost = false;
    }
    core.post([](MqttLink* link) { link->takeClient(); });
    std::unique_lock lock(core.mutex);
    core.wake.wait(lock, [&core] { return core.lost || core.stop.load(); });
    core.current = -1;
    if (!core.lost) {
        return {};
    }
    return {core.lostRc == MOSQ_ERR_KEEPALIVE ? End::Keepalive : End::Dropped, core.lostWhy, true};
}

// A broker that drops an MQTT 5 CONNECT unanswered, or refuses its version,
// may speak 3.1.1: asked once more in that (a drop, twice in 5 first, so
// that one broker restarting is not taken for an old one).
Attempt connectTo(MqttLink::Core& core, size_t i) {
    Attempt a = connectOnce(core, i);
    if (core.protocol[i] != MQTT_PROTOCOL_V5 || core.stop ||
        (a.end != End::Closed && a.end != End::RefusedProto)) {
        return a;
    }
    if (a.end == End::Closed) {
        a = connectOnce(core, i);
        if (a.end != End::Closed || core.stop) {
            return a;
        }
    }
    core.legacyWhy[i] = a.end == End::Closed ? "it closed the connection without answering"
                                             : "it answered: " + a.words;
    core.protocol[i] = MQTT_PROTOCOL_V311;
    Attempt old = connectOnce(core, i);
    // Any answer but a refused version, a refused login too, shows it speaks 3.1.1.
    if (core.stop || (core.connack && !protocolRefusal(MQTT_PROTOCOL_V311, core.connackRc))) {
        return old;
    }
    // No answer in 3.1.1 either: 5 again next time.
    core.protocol[i] = MQTT_PROTOCOL_V5;
    if (old.end == End::RefusedProto || old.end == End::Closed) {
        old.words = a.end == End::RefusedProto
                        ? a.words + " (MQTT 5), " + old.words + " (MQTT 3.1.1)"
                        : "in MQTT 5 and in 3.1.1";
        old.end = a.end == End::RefusedProto ? End::RefusedProto : End::Closed;
    }
    return old;
}

std::string whatHappened(const Attempt& a, int keepalive) {
    switch (a.end) {
    case End::NotReached:
        return "was not reached: " + a.words;
    case End::NoAnswer:
        return "did not answer within " + std::to_string(kAnswerSeconds) + " s";
    case End::Closed:
        return "closed the connection without answering" +
               (a.words.empty() || a.words.starts_with("in MQTT") ? " " + a.words : ": " + a.words);
    case End::RefusedProto:
        return "refused the protocol: " + a.words;
    case End::RefusedLogin:
        return "refused the login: " + a.words;
    case End::DroppedEarly:
        return "dropped the connection after connecting: " + a.words;
    case End::Dropped:
        return "dropped the connection: " + a.words;
    case End::Keepalive:
        return "missed its keepalive (" + std::to_string(silenceLimit(keepalive)) + " s)";
    case End::Stopped:
        break;
    }
    return {};
}

void run(std::shared_ptr<MqttLink::Core> core) {
    const size_t count = core->brokers.size();
    // What was said of each broker in this outage: one line each, and one
    // more only for a refusal in new words (the broker is up and turns us
    // down: worth knowing even after "not reached").
    std::vector<std::string> told(count);
    // Every round in the file's order, but for a broker that hung: it comes
    // last in the round after, so the next one is asked at once.
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t hung = kNone;
    while (!core->stop && !core->closing) {
        std::vector<size_t> order;
        for (size_t i = 0; i < count; ++i) {
            if (i != hung) {
                order.push_back(i);
            }
        }
        if (hung != kNone) {
            order.push_back(hung);
        }
        hung = kNone;
        bool again = false; // straight to the next round, without the back-off
        for (size_t k = 0; k < order.size() && !core->stop && !core->closing; ++k) {
            const size_t i = order[k];
            const Attempt a = connectTo(*core, i);
            if (core->stop || core->closing || a.end == End::Stopped) {
                break;
            }
            if (core->takenOver) {
                break;
            }
            const bool refusal = a.end == End::RefusedLogin || a.end == End::RefusedProto;
            if (a.wasReady) {
                // A new outage: every broker may be told of again.
                std::fill(told.begin(), told.end(), std::string());
                core->failures = 0;
                const bool quick = std::chrono::steady_clock::now() - core->readyAt < kQuickLoss;
                core->quickLosses = quick ? core->quickLosses + 1 : 0;
                core->suspectTold = core->suspectTold && quick;
                if (a.end == End::Keepalive && count > 1) {
                    hung = i;
                    again = true;
                }
            }
            const std::string what = whatHappened(a, core->settings.keepaliveSeconds);
            std::string then;
            if (again) {
                then = "trying the next broker, " + core->brokers[i == 0 ? 1 : 0].text;
            } else if (!a.wasReady && k + 1 < order.size()) {
                then = "trying the next broker, " + core->brokers[order[k + 1]].text;
            } else {
                then = count == 1 ? "trying again, every 1 s to 60 s"
                                  : "trying every broker again, every 1 s to 60 s";
            }
            if (told[i].empty() || (refusal && told[i] != what)) {
                told[i] = what;
                const QString line = QString::fromStdString("the broker " + core->brokers[i].text +
                                                            " " + what + "; " + then);
                core->post(
                    [line, refusal](MqttLink* link) { emit link->disconnected(line, refusal); });
            }
            if (a.wasReady) {
                break; // from the first broker again, after the back-off
            }
        }
        if (again && !core->stop && !core->closing && !core->takenOver) {
            continue;
        }
        if (core->stop || core->closing) {
            break;
        }
        if (core->takenOver) {
            core->post([](MqttLink* link) { emit link->takenOver(true); });
            // Off the broker until stop(): a reload or a restart tries again.
            while (!waitOrStop(*core, 3600)) {
            }
            break;
        }
        if (core->quickLosses >= 3) {
            if (!core->suspectTold) {
                core->post([](MqttLink* link) { emit link->takenOver(false); });
                core->suspectTold = true;
            }
            // Taking it back every second would throw the other one out as
            // often: once a minute, until one of them goes.
            core->failures = std::max(core->failures.load(), 6);
        }
        // 1 s, doubling to 60 s; a connection that was ready starts again at 1 s.
        const int seconds = MqttLink::backoffSeconds(++core->failures);
        if (const MqttLink::BackoffWait wait = s_backoffWait.load()) {
            wait(seconds);
            if (core->stop) {
                break;
            }
        } else if (waitOrStop(*core, seconds)) {
            break;
        }
    }
    std::lock_guard lock(core->mutex);
    core->done = true;
    core->wake.notify_all();
}

} // namespace

MqttLink::MqttLink(const Mqtt& settings, std::string clientId, std::string will,
                   std::vector<std::string> subscriptions, QObject* parent)
    : QObject(parent), m_core(std::make_shared<Core>()) {
    m_core->settings = settings;
    m_core->brokers = settings.brokers;
    if (m_core->brokers.empty()) {
        const bool v6 = settings.host.find(':') != std::string::npos;
        m_core->brokers.push_back({settings.host, settings.port,
                                   (v6 ? "[" + settings.host + "]" : settings.host) + ":" +
                                       std::to_string(settings.port)});
    }
    m_core->protocol.assign(m_core->brokers.size(), MQTT_PROTOCOL_V5);
    m_core->legacyTold.assign(m_core->brokers.size(), false);
    m_core->legacyWhy.assign(m_core->brokers.size(), std::string());
    m_core->clientId = std::move(clientId);
    m_core->will = std::move(will);
    m_core->subscriptions = std::move(subscriptions);
    m_core->owner = this;
}

MqttLink::~MqttLink() {
    stop({}, {});
    std::lock_guard lock(m_core->mutex);
    m_core->owner = nullptr;
}

int MqttLink::backoffSeconds(int failures) {
    int seconds = 1;
    for (int i = 1; i < failures && seconds < 60; ++i) {
        seconds *= 2;
    }
    return std::min(seconds, 60);
}

void MqttLink::setBackoffWait(BackoffWait wait) {
    s_backoffWait = wait;
}

bool MqttLink::start(std::string* error) {
    std::call_once(s_libraryInit, [] { mosquitto_lib_init(); });
    Core& core = *m_core;
    // The library says only "invalid arguments" of a file it cannot read.
    const Mqtt& files = core.settings;
    for (const auto& [what, path] :
         {std::pair{"CA file", &files.caFile}, std::pair{"client certificate", &files.certFile},
          std::pair{"client key", &files.keyFile}}) {
        if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
            *error =
                std::string("cannot read the ") + what + " " + *path + ": " + std::strerror(errno);
            return false;
        }
    }
    // Set up once here, so that what cannot be is said at once.
    core.client = mosquitto_new(core.clientId.c_str(), true, &core);
    if (core.client == nullptr) {
        *error = "cannot make an MQTT client";
        return false;
    }
    const int rc = setUp(core);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "cannot set up the MQTT client: " + reasonOf(rc).toStdString();
        return false;
    }
    m_thread = std::thread(run, m_core);
    return true;
}

void MqttLink::stop(const std::string& lastTopic, const std::string& lastPayload) {
    if (!m_thread.joinable()) {
        return;
    }
    Core& core = *m_core;
    core.closing = true;
    if (core.connected) {
        if (!lastTopic.empty()) {
            mosquitto_publish(core.client, nullptr, lastTopic.c_str(),
                              static_cast<int>(lastPayload.size()), lastPayload.data(), 1, true);
        }
        // DISCONNECT after the publish; both sent now, the socket is ours.
        mosquitto_disconnect(core.client);
        const int fd = mosquitto_socket(core.client);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (fd >= 0 && mosquitto_want_write(core.client) &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) == 1 &&
                mosquitto_loop_write(core.client, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        dropClient();
    }
    {
        std::lock_guard lock(core.mutex);
        core.stop = true;
    }
    core.wake.notify_all();
    // A connect to a host that does not answer can take minutes: the
    // thread is left to end on its own (it holds the client).
    std::unique_lock lock(core.mutex);
    if (core.wake.wait_for(lock, std::chrono::seconds(3), [&core] { return core.done; })) {
        lock.unlock();
        m_thread.join();
    } else {
        lock.unlock();
        m_thread.detach();
    }
}

void MqttLink::publish(const std::string& topic, const std::string& payload, bool retain) {
    if (m_core->client == nullptr || !m_core->connected || m_core->closing) {
        return;
    }
    // QoS 0: each acknowledgement the broker sends for a state would sit in
    // our delayed ACK, and the broker holds the next command back behind it
    // (tens of ms a command). Nothing is lost: every connect sends it all again.
    mosquitto_publish(m_core->client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 0, retain);
    wantWrite();
}

void MqttLink::probe(const std::string& topic, const std::string& payload) {
    if (m_core->client == nullptr || !m_core->connected || m_core->closing) {
        return;
    }
    // A connection lost before its PUBACK leaves its id behind: one at a time.
    m_core->unacked.clear();
    int mid = 0;
    if (mosquitto_publish(m_core->client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false) == MOSQ_ERR_SUCCESS) {
        m_core->unacked[mid] = topic;
    }
    wantWrite();
}

void MqttLink::takeClient() {
    Core& core = *m_core;
    if (core.stop || core.closing) {
        return;
    }
    const int fd = mosquitto_socket(core.client);
    m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_write->setEnabled(false);
    m_misc = new QTimer(this);
    m_misc->setInterval(1000);
    core.heard = std::chrono::steady_clock::now();
    connect(m_read, &QSocketNotifier::activated, this, [this] {
        m_core->heard = std::chrono::steady_clock::now();
        drive(readAll());
    });
    connect(m_write, &QSocketNotifier::activated, this,
            [this] { drive(mosquitto_loop_write(m_core->client, 1)); });
    // Keep-alive pings, and a broker that stopped answering them: one that
    // hangs (its kernel still takes our packets) is left within the
    // keepalive, not after the library's twice that.
    connect(m_misc, &QTimer::timeout, this, [this] {
        const auto silent = std::chrono::steady_clock::now() - m_core->heard;
        if (silent > std::chrono::seconds(silenceLimit(m_core->settings.keepaliveSeconds))) {
            lose(MOSQ_ERR_KEEPALIVE);
            return;
        }
        drive(mosquitto_loop_misc(m_core->client));
    });
    m_misc->start();
    core.connected = true;
    // Commands waiting in the socket since the SUBACKs.
    drive(readAll());
    if (core.connected) {
        emit connected(core.refused);
    }
}

std::string MqttLink::broker() const {
    const int i = m_core->connected ? m_core->current.load() : -1;
    return i >= 0 ? m_core->brokers[static_cast<size_t>(i)].text : std::string();
}

bool MqttLink::legacy() const {
    return m_core->currentProtocol == MQTT_PROTOCOL_V311;
}

int MqttLink::readAll() {
    // The library reads one packet a call: all that came, so that the
    // commands of a burst are merged instead of latched one by one (and
    // nothing waits in a TLS buffer that the socket no longer shows).
    int rc = MOSQ_ERR_SUCCESS;
    for (int i = 0; i < 10'000 && rc == MOSQ_ERR_SUCCESS; ++i) {
        errno = 0;
        rc = mosquitto_loop_read(m_core->client, 1);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
    }
    return rc;
}

void MqttLink::drive(int rc) {
    if (!m_core->connected) {
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(rc);
        return;
    }
    wantWrite();
}

void MqttLink::lose(int rc) {
    if (!m_core->connected) {
        return;
    }
    // The loop thread says so and connects again.
    const std::string why = reasonOf(rc).toStdString();
    dropClient();
    {
        std::lock_guard lock(m_core->mutex);
        m_core->lost = true;
        m_core->lostRc = rc;
        m_core->lostWhy = why;
    }
    m_core->wake.notify_all();
}

void MqttLink::wantWrite() {
    if (m_write != nullptr) {
        m_write->setEnabled(mosquitto_want_write(m_core->client));
    }
}

void MqttLink::dropClient() {
    m_core->connected = false;
    // Not deleted here: this may run inside one of their own signals.
    for (QObject* o : std::initializer_list<QObject*>{m_read, m_write, m_misc}) {
        if (o != nullptr) {
            o->disconnect(this);
            o->deleteLater();
        }
    }
    if (m_read != nullptr) {
        m_read->setEnabled(false);
        m_write->setEnabled(false);
        m_misc->stop();
    }
    m_read = nullptr;
    m_write = nullptr;
    m_misc = nullptr;
}

} // namespace vantrelod
