// The web side under a flood from many loopback addresses (any 127.x.y.z is
// loopback): held connections, failed logins, guesses at one user and a
// process out of file descriptors must not keep the others out.
#include "support/http.h"
#include "support/processes.h"
#include "support/webusers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/un.h>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Connections held open from changing addresses, each reopened (from the
// next address) as the server closes it, until the end of the test.
class Holders {
public:
    Holders(int port, int count, int group, bool oneAddress, const std::string& sent)
        : m_thread([=, this] {
              std::vector<std::unique_ptr<HttpConnection>> held;
              int next = 0;
              const auto end = std::chrono::steady_clock::now() + 60s;
              while (!m_stop && std::chrono::steady_clock::now() < end) {
                  std::erase_if(held, [](const auto& f) { return f->closed(); });
                  while (static_cast<int>(held.size()) < count) {
                      held.push_back(std::make_unique<HttpConnection>(
                          port, 0, loopbackAddress(group, oneAddress ? 0 : next++ % 60'000)));
                      held.back()->send(sent);
                      ++m_opened;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~Holders() {
        m_stop = true;
        m_thread.join();
    }
    int opened() const { return m_opened; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opened{0};
    std::thread m_thread;
};

class WebFlood : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantrelo-flood.XXXXXX";
        m_dir = mkdtemp(pattern);
        m_port = freePort();
    }
    void TearDown() override {
        m_daemon.reset();
        std::filesystem::remove_all(m_dir);
    }
    void start(const std::string& extra = "") {
        std::ofstream(m_dir + "/vantrelod.toml")
            << "port = \"0x378\"\nbox = \"flood-1\"\n\n[web]\nlisten = \"127.0.0.1:" << m_port
            << "\"\n"
            << extra << "[[web.user]]\nname = \"ann\"\npassword_hash = \"" << hashOf("right")
            << "\"\n[[web.user]]\nname = \"bob\"\npassword_hash = \"" << hashOf("look")
            << "\"\nread_only = true\n";
        m_daemon = std::make_unique<Process>(
            std::vector<std::string>{VANTRELOD_BIN, "--config", m_dir + "/vantrelod.toml"},
            m_dir + "/vantrelod.log",
            std::vector<std::string>{"WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                                     "RUNTIME_DIRECTORY=" + m_dir + "/vantrelo",
                                     "XDG_RUNTIME_DIR=" + m_dir,
                                     "STATE_DIRECTORY=" + m_dir + "/state"});
        ASSERT_TRUE(m_daemon->waitOutput("the web page is on")) << m_daemon->output();
    }
    HttpAnswer ask(const std::string& source, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& extra = "",
                   std::chrono::milliseconds timeout = 10s) {
        return httpExchange(m_port, httpRequest(method, path, m_port, body, extra), timeout,
                            source);
    }
    HttpAnswer tryLogin(const std::string& source, const std::string& user,
                        const std::string& password) {
        return ask(source, "POST", "/api/login",
                   "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}");
    }
    // The header a logged-in page's requests carry.
    std::string login(const std::string& user = "ann", const std::string& password = "right") {
        const HttpAnswer a = tryLogin("127.0.0.1", user, password);
        EXPECT_EQ(a.status, 200) << a.raw;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
        return "Authorization: Bearer " + o["token"].toString().toStdString() + "\r\n";
    }
    // The service's processor time so far, in clock ticks.
    long long cpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(m_daemon->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            utime = i == 14 ? std::stoll(field) : utime;
            stime = i == 15 ? std::stoll(field) : stime;
        }
        return utime + stime;
    }
    size_t count(const std::string& text) {
        const std::string log = m_daemon->output();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string m_dir;
    int m_port = 0;
    std::unique_ptr<Process> m_daemon;
};

// Connections that send nothing, or a request line and nothing more, from
// one address or from ever new ones, reopened as they close.
TEST_F(WebFlood, HeldConnectionsDoNotKeepOthersOut) {
    start();
    const std::string page = login();
    struct Case {
        const char* what;
        bool oneAddress;
        const char* sent;
    };
    const Case cases[] = {
        {"silent, one address", true, ""},
        {"a request line, one address", true, "GET / HTTP/1.1\r\n"},
        {"silent, changing addresses", false, ""},
        {"a request line, changing addresses", false, "GET / HTTP/1.1\r\n"},
    };
    int group = 10;
    for (const Case& c : cases) {
        // More than there are slots: they push each other out.
        Holders flood(m_port, 40, ++group, c.oneAddress, c.sent);
        ASSERT_TRUE(waitFor([&] { return flood.opened() >= 60; }, 10s)) << c.what;
        for (int i = 0; i < 5; ++i) {
            const HttpAnswer status = ask("127.0.0.1", "GET", "/api/status", "", page, 5s);
            EXPECT_EQ(status.status, 200) << c.what << " " << i << "\n" << status.raw;
        }
        // A stranger's login gets in too.
        const HttpAnswer in = tryLogin("127.0.0.1", "bob", "look");
        EXPECT_EQ(in.status, 200) << c.what << "\n" << in.raw;
    }
}

// Two wrong logins at a time from ever new addresses keep the password
// checks busy: a login waits its turn, it is not sent away.
TEST_F(WebFlood, ALoginWaitsItsTurnBehindAFloodOfWrongOnes) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> tried{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < 2; ++g) {
        guessers.emplace_back([&, g] {
            for (int i = 0; i < 5000 && !stop; ++i) {
                tryLogin(loopbackAddress(20 + g, i), "nobody" + std::to_string(i), "x");
                ++tried;
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return tried >= 4; }, 10s));
    for (int i = 0; i < 10; ++i) {
        const HttpAnswer in = tryLogin("127.0.0.1", "bob", "look");
        EXPECT_EQ(in.status, 200) << i << "\n" << in.raw;
    }
    stop = true;
    for (std::thread& t : guessers) {
        t.join();
    }
}

// One address shared by many (all local users, a NAT): a failure slows only
// that name from there, and another user's good login ends nobody's wait.
TEST_F(WebFlood, FailuresSlowOnlyTheirNameFromTheirAddress) {
    start();
    EXPECT_EQ(tryLogin("127.0.0.1", "ann", "guess").status, 401);
    const HttpAnswer bob = tryLogin("127.0.0.1", "bob", "look");
    EXPECT_EQ(bob.status, 200) << "another user on that address\n" << bob.raw;
    EXPECT_EQ(tryLogin("127.0.0.1", "ann", "guess").status, 429);

    // Three guesses at ann, each after the last one's wait (1 s, 2 s): the
    // next waits 4 s, bob's good login in between or not.
    for (int failed = 1; failed < 3;) {
        const HttpAnswer a = tryLogin("127.0.0.1", "ann", "guess");
        ASSERT_THAT(a.status, ::testing::AnyOf(401, 429)) << a.raw;
        failed += a.status == 401 ? 1 : 0;
        std::this_thread::sleep_for(200ms);
    }
    HttpAnswer good;
    ASSERT_TRUE(waitFor(
        [&] {
            good = tryLogin("127.0.0.1", "bob", "look");
            return good.status == 200;
        },
        10s))
        << good.raw;
    const HttpAnswer guess = tryLogin("127.0.0.1", "ann", "guess");
    EXPECT_EQ(guess.status, 429) << "bob's login ended the wait of guesses at ann\n" << guess.raw;
}

// Guesses at one user from 64 addresses, twice each: a bounded number is
// checked, the rest wait; the user from where it logged in before, and
// another user, go on. Each held name and address is told once.
TEST_F(WebFlood, GuessesAtOneUserAreBoundedWhateverTheAddresses) {
    start();
    const std::string ann = login();
    int wrong = 0;
    int held = 0;
    for (int round = 0; round < 2; ++round) {
        for (int a = 0; a < 64; ++a) {
            const int status =
                tryLogin(loopbackAddress(30, a), "ann", "guess" + std::to_string(a)).status;
            wrong += status == 401 ? 1 : 0;
            held += status == 429 ? 1 : 0;
        }
    }
    EXPECT_LE(wrong, 30);
    EXPECT_EQ(wrong + held, 128);
    EXPECT_EQ(tryLogin("127.0.0.1", "ann", "right").status, 200);
    EXPECT_EQ(tryLogin(loopbackAddress(30, 5), "bob", "look").status, 200);
    // A session passes the bound for its own user's name only.
    const std::string bob = login("bob", "look");
    const std::string body = R"({"user":"ann","password":"right"})";
    EXPECT_EQ(ask(loopbackAddress(30, 100), "POST", "/api/login", body, bob).status, 429);
    EXPECT_EQ(ask(loopbackAddress(30, 101), "POST", "/api/login", body, ann).status, 200);

    // Names that are no user, from one address.
    for (int i = 0; i < 30; ++i) {
        tryLogin("127.0.40.1", "nobody" + std::to_string(i), "x");
    }
    EXPECT_EQ(tryLogin("127.0.40.1", "nobody99", "x").status, 429);
    EXPECT_EQ(tryLogin("127.0.40.1", "bob", "look").status, 200);
    EXPECT_EQ(count("web logins as 'ann' held to 30 tries a minute"), 1u) << m_daemon->output();
    EXPECT_EQ(count("web logins from 127.0.40.1 held"), 1u) << m_daemon->output();
}

// Out of file descriptors, a waiting connection makes accept fail at once
// each time it is tried: the service pauses instead, and answers again once
// descriptors are free; the control socket too.
TEST_F(WebFlood, OutOfDescriptorsTheServiceWaitsAndComesBack) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own (a pipe) to look
    // at memory: out of them, it reports sound objects as broken.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    start("max_clients = 64\n");
    const std::string page = login();
    const pid_t pid = m_daemon->pid();
    const auto openFiles = [&] {
        return std::distance(
            std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
            std::filesystem::directory_iterator{});
    };
    const rlim_t room = static_cast<rlim_t>(openFiles()) + 8;
    const rlimit tight{room, room};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

    // Streams hold their descriptors; more than fit.
    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (int i = 0; i < 24; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(m_port, 0, loopbackAddress(50, i)));
        streams.back()->send(httpRequest("GET", "/api/events", m_port, "", page));
    }
    ASSERT_TRUE(waitFor([&] { return openFiles() >= static_cast<long>(room); }, 5s));
    std::string socketPath;
    for (const auto& e : std::filesystem::directory_iterator(m_dir + "/vantrelo")) {
        if (e.path().extension() == ".sock") {
            socketPath = e.path();
        }
    }
    ASSERT_FALSE(socketPath.empty());
    const int control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::this_thread::sleep_for(300ms);
    const long long before = cpuTicks();
    std::this_thread::sleep_for(2s);
    const double share =
        static_cast<double>(cpuTicks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 2;
    EXPECT_LT(share, 0.5) << "of a core, out of descriptors";
    EXPECT_EQ(count("cannot take web connections"), 1u) << m_daemon->output();

    close(control);
    streams.clear();
    HttpAnswer back;
    EXPECT_TRUE(waitFor(
        [&] {
            back = ask("127.0.0.1", "GET", "/api/status", "", page, 2s);
            return back.status == 200;
        },
        10s))
        << back.raw;
}

// A name that is no user costs the service a password check as a wrong
// password does, so the time of an answer does not tell which names exist.
// Measured as the service's processor time, each login from an address
// and as a name of its own, so that no throttle answers first.
TEST_F(WebFlood, ANameThatIsNoUserCostsAPasswordCheck) {
    start();
    const auto cost = [&](int group, const std::string& user) {
        const long long before = cpuTicks();
        for (int i = 0; i < 16; ++i) {
            const std::string name = user.empty() ? "nobody" + std::to_string(i) : user;
            EXPECT_EQ(tryLogin(loopbackAddress(group, i), name, "guess").status, 401);
        }
        return cpuTicks() - before;
    };
    const long long known = cost(20, "ann");
    const long long unknown = cost(21, "");
    ASSERT_GT(known, 0) << "no processor time measured";
    EXPECT_GT(unknown * 2, known) << "ticks for names that are no user: " << unknown
                                  << ", for a wrong password: " << known;
}

} // namespace
