#include "web.h"

#include "commands.h"
#include "password.h"
#include "webjson.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <algorithm>
#include <arpa/inet.h>

// The page's files live in the service's static library: registered by hand.
static void registerPage() {
    Q_INIT_RESOURCE(page);
}

namespace vantrelod {

namespace {

constexpr const char* kCookieName = "vantrelo_session";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr int64_t kSessionIdleMs = 30LL * 24 * 3600 * 1000;
constexpr size_t kMaxSessions = 1000;
constexpr size_t kMaxThrottles = 4096;
constexpr int kMaxVerifying = 2;

// The page's own files, compiled in: nothing else is ever served.
struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
constexpr PageFile kPage[] = {
    {"/", ":/page/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/page/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/page/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/page/style.css", "text/css; charset=utf-8"},
    {"/icon.svg", ":/page/icon.svg", "image/svg+xml"},
};

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
std::string peerText(const QHostAddress& address) {
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString().toStdString() : address.toString().toStdString();
}

// The listening socket: TLS sockets are made here so that a client stuck in
// its handshake counts and times out like any other.
class Listener : public QTcpServer {
public:
    explicit Listener(std::optional<QSslConfiguration> tls) : m_tls(std::move(tls)) {}

protected:
    void incomingConnection(qintptr handle) override {
        if (!m_tls) {
            QTcpServer::incomingConnection(handle);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(*m_tls);
        socket->startServerEncryption();
        addPendingConnection(socket);
    }

private:
    std::optional<QSslConfiguration> m_tls;
};

} // namespace

struct WebServer::Connection {
    quint64 id = 0;
    QTcpSocket* socket = nullptr;
    http::RequestReader reader;
    QTimer deadline;
    std::string peer;
    bool answered = false;
    bool watching = false;
    bool verifying = false;
    bool dropped = false; // closed; erased at the next turn of the event loop
};

WebServer::WebServer(Web config, Box box, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_box(std::move(box)) {
    m_verifier.setMaxThreadCount(kMaxVerifying);
    m_keepAlive.setInterval(kKeepAliveMs);
    connect(&m_keepAlive, &QTimer::timeout, this, [this] {
        for (auto& [id, c] : m_connections) {
            if (c->watching) {
                c->socket->write(": keep-alive\n\n");
            }
        }
    });
    registerPage();
    for (const PageFile& f : kPage) {
        QFile file(f.resource);
        if (file.open(QIODevice::ReadOnly)) {
            m_files[f.path] = {f.type, file.readAll().toStdString()};
        }
    }
}

WebServer::~WebServer() {
    // Password checks under way finish before what they report to goes.
    m_verifier.waitForDone();
    for (auto& [id, c] : m_connections) {
        if (!c->dropped) {
            c->socket->disconnect(this);
            c->socket->abort();
            c->socket->deleteLater();
        }
    }
}

std::string WebServer::address() const {
    const bool v6 = m_config.host.find(':') != std::string::npos;
    return (v6 ? "[" + m_config.host + "]" : m_config.host) + ":" +
           std::to_string(m_server ? m_server->serverPort() : m_config.port);
}

bool WebServer::listen(std::string* error) {
    std::optional<QSslConfiguration> tls;
    if (this->tls()) {
        QFile certFile(QString::fromStdString(m_config.certFile));
        QFile keyFile(QString::fromStdString(m_config.keyFile));
        if (!certFile.open(QIODevice::ReadOnly)) {
            *error = "cannot read the web page's certificate " + m_config.certFile + ": " +
                     certFile.errorString().toStdString();
            return false;
        }
        if (!keyFile.open(QIODevice::ReadOnly)) {
            *error = "cannot read the web page's key " + m_config.keyFile + ": " +
                     keyFile.errorString().toStdString();
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll());
        const QByteArray keyData = keyFile.readAll();
        QSslKey key(keyData, QSsl::Rsa);
        if (key.isNull()) {
            key = QSslKey(keyData, QSsl::Ec);
        }
        if (chain.isEmpty() || key.isNull()) {
            *error = chain.isEmpty() ? "no PEM certificate in " + m_config.certFile
                                     : "no PEM RSA or EC key in " + m_config.keyFile;
            return false;
        }
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificateChain(chain);
        conf.setPrivateKey(key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        conf.setProtocol(QSsl::TlsV1_2OrLater);
        tls = conf;
    }
    m_server = std::make_unique<Listener>(tls);
    // Taken from the socket at once; our own limits decide.
    m_server->setMaxPendingConnections(kRequestConnections);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &WebServer::accept);
    if (!m_server->listen(QHostAddress(QString::fromStdString(m_config.host)),
                          static_cast<quint16>(m_config.port))) {
        *error = "cannot serve the web page on " + address() + ": " +
                 m_server->errorString().toStdString();
        m_server.reset();
        return false;
    }
    m_keepAlive.start();
    return true;
}

void WebServer::reconfigure(const Web& config) {
    m_config.allowAnonymous = config.allowAnonymous;
    m_config.users = config.users;
    m_config.maxClients = config.maxClients;
    // Sessions of users that are gone, or whose password changed, end at
    // their next request (sessionOf).
}

int WebServer::watchers() const {
    return m_watchers;
}

void WebServer::accept() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        int requests = 0;
        for (const auto& [id, c] : m_connections) {
            requests += c->watching || c->dropped ? 0 : 1;
        }
        auto c = std::make_unique<Connection>();
        c->id = m_nextId++;
        c->socket = socket;
        c->peer = peerText(socket->peerAddress());
        // Qt stops reading from the client while this much waits.
        socket->setReadBufferSize(16 * 1024);
        Connection* raw = c.get();
        m_connections[c->id] = std::move(c);
        connect(socket, &QTcpSocket::readyRead, this, [this, raw] { onReadyRead(raw); });
        connect(socket, &QTcpSocket::disconnected, this, [this, raw] { drop(raw); });
        raw->deadline.setSingleShot(true);
        // A client that sends too slowly, or takes its answer too slowly.
        connect(&raw->deadline, &QTimer::timeout, this, [this, raw] {
            if (!raw->answered && raw->reader.started() && !raw->verifying) {
                answerError(raw, 408, "the request took too long");
                raw->deadline.start(1000);
                return;
            }
            drop(raw);
        });
        raw->deadline.start(kRequestTimeoutMs);
        if (requests >= kRequestConnections) {
            answerError(raw, 503, "too many connections; try again in a moment");
            continue;
        }
        if (socket->bytesAvailable() > 0) {
            onReadyRead(raw);
        }
    }
}

void WebServer::drop(Connection* c) {
    if (c->dropped) {
        return;
    }
    // Taken apart only once back in the event loop: drop may be called from
    // inside the connection's own signals.
    c->dropped = true;
    if (c->watching) {
        c->watching = false;
        --m_watchers;
    }
    c->deadline.stop();
    c->socket->disconnect(this);
    c->socket->abort();
    c->socket->deleteLater();
    QMetaObject::invokeMethod(
        this, [this, id = c->id] { m_connections.erase(id); }, Qt::QueuedConnection);
}

void WebServer::onReadyRead(Connection* c) {
    const QByteArray bytes = c->socket->readAll();
    if (c->dropped || c->answered || c->watching || c->verifying) {
        return; // one request per connection: the rest is not read
    }
    const http::RequestReader::State state = c->reader.feed(bytes.constData(), bytes.size());
    if (state == http::RequestReader::State::Failed) {
        answerError(c, c->reader.errorStatus(), c->reader.errorText());
    } else if (state == http::RequestReader::State::Done) {
        handle(c);
    }
}

void WebServer::answer(Connection* c, http::Response response) {
    const bool head = c->reader.state() == http::RequestReader::State::Done &&
                      c->reader.request().method == "HEAD";
    c->answered = true;
    const std::string text = http::serialize(response, head);
    c->socket->write(text.data(), static_cast<qint64>(text.size()));
    // Closed once written; a client that does not take it is cut off.
    c->deadline.start(kRequestTimeoutMs);
    c->socket->disconnectFromHost();
}

void WebServer::answerError(Connection* c, int status, const std::string& message) {
    http::Response response{status, kJsonType, errorJson(message), {}};
    if (status == 405) {
        response.headers.push_back({"Allow", "GET, HEAD, POST, PUT, DELETE"});
    }
    answer(c, std::move(response));
}

const WebUser* WebServer::userNamed(const std::string& name) const {
    for (const WebUser& u : m_config.users) {
        if (u.name == name) {
            return &u;
        }
    }
    return nullptr;
}

WebServer::Session* WebServer::sessionOf(const http::Request& r, std::string* tokenOut) {
    const std::string* header = r.header("cookie");
    if (header == nullptr) {
        return nullptr;
    }
    const std::string prefix = std::string(kCookieName) + "=";
    size_t at = 0;
    while (at < header->size()) {
        size_t end = header->find(';', at);
        if (end == std::string::npos) {
            end = header->size();
        }
        std::string part = header->substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        at = end + 1;
        if (!part.starts_with(prefix)) {
            continue;
        }
        const std::string token = part.substr(prefix.size());
        const auto it = m_sessions.find(token);
        if (it == m_sessions.end()) {
            return nullptr;
        }
        // A user taken out of the file, or given a new password, is out.
        const WebUser* user = userNamed(it->second.user);
        if (user == nullptr || user->passwordHash != it->second.hash ||
            it->second.lastUse.elapsed() > kSessionIdleMs) {
            m_sessions.erase(it);
            return nullptr;
        }
        it->second.lastUse.start();
        if (tokenOut != nullptr) {
            *tokenOut = token;
        }
        return &it->second;
    }
    return nullptr;
}

bool WebServer::hostAllowed(const http::Request& r) const {
    // A page of any site may be given a name that leads to 127.0.0.1 (DNS
    // rebinding): on loopback, only the names of loopback itself.
    if (!m_config.loopback) {
        return true;
    }
    const std::string* host = r.header("host");
    if (host == nullptr) {
        return false;
    }
    const std::string port = std::to_string(m_server ? m_server->serverPort() : m_config.port);
    const std::string name = lower(*host);
    for (const std::string& allowed :
         {address(), "localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
        if (name == allowed) {
            return true;
        }
    }
    return false;
}

std::string WebServer::forgeryCheck(const Connection* c, const Session* session) const {
    const http::Request& r = c->reader.request();
    const std::string* host = r.header("host");
    if (const std::string* origin = r.header("origin")) {
        const std::string own = std::string(tls() ? "https://" : "http://") + (host ? *host : "");
        if (host == nullptr || lower(*origin) != lower(own)) {
            return "refused: the request comes from another site's page";
        }
    }
    if (const std::string* site = r.header("sec-fetch-site")) {
        if (*site != "same-origin" && *site != "none") {
            return "refused: the request comes from another site's page";
        }
    }
    if (session != nullptr) {
        const std::string* token = r.header("x-csrf-token");
        if (token == nullptr || *token != session->csrf) {
            return "refused: the request lacks the page's token (X-CSRF-Token)";
        }
    }
    return {};
}

std::string WebServer::sessionJson(const Session* session) const {
    if (session != nullptr) {
        const WebUser* user = userNamed(session->user);
        return "{\"user\":" + jsonString(session->user) +
               ",\"read_only\":" + (user != nullptr && user->readOnly ? "true" : "false") +
               ",\"anonymous\":false,\"login_required\":true,\"csrf\":" +
               jsonString(session->csrf) + "}";
    }
    if (m_config.allowAnonymous) {
        return "{\"user\":null,\"read_only\":false,\"anonymous\":true,\"login_required\":false,"
               "\"csrf\":null}";
    }
    return "{\"user\":null,\"read_only\":true,\"anonymous\":false,\"login_required\":true,"
           "\"csrf\":null}";
}

std::string WebServer::cookie(const std::string& token, bool clear) const {
    return std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
           (tls() ? "; Secure" : "") + (clear ? "; Max-Age=0" : "; Max-Age=2592000");
}

std::string WebServer::sender(const Connection* c, const Session* session) const {
    return session != nullptr ? "web user " + session->user + " at " + c->peer
                              : "the web page at " + c->peer;
}

void WebServer::handle(Connection* c) {
    const http::Request& r = c->reader.request();
    const std::string& path = r.path;
    const bool get = r.method == "GET" || r.method == "HEAD";
    if (!hostAllowed(r)) {
        answerError(c, 421,
                    "this service answers only to its own address, such as http://" + address() +
                        "/");
        return;
    }
    if (!path.starts_with("/api/")) {
        const auto it = m_files.find(path);
        if (it == m_files.end()) {
            answerError(c, 404, "nothing here");
        } else if (!get) {
            answerError(c, 405, "the page is only read");
        } else {
            answer(c, {200, it->second.first, it->second.second, {{"Cache-Control", "no-cache"}}});
        }
        return;
    }
    std::string token;
    Session* session = sessionOf(r, &token);
    const bool anyone = m_config.allowAnonymous;
    const bool changes = r.method == "POST" || r.method == "PUT" || r.method == "DELETE";
    if (changes) {
        if (const std::string refusal = forgeryCheck(c, session); !refusal.empty()) {
            m_box.sayLimited("refused a web request from " + c->peer + " (" + r.method + " " +
                             shownText(path, 64) + "): " + refusal.substr(9));
            answerError(c, 403, refusal);
            return;
        }
        if (!r.body.empty()) {
            const std::string* type = r.header("content-type");
            if (type == nullptr || !lower(*type).starts_with("application/json")) {
                answerError(c, 415, "the body must be JSON (Content-Type: application/json)");
                return;
            }
        }
    }
    if (path == "/api/session") {
        get ? answer(c, {200, kJsonType, sessionJson(session), {}})
            : answerError(c, 405, "only GET");
        return;
    }
    if (path == "/api/login") {
        r.method == "POST" ? login(c) : answerError(c, 405, "only POST");
        return;
    }
    if (path == "/api/logout") {
        if (r.method != "POST") {
            answerError(c, 405, "only POST");
            return;
        }
        if (session != nullptr) {
            m_sessions.erase(token);
        }
        answer(c, {200, kJsonType, "{}", {{"Set-Cookie", cookie("", true)}}});
        return;
    }
    if (session == nullptr && !anyone) {
        answerError(c, 401, "log in first");
        return;
    }
    const WebUser* user = session != nullptr ? userNamed(session->user) : nullptr;
    const bool readOnly = user != nullptr && user->readOnly;
    if (changes && readOnly) {
        answerError(c, 403, "user " + session->user + " may only look, not switch or edit");
        return;
    }
    if (path == "/api/status") {
        get ? answer(c, {200, kJsonType, m_box.status(), {}}) : answerError(c, 405, "only GET");
        return;
    }
    if (path == "/api/events") {
        r.method == "GET" ? startWatching(c) : answerError(c, 405, "only GET");
        return;
    }
    if (path == "/api/byte" || path.starts_with("/api/channels/")) {
        if (r.method != "POST") {
            answerError(c, 405, "only POST");
            return;
        }
        std::string why;
        if (path == "/api/byte") {
            const std::optional<uint8_t> byte =
                parseByteBody(QByteArray::fromStdString(r.body), &why);
            if (!byte) {
                answerError(c, 400, why);
                return;
            }
            m_box.command(0xFF, *byte, sender(c, session));
        } else {
            const std::string number = path.substr(14);
            if (number.size() != 1 || number[0] < '1' || number[0] > '8') {
                answerError(c, 404, "there are channels 1 to 8");
                return;
            }
            const std::optional<bool> on = parseSwitchBody(QByteArray::fromStdString(r.body), &why);
            if (!on) {
                answerError(c, 400, why);
                return;
            }
            const uint8_t bit = static_cast<uint8_t>(1u << (number[0] - '1'));
            m_box.command(bit, *on ? bit : 0, sender(c, session));
        }
        answer(c, {200, kJsonType, m_box.status(), {}});
        return;
    }
    if (path == "/api/schedule") {
        std::string error;
        if (get) {
            answer(c, {200, kJsonType, m_box.schedule(), {}});
        } else if (r.method == "PUT") {
            std::vector<FieldFault> faults;
            const std::optional<std::array<Channel, kChannels>> channels =
                parseSchedule(QByteArray::fromStdString(r.body), m_box.channels(), &faults);
            if (!channels) {
                answer(c, {422, kJsonType, faultsJson(faults), {}});
            } else if (!m_box.saveSchedule(*channels, sender(c, session), &error)) {
                answerError(c, 500, error);
            } else {
                answer(c, {200, kJsonType, m_box.schedule(), {}});
            }
        } else if (r.method == "DELETE") {
            if (!m_box.dropSchedule(sender(c, session), &error)) {
                answerError(c, 500, error);
            } else {
                answer(c, {200, kJsonType, m_box.schedule(), {}});
            }
        } else {
            answerError(c, 405, "GET, PUT or DELETE");
        }
        return;
    }
    answerError(c, 404, "no such API path");
}

void WebServer::login(Connection* c) {
    const http::Request& r = c->reader.request();
    std::string why;
    const std::optional<LoginBody> body = parseLoginBody(QByteArray::fromStdString(r.body), &why);
    if (!body) {
        answerError(c, 400, why);
        return;
    }
    // Old entries go once their wait is long over.
    if (m_throttles.size() > kMaxThrottles) {
        std::erase_if(m_throttles, [](const auto& entry) {
            return entry.second.since.elapsed() > entry.second.waitMs + 15 * 60 * 1000;
        });
    }
    if (const auto it = m_throttles.find(c->peer);
        it != m_throttles.end() && it->second.since.elapsed() < it->second.waitMs) {
        const int64_t seconds = (it->second.waitMs - it->second.since.elapsed() + 999) / 1000;
        answer(c, {429,
                   kJsonType,
                   errorJson("too many failed logins from " + c->peer + "; try again in " +
                             std::to_string(seconds) + " s"),
                   {{"Retry-After", std::to_string(seconds)}}});
        return;
    }
    if (m_verifying >= kMaxVerifying) {
        answer(c, {503,
                   kJsonType,
                   errorJson("busy checking other logins; try again in a moment"),
                   {{"Retry-After", "1"}}});
        return;
    }
    const WebUser* user = userNamed(body->user);
    if (user == nullptr && m_dummyHash.empty()) {
        // An unknown name costs the same time as a wrong password.
        m_dummyHash = hashPassword("no such user");
    }
    const std::string hash = user != nullptr ? user->passwordHash : m_dummyHash;
    const std::string name = body->user;
    const std::string password = body->password;
    const quint64 id = c->id;
    const bool known = user != nullptr;
    ++m_verifying;
    c->verifying = true;
    // Argon2id takes tens of milliseconds: off the thread of the schedule.
    QPointer<WebServer> self(this);
    m_verifier.start([self, id, name, hash, password, known] {
        const bool right = verifyPassword(hash, password) && known;
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, name, hash, right] {
                if (self) {
                    self->finishLogin(id, name, hash, right);
                }
            },
            Qt::QueuedConnection);
    });
}

