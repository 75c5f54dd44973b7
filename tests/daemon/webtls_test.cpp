// The web page over TLS and off loopback, with the service as its own
// process: its certificate and key, the suites it takes (asked with Debian's
// openssl s_client), the names it answers to, and the open files its
// watchers need.
#include "daemon/password.h"

#include "support/http.h"
#include "support/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string& passwordHash() {
    static const std::string hash = vantrelod::hashPassword("right");
    return hash;
}

// Keys and certificates made once: a key of RSA and one of EC, each with its
// certificate, a second RSA pair, and the first key under a passphrase.
class Files {
public:
    static const Files& get() {
        static const Files files;
        return files;
    }
    std::string dir;

private:
    Files() {
        char pattern[] = "/tmp/vantrelo-webtls-files.XXXXXX";
        dir = mkdtemp(pattern);
        make({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=127.0.0.1", "-keyout", dir + "/a.key", "-out", dir + "/a.crt"});
        make({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=127.0.0.1", "-keyout", dir + "/b.key", "-out", dir + "/b.crt"});
        make({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", dir + "/c.key", "-out",
              dir + "/c.crt"});
        make({"pkey", "-in", dir + "/a.key", "-aes256", "-passout", "pass:secret", "-out",
              dir + "/a-locked.key"});
    }
    ~Files() { std::filesystem::remove_all(dir); }
    void make(std::vector<std::string> args) const {
        args.insert(args.begin(), "openssl");
        Process openssl(args, dir + "/openssl.log");
        EXPECT_EQ(openssl.waitExit(60s), 0) << openssl.output();
    }
};

class WebTls : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantrelo-webtls.XXXXXX";
        m_dir = mkdtemp(pattern);
        m_port = freePort();
        m_files = Files::get().dir;
    }
    void TearDown() override {
        m_daemon.reset();
        std::filesystem::remove_all(m_dir);
    }
    std::string file(const std::string& name) const { return m_files + "/" + name; }
    // A [web] table on listen with these lines, and a user.
    std::string writeConfig(const std::string& lines, const std::string& listen = "127.0.0.1") {
        const std::string path = m_dir + "/vantrelod.toml";
        std::ofstream(path) << "port = \"0x378\"\n[web]\nlisten = \"" << listen << ":" << m_port
                            << "\"\n"
                            << lines << "[[web.user]]\nname = \"ann\"\npassword_hash = \""
                            << passwordHash() << "\"\n";
        return path;
    }
    static std::string tlsLines(const std::string& cert, const std::string& key) {
        return "[web.tls]\ncert_file = \"" + cert + "\"\nkey_file = \"" + key + "\"\n";
    }
    // The service on the virtual box, under an open-file limit when given
    // ("300:400", as prlimit takes it).
    std::unique_ptr<Process> launch(const std::vector<std::string>& args,
                                    const std::string& nofile = "") {
        std::vector<std::string> argv;
        if (!nofile.empty()) {
            argv = {"prlimit", "--nofile=" + nofile};
        }
        argv.push_back(VANTRELOD_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(
            argv, m_dir + "/vantrelod-" + std::to_string(++m_runs) + ".log",
            std::vector<std::string>{"WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + m_dir + "/box",
                                     "RUNTIME_DIRECTORY=" + m_dir + "/run",
                                     "XDG_RUNTIME_DIR=" + m_dir,
                                     "STATE_DIRECTORY=" + m_dir + "/state"});
    }
    void start(const std::string& config, const std::string& nofile = "") {
        m_daemon.reset();
        m_daemon = launch({"--config", config}, nofile);
        ASSERT_TRUE(m_daemon->waitOutput("the web page is on")) << m_daemon->output();
    }
    // The suite s_client and the service agreed on ("(NONE)": none), and
    // in *out what it saw of the handshake and of the answer to request.
    std::string tlsExchange(const std::string& options, const std::string& request,
                            std::string* out) {
        const std::string input = m_dir + "/request";
        std::ofstream(input) << request;
        Process client({"sh", "-c",
                        "exec openssl s_client -connect 127.0.0.1:" + std::to_string(m_port) +
                            " -ign_eof " + options + " <" + input},
                       m_dir + "/s_client-" + std::to_string(++m_runs) + ".log");
        EXPECT_TRUE(client.waitExit(20s).has_value());
        *out = client.output();
        const size_t at = out->find("Cipher is ");
        return at == std::string::npos ? "" : out->substr(at + 10, out->find('\n', at) - at - 10);
    }
    std::string get(const std::string& path) const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
               "\r\n\r\n";
    }
    std::string m_dir, m_files;
    int m_port = 0;
    int m_runs = 0;
    std::unique_ptr<Process> m_daemon;
};

TEST_F(WebTls, AKeyThatIsNotTheCertificatesIsRefusedAtCheckStartAndReload) {
    struct Case {
        const char* what;
        std::string cert, key;
        std::vector<std::string> said; // besides the file's line
    };
    const Case cases[] = {
        {"another RSA pair's key",
         file("a.crt"),
         file("b.key"),
         {"the key " + file("b.key") + " is not the key of the certificate " + file("a.crt")}},
        {"an EC key for an RSA certificate",
         file("a.crt"),
         file("c.key"),
         {"the key " + file("c.key") + " is not the key of the certificate " + file("a.crt")}},
        {"a key for the certificate",
         file("a.key"),
         file("a.key"),
         {"no PEM certificate in " + file("a.key")}},
        {"a certificate for the key",
         file("a.crt"),
         file("a.crt"),
         {"no PEM private key in " + file("a.crt")}},
        // Read without asking for the passphrase, so nothing waits.
        {"a key under a passphrase",
         file("a.crt"),
         file("a-locked.key"),
         {"no PEM private key in " + file("a-locked.key"), "passphrase"}},
        {"a folder", m_files, file("a.key"), {m_files + " is no regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string config = writeConfig(tlsLines(c.cert, c.key));
        for (const bool check : {true, false}) {
            std::unique_ptr<Process> run =
                check ? launch({"--check", "--config", config}) : launch({"--config", config});
            EXPECT_EQ(run->waitExit(20s), 2) << run->output();
            EXPECT_THAT(run->output(), HasSubstr(config + ":6: "));
            for (const std::string& s : c.said) {
                EXPECT_THAT(run->output(), HasSubstr(s));
            }
            EXPECT_THAT(run->output(), Not(HasSubstr("the web page is on")));
        }
    }
    for (const char* pair : {"a", "c"}) {
        const std::string config = writeConfig(
            tlsLines(file(std::string(pair) + ".crt"), file(std::string(pair) + ".key")));
        std::unique_ptr<Process> run = launch({"--check", "--config", config});
        EXPECT_EQ(run->waitExit(20s), 0) << run->output();
        EXPECT_THAT(run->output(), HasSubstr("web page on https://"));
    }

    // A reload to a wrong key keeps the page as it is, served.
    const std::string config = writeConfig(tlsLines(file("a.crt"), file("a.key")));
    start(config);
    writeConfig(tlsLines(file("a.crt"), file("b.key")));
    m_daemon->kill(SIGHUP);
    ASSERT_TRUE(m_daemon->waitOutput("reload refused")) << m_daemon->output();
    EXPECT_THAT(m_daemon->output(), HasSubstr("the running configuration stays: " + config +
                                              ":6: the key " + file("b.key")));
    std::string out;
    EXPECT_NE(tlsExchange("", get("/"), &out), "(NONE)") << out;
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 200")) << out;
}

TEST_F(WebTls, TakesOnlyForwardSecretAeadSuitesAndSaysHstsOverTlsAlone) {
    constexpr const char* kNone = "(NONE)"; // no suite in common: refused at once
    struct Case {
        const char* options;
        const char* suite; // the one agreed on
    };
    const std::pair<const char*, std::vector<Case>> byKey[] = {
        {"a",
         {
             {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
             {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
             {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
             {"-tls1_3", "TLS_AES_256_GCM_SHA384"},
             {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
             // Static RSA: no forward secrecy.
             {"-tls1_2 -cipher AES128-GCM-SHA256", kNone},
             {"-tls1_2 -cipher AES256-SHA256", kNone},
             // CBC, with SHA-1 or SHA-2.
             {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", kNone},
             {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", kNone},
             // A key shared beforehand: chosen, the handshake would fail later.
             {"-tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk 00112233", kNone},
             {"-tls1_2 -cipher ECDHE-PSK-CHACHA20-POLY1305 -psk 00112233", kNone},
             {"-tls1_2 -cipher RSA-PSK-AES128-GCM-SHA256 -psk 00112233", kNone},
             {"-tls1_1", kNone},
         }},
        {"c",
         {
             {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
             {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
             {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", kNone},
             {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", kNone},
         }},
    };
    for (const auto& [key, cases] : byKey) {
        start(writeConfig(
            tlsLines(file(std::string(key) + ".crt"), file(std::string(key) + ".key"))));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + ".key: " + c.options);
            std::string out;
            EXPECT_EQ(tlsExchange(c.options, get("/api/session"), &out), c.suite) << out;
            if (c.suite == std::string(kNone)) {
                EXPECT_THAT(out, Not(HasSubstr("HTTP/1.1")));
            } else {
                EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
                EXPECT_THAT(out, HasSubstr("\r\nStrict-Transport-Security: max-age=31536000\r\n"));
            }
        }
    }
    // Refusals and missing files say it too.
    std::string out;
    tlsExchange("", get("/nothing"), &out);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 404"));
    EXPECT_THAT(out, HasSubstr("\r\nStrict-Transport-Security: max-age=31536000\r\n"));

    // Over plain HTTP a browser would take it from anyone on the way: none.
    start(writeConfig(""));
    for (const char* path : {"/", "/api/session", "/nothing"}) {
        SCOPED_TRACE(path);
        const HttpAnswer a = httpExchange(m_port, get(path));
        EXPECT_NE(a.status, 0) << a.raw;
        EXPECT_EQ(a.header("strict-transport-security"), "") << a.raw;
    }
}

TEST_F(WebTls, OffLoopbackOnlyItsOwnNamesAreAnswered) {
    const std::string port = std::to_string(m_port);
    auto request = [&](const std::string& method, const std::string& path, const std::string& host,
                       const std::string& extra = "") {
        std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
        if (method == "POST") {
            const std::string body = R"({"user":"ann","password":"right"})";
            r +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            return r;
        }
        return r + "\r\n";
    };
    struct Case {
        std::string method, path, host, extra;
        int status;
    };
    // Every 127.x.y.z reaches 0.0.0.0: as another machine's address would.
    start(writeConfig("hosts = [\"Shop.Example\", \"192.168.1.5\", \"fd00::5\"]\n", "0.0.0.0"));
    const Case cases[] = {
        // A page of evil.example whose name now leads here (DNS rebinding).
        {"GET", "/", "evil.example:" + port, "", 421},
        {"GET", "/api/session", "evil.example:" + port, "", 421},
        {"POST", "/api/login", "evil.example:" + port,
         "Origin: http://evil.example:" + port + "\r\n", 421},
        {"GET", "/", "evil.example", "", 421},
        {"GET", "/", "shop.example.evil.example:" + port, "", 421},
        {"GET", "/", "shop.example:" + std::to_string(m_port + 1), "", 421},
        {"GET", "/", "shop.example:", "", 421},
        {"GET", "/", "127.0.0.1:" + port, "", 421},
        {"GET", "/", "[fd00::6]:" + port, "", 421},
        {"GET", "/", "shop.example:" + port, "", 200},
        {"GET", "/", "SHOP.example", "", 200},
        {"GET", "/api/session", "192.168.1.5:" + port, "", 200},
        {"GET", "/", "[fd00::5]:" + port, "", 200},
        // The Origin check then compares with a name of the page.
        {"POST", "/api/login", "shop.example:" + port,
         "Origin: http://evil.example:" + port + "\r\n", 403},
        {"POST", "/api/login", "shop.example:" + port,
         "Origin: http://shop.example:" + port + "\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
        const HttpAnswer a = httpExchange(m_port, request(c.method, c.path, c.host, c.extra));
        EXPECT_EQ(a.status, c.status) << a.raw;
    }
    // The refusal points to a name it answers to, not to the wildcard.
    EXPECT_THAT(httpExchange(m_port, request("GET", "/", "evil.example:" + port)).body,
                HasSubstr("such as http://shop.example:" + port + "/"));

    // Without hosts: the machine's name, and the address it listens on.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    start(writeConfig("", "0.0.0.0"));
    EXPECT_EQ(httpExchange(m_port, request("GET", "/", std::string(name) + ":" + port)).status,
              200);
    EXPECT_EQ(httpExchange(m_port, request("GET", "/", "evil.example:" + port)).status, 421);
    EXPECT_EQ(httpExchange(m_port, request("GET", "/", "0.0.0.0:" + port)).status, 421);
}

TEST_F(WebTls, MaxClientsMustFitTheOpenFilesTheServiceMayHave) {
    struct Case {
        std::string lines;
        std::string nofile;  // soft:hard
        std::string refusal; // empty: taken
    };
    // Each watcher holds a file, and 256 are kept for the rest.
    const Case cases[] = {
        {"max_clients = 100\n", "300:300",
         ":4: max_clients = 100 takes up to 356 open files, but the service may open 300 "
         "(RLIMIT_NOFILE); raise LimitNOFILE= in a drop-in (systemctl edit vantrelod) or lower "
         "max_clients to 44"},
        {"", "300:300",
         ":2: max_clients = 64 takes up to 320 open files, but the service may open 300"},
        {"max_clients = 1024\n", "1024:1024", ":4: max_clients = 1024 takes up to 1280 open files"},
        {"max_clients = 44\n", "300:300", ""},
        // The soft limit is raised when the hard one allows.
        {"max_clients = 100\n", "300:356", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines + " under " + c.nofile);
        const std::string config = writeConfig(c.lines);
        std::unique_ptr<Process> check = launch({"--check", "--config", config}, c.nofile);
        EXPECT_EQ(check->waitExit(20s), c.refusal.empty() ? 0 : 2) << check->output();
        if (c.refusal.empty()) {
            start(config, c.nofile);
            const std::string limits =
                readAll("/proc/" + std::to_string(m_daemon->pid()) + "/limits");
            const std::string hard = c.nofile.substr(c.nofile.find(':') + 1);
            EXPECT_THAT(limits,
                        testing::ContainsRegex("Max open files +" + hard + " +" + hard + " "));
            continue;
        }
        EXPECT_THAT(check->output(), HasSubstr(config + c.refusal));
        std::unique_ptr<Process> run = launch({"--config", config}, c.nofile);
        EXPECT_EQ(run->waitExit(20s), 2) << run->output();
        EXPECT_THAT(run->output(), HasSubstr(config + c.refusal));
    }
}

} // namespace