void WebServer::finishLogin(quint64 id, const std::string& name, const std::string& hash,
                            bool right) {
    --m_verifying;
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second->dropped) {
        return;
    }
    Connection* c = it->second.get();
    c->verifying = false;
    if (!right) {
        Throttle& t = m_throttles[c->peer];
        ++t.failures;
        t.waitMs = std::min<int64_t>(1000LL << std::min(t.failures - 1, 6), 60'000);
        t.since.start();
        m_box.sayLimited("failed web login as " + shownText(name, 32) + " from " + c->peer + " (" +
                         std::to_string(t.failures) + " in a row; the next try is taken in " +
                         std::to_string(t.waitMs / 1000) + " s)");
        answerError(c, 401, "wrong user name or password");
        return;
    }
    m_throttles.erase(c->peer);
    if (m_sessions.size() >= kMaxSessions) {
        const auto oldest = std::max_element(
            m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse.elapsed() < b.second.lastUse.elapsed();
            });
        m_sessions.erase(oldest);
    }
    const std::string token = randomToken();
    Session& s = m_sessions[token];
    s.user = name;
    s.csrf = randomToken();
    s.hash = hash;
    s.lastUse.start();
    m_box.say("web user " + name + " logged in from " + c->peer);
    answer(c, {200, kJsonType, sessionJson(&s), {{"Set-Cookie", cookie(token, false)}}});
}

void WebServer::startWatching(Connection* c) {
    if (m_watchers >= m_config.maxClients) {
        answerError(c, 503,
                    "too many pages watching (" + std::to_string(m_config.maxClients) +
                        "); close one or try again later");
        return;
    }
    c->watching = true;
    c->answered = true;
    ++m_watchers;
    c->deadline.stop();
    http::Response head{200, "text/event-stream; charset=utf-8", "", {}};
    std::string text = http::serialize(head);
    // An open stream: no length.
    const size_t length = text.find("Content-Length: 0\r\n");
    if (length != std::string::npos) {
        text.erase(length, 19);
    }
    c->socket->write(text.data(), static_cast<qint64>(text.size()));
    if (sendEvent(c, Availability, m_box.availability()) && sendEvent(c, Status, m_box.status())) {
        sendEvent(c, Schedule, m_box.schedule());
    }
}

bool WebServer::sendEvent(Connection* c, Topic topic, const std::string& json) {
    static constexpr const char* kNames[kTopics] = {"status", "availability", "schedule"};
    // A page that does not read its stream is not waited for.
    if (c->socket->bytesToWrite() > kWatcherBacklog) {
        drop(c);
        return false;
    }
    const std::string event = std::string("event: ") + kNames[topic] + "\ndata: " + json + "\n\n";
    c->socket->write(event.data(), static_cast<qint64>(event.size()));
    return true;
}

void WebServer::publish(Topic topic, const std::string& json) {
    if (m_last[topic] == json) {
        return;
    }
    m_last[topic] = json;
    std::vector<Connection*> watching;
    for (auto& [id, c] : m_connections) {
        if (c->watching) {
            watching.push_back(c.get());
        }
    }
    for (Connection* c : watching) {
        sendEvent(c, topic, json);
    }
}

} // namespace vantrelod
