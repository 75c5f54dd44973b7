// The web page's side of the configuration: the [web] table and its logins,
// the password hashes, and the schedule saved from the page, down to a
// process killed in the middle of saving it.
#include "daemon/config.h"
#include "daemon/password.h"
#include "daemon/schedulefile.h"
#include "support/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sched.h>
#include <sodium.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vantrelod {
namespace {

using testing::HasSubstr;
using testing::Not;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string and no error,
// so a test sees it as a text that does not match.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One hash for the files: each costs 19 MiB and some milliseconds.
const std::string& someHash() {
    // Made at the first call and kept for the rest of the process. Every hash has its own salt, so
    // a second hashPassword() would differ, and user() could no longer equal what loadConfig reads
    // from userTable().
    static const std::string hash = hashPassword("a password");
    return hash;
}

// Gives each test a fresh folder under /tmp and removes it afterwards with all it holds. The
// aliases WebConfig, SavedFile and Daemon are this same class; they only let the test names say
// what is tested.
class Folder : public testing::Test {
protected:
    Folder() {
        // mkdtemp puts the name it chose in place of the six X, so this has to be a writable array
        // and not a pointer to a literal. The folder it makes has mode 0700.
        char tmpl[] = "/tmp/vantrelod-web-XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~Folder() override { std::filesystem::remove_all(m_dir); }
    // Writes a file into the test's folder and returns its full path. An existing file of that
    // name is overwritten, which lets the loops below use one name for all their cases.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // text is in the file before anyone gets the path.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    }
    // Names of the entries directly in the folder, with links and subfolders but not what lies
    // inside those. Tests compare the whole list, so a forgotten temporary file shows as an extra
    // name.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            out.push_back(entry.path().filename().string());
        }
        // The iterator gives entries in no defined order; sorted, they can be compared with a
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string m_dir;
};

using WebConfig = Folder;

// The WebUser that loadConfig should make of userTable() with the same name; both take their hash
// from someHash().
WebUser user(const std::string& name, bool readOnly = false) {
    return WebUser{name, someHash(), readOnly};
}

std::string userTable(const std::string& name, const std::string& extra = "") {
    return "[[web.user]]\nname = \"" + name + "\"\npassword_hash = \"" + someHash() + "\"\n" +
           extra;
}

// Each text is loaded and compared twice: as a whole Web against the defaults plus the changes of
// its case, and as the sentence describe() makes of it.
TEST_F(WebConfig, TablesThatReadAndWhatCheckSaysOfThem) {
    struct Case {
        std::string text;
        std::function<void(Web&)> expect; // changes to the defaults of an enabled [web]
        const char* described;
    };
    // The longest name allowed; the same name with 33 letters is refused further down.
    const std::string longName(32, 'x');
    const Case cases[] = {
        {"[web]\n" + userTable("ann"), [](Web& w) { w.users = {user("ann")}; },
         "web page on http://127.0.0.1:8080/ (login: ann)\n"},
        {"[web]\nlisten = \"0.0.0.0:80\"\nmax_clients = 1024\n" + userTable("ann") +
             userTable("bob", "read_only = true\n") + userTable("c.d-e_F9", "read_only = false\n"),
         [](Web& w) {
             // listen keeps the text as the file has it, while host and port are its two halves.
             // The cases on 127/8 and ::1 leave loopback at its default; those on other addresses
             // expect it false.
             w.listen = "0.0.0.0:80";
             w.host = "0.0.0.0";
             w.port = 80;
             w.loopback = false;
             w.maxClients = 1024;
             w.users = {user("ann"), user("bob", true), user("c.d-e_F9")};
         },
         "web page on http://0.0.0.0:80/ (login: ann, bob read-only, c.d-e_F9)\n"},
        {"[web]\nlisten = \"[::1]:8443\"\nallow_anonymous = true\nmax_clients = 1\n",
         [](Web& w) {
             // The brackets belong to listen alone: "[::1]:8443" gives the host ::1 and the port
             // 8443, and describe() puts the brackets back for the URL.
             w.listen = "[::1]:8443";
             w.host = "::1";
             w.port = 8443;
             w.allowAnonymous = true;
             w.maxClients = 1;
         },
         "web page on http://[::1]:8443/ (no login: every local user may switch the box)\n"},
        // All of 127/8 is this machine.
        {"[web]\nallow_anonymous = true\nlisten = \"127.8.9.10:65535\"\n",
         [](Web& w) {
             // 65535 is the highest port taken; 65536 is among the refused ones.
             w.listen = "127.8.9.10:65535";
             w.host = "127.8.9.10";
             w.port = 65535;
             w.allowAnonymous = true;
         },
         "http://127.8.9.10:65535/"},
        {"[web]\nlisten = \"[2001:db8::5]:443\"\n[web.tls]\ncert_file = \"/etc/vantrelo/web.crt\"\n"
         "key_file = \"/etc/vantrelo/web.key\"\n" +
             userTable(longName),
         [&](Web& w) {
             // With a [web.tls] table the described URL begins with https. The two paths are
             // compared as texts only; the test makes no such files.
             w.listen = "[2001:db8::5]:443";
             w.host = "2001:db8::5";
             w.port = 443;
             w.loopback = false;
             w.certFile = "/etc/vantrelo/web.crt";
             w.keyFile = "/etc/vantrelo/web.key";
             w.users = {user(longName)};
         },
         "web page on https://[2001:db8::5]:443/ (login: xxxxxxxx"},
        {"[web]\nlisten = \"192.168.1.5:8080\"\nallow_anonymous = false\n" + userTable("ann"),
         [](Web& w) {
             // No port is expected here because 8080 is the default already.
             w.listen = "192.168.1.5:8080";
             w.host = "192.168.1.5";
             w.loopback = false;
             w.users = {user("ann")};
         },
         "http://192.168.1.5:8080/ (login: ann)"},
        // As a Host header gives them: lower case, IPv6 in brackets and short.
        {"[web]\nlisten = \"0.0.0.0:8443\"\nhosts = [\"Shop.Example\", \"192.168.1.5\", "
         "\"[FD00:0::5]\", \"fd00::6\", \"shop.example\", \"a-1.b\"]\n" +
             userTable("ann"),
         [](Web& w) {
             w.listen = "0.0.0.0:8443";
             w.host = "0.0.0.0";
             w.port = 8443;
             w.loopback = false;
             // Six names go in and five come out: "Shop.Example" and "shop.example" are one after
             // lower-casing and keep the first place, "[FD00:0::5]" is shortened to "[fd00::5]",
             // and "fd00::6" gains its brackets.
             w.hosts = {"shop.example", "192.168.1.5", "[fd00::5]", "[fd00::6]", "a-1.b"};
             w.users = {user("ann")};
         },
         "\nweb page answers to Host shop.example, 192.168.1.5, [fd00::5], [fd00::6], a-1.b\n"},
        {"[web]\nhosts = [\"shop.example\"]\n" + userTable("ann"),
         [](Web& w) {
             w.hosts = {"shop.example"};
             w.users = {user("ann")};
         },
         "\nweb page answers to Host shop.example and the names of loopback\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config config;
        std::string error;
        ASSERT_TRUE(loadConfig(write("vantrelod.toml", c.text), &config, &error)) << error;
        // Starting from a default Web also checks what a case does not mention: a field that
        // loadConfig changed without being asked makes the comparison fail.
        Web expected;
        expected.enabled = true;
        c.expect(expected);
        EXPECT_EQ(config.web, expected);
        EXPECT_THAT(describe(config), HasSubstr(c.described));
    }
    // A file without [web] loads as well, and the page stays off.
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", "port = \"0x378\"\n"), &config, &error));
    EXPECT_FALSE(config.web.enabled);
    EXPECT_THAT(describe(config), HasSubstr("\nno web page\nschedule: from this file\n"));
}

TEST(WebHosts, WithoutHostsTheListenAddressAndTheMachinesName) {
    // One byte less is offered to gethostname than the buffer has, so the zeroed last byte ends
    // the text even if a long name was cut off.
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    std::string name = buffer;
    // allowedHosts() gives the machine's name in lower case, whatever the system has. The lambda
    // takes an unsigned char because std::tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Case {
        std::string host;
        std::vector<std::string> hosts;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"0.0.0.0", {}, {name}},
        {"::", {}, {name}},
        {"192.168.1.5", {}, {"192.168.1.5", name}},
        {"2001:db8::5", {}, {"[2001:db8::5]", name}},
        {"0.0.0.0", {"shop.example", "[fd00::5]"}, {"shop.example", "[fd00::5]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Web web;
        web.host = c.host;
        // These are already in the form loadConfig leaves them in; allowedHosts() is expected to
        // hand them on unchanged and in order.
        web.hosts = c.hosts;
        EXPECT_EQ(allowedHosts(web), c.allowed);
    }
}

// Every text here must be refused with one line that starts with the file's path and the number of
// the line at fault.
TEST_F(WebConfig, AFaultyTableIsRefusedNamingTheLineAndTheFault) {
    const std::string hash = someHash();
    // A hash of the same password by Argon2i: the library reads it, but the
    // file takes Argon2id alone.
    char argon2i[crypto_pwhash_argon2i_STRBYTES];
    // 10 is the length of the password, 3 the number of passes and 8192 * 1024 the memory in
    // bytes, 8 MiB. The result is a text ending in NUL, so it can go into the file like any other
    // hash.
    ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, "a password", 10, 3, 8192 * 1024), 0);
    struct Case {
        std::string text;
        // A part of the message, most often beginning with the line number. A thing that is
        // missing has no line of its own, so the line of its table's header is expected, as with
        // ":2: user 'ann' needs a password_hash".
        std::string fault;
    };
    const Case cases[] = {
        {"[web]\nlisten = \"localhost:8080\"\n" + userTable("ann"),
         ":2: 'localhost' is no IPv4 address (listen); give an address, not a name"},
        {"[web]\nlisten = \"127.0.0.1\"\n", ":2: listen is an address and a port"},
        {"[web]\nlisten = \"[::1]8080\"\n", ":2: listen is an address and a port"},
        {"[web]\nlisten = \"::1:8080\"\n", ":2: an IPv6 address in listen goes in brackets"},
        {"[web]\nlisten = \"[fe80::1%eth0]:80\"\n", ":2: 'fe80::1%eth0' is no IPv6 address"},
        {"[web]\nlisten = \"[127.0.0.1]:80\"\n", ":2: '127.0.0.1' is no IPv6 address"},
        {"[web]\nlisten = \"127.0.0.01:80\"\n", ":2: '127.0.0.01' is no IPv4 address"},
        {"[web]\nlisten = \"127.0.0.1:0\"\n", ":2: the port in listen must be a whole number"},
        {"[web]\nlisten = \"127.0.0.1:65536\"\n", ":2: the port in listen must be"},
        {"[web]\nlisten = \"127.0.0.1:+80\"\n", ":2: the port in listen must be"},
        {"[web]\nlisten = \"127.0.0.1:\"\n", ":2: the port in listen must be"},
        {"[web]\nlisten = 8080\n", ":2: listen must be a text in quotes"},
        {"[web]\nlisten = \"0.0.0.0:8080\"\nallow_anonymous = true\n",
         ":3: allow_anonymous = true needs a loopback listen address (127.0.0.1 or [::1]): on "
         "0.0.0.0:8080 every machine on the network could switch the box"},
        // The address is read first wherever it stands.
        {"[web]\nallow_anonymous = true\nlisten = \"192.168.1.5:80\"\n",
         ":2: allow_anonymous = true needs a loopback listen address"},
        {"[web]\nlisten = \"[::]:8080\"\nallow_anonymous = true\n" + userTable("ann"),
         ":3: allow_anonymous = true needs"},
        {"[web]\nallow_anonymous = \"yes\"\n", ":2: allow_anonymous must be true or false"},
        {"[web]\nlisten = \"127.0.0.1:8080\"\n",
         ":1: [web] needs a [[web.user]] to log in with (or allow_anonymous = true on a loopback "
         "listen address)"},
        {"port = \"0x378\"\n[web]\nallow_anonymous = false\n", ":2: [web] needs a [[web.user]]"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword = \"hunter2\"\n",
         ":4: a clear password is never kept in the file; use password_hash (vantrelod "
         "--hash-password prints one)"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword_hash = \"hunter2\"\n",
         ":4: password_hash must be an Argon2id hash as vantrelod --hash-password prints it"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword_hash = \"" + std::string(argon2i) + "\"\n",
         ":4: password_hash must be an Argon2id hash"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword_hash = \"" +
             hash.substr(0, hash.size() - 10) + "\"\n",
         ":4: password_hash must be an Argon2id hash"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword_hash = \"$argon2id$v=19$m=19456,t=2$" +
             hash.substr(hash.rfind('$', hash.rfind('$') - 1) + 1) + "\"\n",
         ":4: password_hash must be an Argon2id hash"},
        {"[web]\n[[web.user]]\nname = \"ann\"\npassword_hash = \"$2y$10$abcdefghijklmnopqrstuv\"\n",
         ":4: password_hash must be an Argon2id hash"},
        {"[web]\n[[web.user]]\nname = \"ann\"\n",
         ":2: user 'ann' needs a password_hash (vantrelod --hash-password prints one)"},
        {"[web]\n[[web.user]]\npassword_hash = \"" + hash + "\"\n",
         ":2: [[web.user]] needs a name"},
        {"[web]\n" + userTable(std::string(33, 'x')),
         ":3: a user name is 1 to 32 letters, digits, '.', '-' or '_'"},
        {"[web]\n" + userTable(""), ":3: a user name is 1 to 32"},
        {"[web]\n" + userTable("ann lee"), ":3: a user name is 1 to 32"},
        {"[web]\n" + userTable("ann/"), ":3: a user name is 1 to 32"},
        {"[web]\n" + userTable("änn"), ":3: a user name is 1 to 32"},
        {"[web]\n" + userTable("ann") + userTable("bob") + userTable("ann"),
         ":9: user 'ann' is described twice"},
        {"[web]\n" + userTable("ann", "read_only = 1\n"), ":5: read_only must be true or false"},
        {"[web]\n" + userTable("ann", "role = \"admin\"\n"),
         ":5: unknown key 'role' in [[web.user]] (known: name, password_hash, read_only)"},
        {"[web]\nuser = \"ann\"\n", ":2: users are tables: [[web.user]]"},
        {"[web.user]\nname = \"ann\"\n", ":1: users are tables: [[web.user]]"},
        {"web = true\n", ":1: web must be a table: [web]"},
        {"[web]\nport = 8080\n", ":2: unknown key 'port' in [web]"},
        {"[web]\nmax_clients = 0\n" + userTable("ann"),
         ":2: max_clients must be a whole number from 1 to 1024"},
        {"[web]\nmax_clients = 1025\n" + userTable("ann"), ":2: max_clients must be"},
        {"[web]\n" + userTable("ann") + "[web.tls]\ncert_file = \"/c\"\n",
         ":5: [web.tls] needs both cert_file and key_file"},
        {"[web]\n" + userTable("ann") + "[web.tls]\nkey_file = \"/k\"\n",
         ":5: [web.tls] needs both"},
        {"[web]\n" + userTable("ann") + "[web.tls]\ncert_file = \"web.crt\"\nkey_file = \"/k\"\n",
         ":6: cert_file must be an absolute path"},
        {"[web]\n" + userTable("ann") + "[web.tls]\ncert_file = \"/c\"\nkey_file = \"\"\n",
         ":7: key_file must be an absolute path"},
        {"[web]\n" + userTable("ann") + "[web.tls]\nca_file = \"/ca\"\n",
         ":6: unknown key 'ca_file' in [web.tls]"},
        {"[web]\ntls = \"on\"\n", ":2: tls must be a table: [web.tls]"},
        {"[web]\nhosts = \"shop.example\"\n" + userTable("ann"),
         ":2: hosts must be a list of names, such as [\"shop.example\", \"192.168.1.5\"]"},
        {"[web]\nhosts = []\n" + userTable("ann"),
         ":2: hosts names at least one host name or address the page answers to"},
        {"[web]\nhosts = [8080]\n" + userTable("ann"), ":2: a name in hosts must be a text"},
        {"[web]\nhosts = [\"shop.example\",\n  \"shop.example:8080\"]\n" + userTable("ann"),
         ":3: 'shop.example:8080' in hosts: a name goes without its port"},
        {"[web]\nhosts = [\"shop example\"]\n" + userTable("ann"),
         ":2: 'shop example' in hosts is no host name or address (letters, digits, '-' and "
         "dots, such as \"shop.example\" or \"192.168.1.5\")"},
        {"[web]\nhosts = [\"\"]\n" + userTable("ann"), ":2: '' in hosts is no host name"},
        {"[web]\nhosts = [\"-shop.example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"shop-.example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"shop..example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"shop.example.\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\".example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"*.example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"shop_1.example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"http://shop.example\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"[fd00::5\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"[shop.example]\"]\n" + userTable("ann"), "is no host name"},
        {"[web]\nhosts = [\"" + std::string(64, 'a') + ".example\"]\n" + userTable("ann"),
         "is no host name"},
        {"[web]\nhosts = [\"" + std::string(254, 'a') + "\"]\n" + userTable("ann"),
         "is no host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("vantrelod.toml", c.text);
        Config config;
        std::string error;
        EXPECT_FALSE(loadConfig(path, &config, &error));
        // rfind with position 0 can match at the very start alone, so this asks whether the error
        // begins with the path.
        EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
        EXPECT_THAT(error, HasSubstr(c.fault));
        // A password typed into the file by mistake must not be repeated in the message. Two cases
        // contain this word; for the others the check costs nothing.
        EXPECT_THAT(error, Not(HasSubstr("hunter2")));
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

// Covers the round trip: the stored text alone, with its parameters and salt inside, is enough to
// check a password later.
TEST(Password, AHashVerifiesItsPasswordAlone) {
    const std::string hash = hashPassword("correct horse");
    // The cost the service can bear at every login.
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
    EXPECT_TRUE(isPasswordHash(hash));
    EXPECT_TRUE(verifyPassword(hash, "correct horse"));
    // One wrong capital, one space too many, one letter too few and nothing at all: a comparison
    // that trims, folds case or stops early would let one of them through.
    for (const char* wrong : {"Correct horse", "correct horse ", "correct hors", ""}) {
        EXPECT_FALSE(verifyPassword(hash, wrong)) << wrong;
    }
    // A fresh salt each time.
    EXPECT_NE(hashPassword("correct horse"), hash);
    // A password with a NUL and bytes of any kind is a password.
    const std::string odd("a\0b\xff", 4);
    EXPECT_TRUE(verifyPassword(hashPassword(odd), odd));
    // This would verify if hashing stopped at the NUL, since only "a" would then have been hashed.
    EXPECT_FALSE(verifyPassword(hashPassword(odd), "a"));
}

TEST(Password, AnythingButAnArgon2idHashVerifiesNothing) {
    const std::string hash = hashPassword("pw");
    char argon2i[crypto_pwhash_argon2i_STRBYTES];
    ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, "pw", 2, 3, 8192 * 1024), 0);
    // libsodium's general verify function accepts Argon2i too. That is shown first, so the refusal
    // of the same text below can only come from the daemon's own check of the form.
    ASSERT_EQ(crypto_pwhash_str_verify(argon2i, "pw", 2), 0) << "the library would take it";
    // The last of 43 characters carries 4 bits and two zero bits: A and E
    // are both well formed there, B is not.
    std::string flipped = hash;
    // 43 characters of 6 bits are 258 bits for a digest of 256, which leaves the two lowest bits
    // of the last one unused. A stands for 0 and E for 4, both with these bits zero, while B
    // stands for 1. Choosing by the present letter makes sure that it changes.
    flipped.back() = flipped.back() == 'A' ? 'E' : 'A';
    // Each entry spoils one thing in a good hash. Cutting 2 of 43 characters leaves 41, one more
    // than a multiple of four, which no byte count encodes to. Keeping 10 characters after the
    // last '$' leaves 60 bits, only 7 whole bytes. The copies made with std::string(hash) are
    // needed because insert and replace change the string they are called on.
    const std::string malformed[] = {
        "",
        "pw",
        "$argon2id$",
        // Base64 of a length no number of bytes has.
        hash.substr(0, hash.size() - 2),
        // Shorter than the 16 bytes Argon2 gives at the least.
        hash.substr(0, hash.rfind('$') + 11),
        hash + "\n",
        std::string(hash).insert(4, 1, '\0'),
        std::string(hash).replace(hash.find("m=19456"), 7, "m=x"),
        std::string(hash).replace(hash.find("v=19"), 4, "v=16"),
        std::string(hash).replace(0, 10, "$argon2i$"),
        argon2i,
        // the form of a SHA-512 crypt hash
        "$6$salt$"
        "IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy."
        "g.",
        std::string(200, 'x'),
    };
    for (const std::string& m : malformed) {
        SCOPED_TRACE(m);
        EXPECT_FALSE(isPasswordHash(m));
        // "pw" is the right password for the hash these were made from, so a check that overlooked
        // the damage would say yes here.
        EXPECT_FALSE(verifyPassword(m, "pw"));
    }
    // Well formed, another hash (one longer by a byte is one too): the
    // password does not fit it.
    for (const std::string& other : {flipped, hash + "A"}) {
        EXPECT_TRUE(isPasswordHash(other)) << other;
        EXPECT_FALSE(verifyPassword(other, "pw")) << other;
    }
}

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
TEST(Password, TokensAre43RandomBase64urlCharacters) {
    const std::string a = randomToken();
    const std::string b = randomToken();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    for (const std::string& t : {a, b}) {
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
                  std::string::npos)
            << t;
        // All 32 bytes are in it, none lost to padding.
        unsigned char bytes[33];
        size_t length = 0;
        // The first nullptr means that no characters are skipped, the last that the whole text
        // must be used up: anything left over makes the call fail.
        ASSERT_EQ(sodium_base642bin(bytes, sizeof bytes, t.data(), t.size(), nullptr, &length,
                                    nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        EXPECT_EQ(length, 32u);
    }
}

using testsupport::ScopedEnv;

TEST(SavedSchedule, TheStateFolderIsSystemdsElseOneForRootElseTheUsers) {
    // The service's user, who owns it, is given it as root is.
    struct stat st {};
    // The same question stateDirectory() has to answer: root, or the owner of an existing
    // /var/lib/vantrelo, gets that folder. The expected values follow from who runs the test and
    // on what machine, so it passes as root, as an ordinary user and as the service's user.
    const bool root = geteuid() == 0 || (stat("/var/lib/vantrelo", &st) == 0 &&
                                         S_ISDIR(st.st_mode) && st.st_uid == geteuid());
    struct Case {
        const char* stateDirectory;
        const char* xdgStateHome;
        const char* home;
        std::string expected;
    };
    // STATE_DIRECTORY wins over everything when it has a value; an empty one counts like none.
    // Then comes the fixed folder for those entitled to it, then XDG_STATE_HOME if it is absolute,
    // and last the folder under HOME.
    const Case cases[] = {
        {"/var/lib/vantrelo", "/x", "/h", "/var/lib/vantrelo"},
        // StateDirectory= with several names: the first is ours.
        {"/var/lib/vantrelo:/var/lib/other", nullptr, "/h", "/var/lib/vantrelo"},
        {"", "/x", "/h", root ? "/var/lib/vantrelo" : "/x/vantrelo"},
        {nullptr, "/x", "/h", root ? "/var/lib/vantrelo" : "/x/vantrelo"},
        {nullptr, nullptr, "/h", root ? "/var/lib/vantrelo" : "/h/.local/state/vantrelo"},
        // A relative XDG folder is to be ignored.
        {nullptr, "x", "/h", root ? "/var/lib/vantrelo" : "/h/.local/state/vantrelo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The three need names: they then last until the end of this pass, beyond the call below,
        // where an unnamed object would be gone at the end of its own line.
        ScopedEnv state("STATE_DIRECTORY", c.stateDirectory);
        ScopedEnv xdg("XDG_STATE_HOME", c.xdgStateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(stateDirectory(), c.expected);
    }
    // The box's name is part of the file name, so several boxes can keep their schedules side by
    // side in one state folder.
    EXPECT_EQ(savedSchedulePath("/var/lib/vantrelo", "shop-1"),
              "/var/lib/vantrelo/schedule-shop-1.toml");
}

using SavedFile = Folder;

// Builds a Period from two times as a user would write them and keeps those texts beside the
// milliseconds. Both must be valid times: the results are dereferenced without asking, and the
// reason for a refusal is dropped.
Period period(const std::string& start, const std::string& end) {
    std::string why;
    return Period{*periodTime(start, &why), *periodTime(end, &why), start, end};
}

// The main file: channel 2 on its schedule, channel 3 named with an icon.
constexpr const char* kMainFile = R"([[channel]]
number = 2
name = "Sign"
periods = [["17:00", "23:30"]]
[[channel]]
number = 3
name = "Porch"
device_class = "outlet"
icon = "mdi:lamp"
)";

// The schedule goes the whole way: to a TOML text, into a file, and back over a loaded
// configuration. Channels take periods and weekdays from the saved file, but name, icon and device
// class from the main one.
TEST_F(SavedFile, ASavedScheduleReadsBackAsItWasAndKeepsTheFilesNames) {
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kMainFile), &config, &error)) << error;
    // Kept because applySavedSchedule() changes config in place; the names are compared with this
    // copy further down.
    const Config fromFile = config;

    // Index 0 is channel 1, so sent[2] appears in the file as number = 3.
    std::array<Channel, kChannels> sent;
    sent[0].scheduled = true;
    // The week starts on Monday: indexes 0 and 4 are Monday and Friday, 5 and 6 the weekend.
    sent[0].weekdays = {true, false, false, false, true, false, false};
    // The texts come back as they were typed: "5:05 PM" stays so and is not rewritten as 17:05,
    // though both mean 61,500,000 ms after midnight.
    sent[0].periods = {period("07:30:15.250", "08:00"), period("5:05 PM", "17:05:30.001")};
    sent[2].scheduled = true; // over midnight, every day
    sent[2].weekdays.fill(true);
    sent[2].periods = {period("22:00", "02:00:00.500")};
    sent[4].scheduled = true; // kept off on the weekend
    // Days without a period are still a schedule, one that keeps the channel off. It must not be
    // mistaken for a channel without a schedule, which keeps its state.
    sent[4].weekdays = {false, false, false, false, false, true, true};
    sent[6].scheduled = true; // on, but on no day
    sent[6].periods = {period("00:00", "23:59:59.999")};
    // Bounds without their texts keep their milliseconds.
    sent[7].scheduled = true;
    sent[7].weekdays[2] = true;
    // 61,001 ms are one minute, one second and one millisecond, and 3,600,000 ms are one hour.
    // With no text to copy, scheduleToml() has to write 00:01:01.001 and 01:00:00 from the
    // numbers.
    sent[7].periods = {Period{61'001, 3'600'000, "", ""}};
    // Not scheduled: whatever else it holds is left out.
    sent[5].weekdays.fill(true);
    sent[5].periods = {period("01:00", "02:00")};

    const std::string text = scheduleToml(sent);
    EXPECT_THAT(text, HasSubstr("saved from vantrelod's web page"));
    EXPECT_THAT(text, HasSubstr("systemctl reload vantrelod"));
    // Channel 6 is sent[5], which has weekdays and a period but is not scheduled.
    EXPECT_THAT(text, Not(HasSubstr("number = 6")));
    // The folder state does not exist yet; the save has to make it.
    const std::string path = savedSchedulePath(m_dir + "/state", "shop-1");
    ASSERT_TRUE(saveScheduleAtomically(path, text, &error)) << error;
    ASSERT_TRUE(applySavedSchedule(&config, path, &error)) << error << "\n" << text;

    EXPECT_EQ(config.savedSchedule, path);
    // The texts written out from the milliseconds are what is read back, so the expected period
    // now has them too.
    sent[7].periods[0] = period("00:01:01.001", "01:00:00");
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i + 1);
        const Channel& c = config.channels[i];
        EXPECT_EQ(c.scheduled, sent[i].scheduled);
        const std::array<bool, 7> none{};
        EXPECT_EQ(c.weekdays, sent[i].scheduled ? sent[i].weekdays : none);
        // Must stop the test when it fails, because the loop below uses the same index in both
        // lists.
        ASSERT_EQ(c.periods.size(), sent[i].scheduled ? sent[i].periods.size() : 0u);
        for (size_t p = 0; p < c.periods.size(); ++p) {
            EXPECT_EQ(c.periods[p].startMs, sent[i].periods[p].startMs);
            EXPECT_EQ(c.periods[p].endMs, sent[i].periods[p].endMs);
            EXPECT_EQ(c.periods[p].startText, sent[i].periods[p].startText);
            EXPECT_EQ(c.periods[p].endText, sent[i].periods[p].endText);
        }
        EXPECT_EQ(c.name, fromFile.channels[i].name);
        EXPECT_EQ(c.deviceClass, fromFile.channels[i].deviceClass);
        EXPECT_EQ(c.icon, fromFile.channels[i].icon);
    }
    EXPECT_EQ(config.channels[1].name, "Sign") << "off the schedule, named as the file says";
    const std::string shown = describe(config);
    EXPECT_THAT(shown, HasSubstr("schedule: from " + path +
                                 " (saved from the web page; remove it to run this file's)\n"));
    EXPECT_THAT(shown, HasSubstr("2 Sign: no schedule"));
    // No weekday was left out, and an end before the start means the next morning: 22:00 to
    // 02:00:00.500 is shown as over midnight.
    EXPECT_THAT(shown, HasSubstr("3 Porch: Mon,Tue,Wed,Thu,Fri,Sat,Sun 22:00:00-02:00:00.500 "
                                 "(over midnight)\n"));
    EXPECT_THAT(shown, HasSubstr("5 第五路: Sat,Sun, no period: off\n"));
    EXPECT_THAT(shown, HasSubstr("7 第七路: never 00:00:00-23:59:59.999\n"));

    // Gone again: the file's schedule runs.
    ASSERT_TRUE(removeSavedSchedule(path, &error)) << error;
    // Removing twice has to succeed, so a caller need not know whether anything was saved.
    ASSERT_TRUE(removeSavedSchedule(path, &error)) << "none there is fine: " << error;
    Config again;
    ASSERT_TRUE(loadConfig(fromFile.path, &again, &error)) << error;
    // A missing saved schedule is no error either: the call returns true, leaves config as it was
    // loaded, and savedSchedule stays empty to show that the main file's schedule runs.
    ASSERT_TRUE(applySavedSchedule(&again, path, &error)) << error;
    EXPECT_EQ(again.savedSchedule, "");
    EXPECT_TRUE(again.channels[1].scheduled);
    EXPECT_FALSE(again.channels[0].scheduled);
    EXPECT_THAT(describe(again), HasSubstr("schedule: from this file\n"));
}

// A saved file that schedules nothing differs from having no saved file. It takes effect, so
// channel 2 loses the schedule the main file gives it.
TEST_F(SavedFile, NoSchedulesSavedReadsAsNoChannelScheduled) {
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kMainFile), &config, &error)) << error;
    const std::string path = m_dir + "/schedule.toml";
    // The empty braces stand for an array in which no channel is scheduled.
    ASSERT_TRUE(saveScheduleAtomically(path, scheduleToml({}), &error)) << error;
    ASSERT_TRUE(applySavedSchedule(&config, path, &error)) << error;
    for (const Channel& c : config.channels) {
        EXPECT_FALSE(c.scheduled);
        EXPECT_TRUE(c.periods.empty());
    }
    // Set although no channel is scheduled: it says which file was applied, not whether that file
    // holds anything.
    EXPECT_EQ(config.savedSchedule, path);
}

// Each faulty file must be refused as a whole. The configuration passed in may not be half
// changed, or the daemon would run a mixture of two schedules.
TEST_F(SavedFile, AFaultySavedScheduleIsRefusedAndChangesNothing) {
    Config fromFile;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kMainFile), &fromFile, &error)) << error;
    // A text the file cannot hold unescaped still reads as that text.
    std::array<Channel, kChannels> odd;
    odd[0].scheduled = true;
    // The start text is the four characters 5, quote, backslash and newline. scheduleToml() must
    // escape them so that they are still one string when read; the last case then finds them in
    // the message, with the newline shown as '?' to keep it on one line.
    odd[0].periods = {Period{0, 0, "5\"\\\n", "06:00"}};
    struct Case {
        std::string text;
        const char* fault;
    };
    const Case cases[] = {
        {"[[channel]]\nnumber = 1\nname = \"Gate\"\nperiods = []\n",
         ":3: unknown key 'name' in a saved schedule's [[channel]] (known: except_calendar, "
         "except_dates, number, periods, random_minutes, weekdays)"},
        {"[[channel]]\nnumber = 1\nicon = \"mdi:lamp\"\n", ":3: unknown key 'icon'"},
        {"port = \"0x278\"\n", ":1: unknown key 'port' in a saved schedule (known: channel)"},
        {"[web]\nallow_anonymous = true\n", ":1: unknown key 'web' in a saved schedule"},
        {"[[channel]]\nnumber = 9\nperiods = []\n", ":2: channel number must be a whole number"},
        {"[[channel]]\nnumber = 1\nperiods = []\n[[channel]]\nnumber = 1\nperiods = []\n",
         ":5: channel 1 is described twice"},
        {"[[channel]]\nnumber = 1\nperiods = [[\"25:00\", \"26:00\"]]\n",
         ":3: '25:00' is not a valid time (start)"},
        {"[[channel]]\nnumber = 1\nperiods = [[\"08:00:00.5\", \"09:00\"]]\n",
         ":3: '08:00:00.5' is not a valid time (start): a fraction of a second takes three digits"},
        {"[[channel]]\nnumber = 1\nweekdays = [\"Mon\"]\n", ":3: weekdays without periods"},
        {"[[channel]]\nnumber = 1\nweekdays = [\"Someday\"]\nperiods = []\n",
         ":3: 'Someday' is no weekday"},
        {"[[channel]]\nnumber = 1\nperiods = [\"17:00\"]\n", ":3: a period is a pair"},
        {"channel = 1\n", ":1: channels are tables: [[channel]]"},
        {"[[channel]]\nnumber = 1\nperiods = [[\"17:00\", \"18:00\"]\n", ":3: "},
        {scheduleToml(odd), ": '5\"\\?' is not a valid time (start)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("schedule.toml", c.text);
        // A new copy for each case, so a change made by one refused file could not be blamed on
        // the next.
        Config config = fromFile;
        EXPECT_FALSE(applySavedSchedule(&config, path, &error));
        EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
        EXPECT_THAT(error, HasSubstr(c.fault));
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(config.savedSchedule, "");
        EXPECT_TRUE(config.channels[1].scheduled) << "the file's schedule stays";
        // Channel 2 has exactly one period in the main file; a count of 0 or 2 would mean the
        // refused file had been partly applied.
        EXPECT_EQ(config.channels[1].periods.size(), 1u);
    }
    // Not a file to read.
    const std::string folder = m_dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Config config = fromFile;
    EXPECT_FALSE(applySavedSchedule(&config, folder, &error));
    // This error has no line number: reading failed before there was any line to point at.
    EXPECT_THAT(error, HasSubstr(folder + ": cannot read the saved schedule: "));
}

// Shows that a save is all or nothing. Until the rename the old file stands at the path untouched;
// a process that dies earlier leaves only a temporary file beside it.
TEST_F(SavedFile, ASaveKilledBeforeItsRenameLeavesTheOldScheduleRunning) {
    Config config;
    std::string error;
    ASSERT_TRUE(loadConfig(write("vantrelod.toml", kMainFile), &config, &error)) << error;
    std::array<Channel, kChannels> oldSchedule;
    oldSchedule[0].scheduled = true;
    oldSchedule[0].weekdays.fill(true);
    oldSchedule[0].periods = {period("17:00", "23:00")};
    std::array<Channel, kChannels> newSchedule;
    newSchedule[3].scheduled = true;
    newSchedule[3].weekdays[0] = true;
    newSchedule[3].periods = {period("06:00", "07:00")};

    const std::string path = m_dir + "/state/schedule.toml";
    ASSERT_TRUE(saveScheduleAtomically(path, scheduleToml(oldSchedule), &error)) << error;
    // The bytes before the crash; comparing them finds even a change that would still read as the
    // same schedule.
    const std::string oldText = slurp(path);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string childError;
        // The last argument is called when the temporary file is complete and the rename is next.
        // SIGKILL cannot be caught, so no destructor or cleanup of the child gets to run.
        saveScheduleAtomically(path, scheduleToml(newSchedule), &childError,
                               [] { raise(SIGKILL); });
        // Reached only if the hook was not called or did not kill. _exit keeps the child from
        // going on with the parent's tests or removing the shared folder in ~Folder; the parent
        // then sees an exit where it expects a signal.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The whole new text was written and synced; only the rename was not.
    const std::string leftover = path + ".new-" + std::to_string(child);
    EXPECT_EQ(slurp(leftover), scheduleToml(newSchedule));
    // Read as bytes first, then as a schedule: the old text must be the same, and the leftover
    // beside it must not be taken for the schedule.
    EXPECT_EQ(slurp(path), oldText);
    Config afterKill = config;
    ASSERT_TRUE(applySavedSchedule(&afterKill, path, &error)) << error;
    EXPECT_TRUE(afterKill.channels[0].scheduled);
    EXPECT_FALSE(afterKill.channels[3].scheduled);

    // The leftover is in nobody's way: the next save's temporary file is
    // named by that process's pid, and O_EXCL makes it new.
    ASSERT_TRUE(saveScheduleAtomically(path, scheduleToml(newSchedule), &error)) << error;
    Config afterSave = config;
    ASSERT_TRUE(applySavedSchedule(&afterSave, path, &error)) << error;
    EXPECT_FALSE(afterSave.channels[0].scheduled);
    EXPECT_TRUE(afterSave.channels[3].scheduled);
    // After a successful save the temporary file has become the real one, so its old name is gone.
    EXPECT_FALSE(std::filesystem::exists(path + ".new-" + std::to_string(getpid())));
}

TEST_F(SavedFile, ASaveThatFailsSaysWhyAndLeavesNothingBehind) {
    std::string error;
    // The folder is made, with no access for others.
    const std::string deep = m_dir + "/a/b/schedule.toml";
    // Neither a nor b exists, so two levels of folders have to be made.
    ASSERT_TRUE(saveScheduleAtomically(deep, "# x\n", &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat((m_dir + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    // 0137 covers execute for the owner, write and execute for the group and everything for
    // others. None may be set, so 0640 is the most the file can have.
    EXPECT_EQ(st.st_mode & 0137, 0u);
    EXPECT_EQ(slurp(deep), "# x\n");

    // A file where the folder should be.
    const std::string blocked = write("plain", "") + "/schedule.toml";
    EXPECT_FALSE(saveScheduleAtomically(blocked, "# x\n", &error));
    EXPECT_THAT(error, HasSubstr("cannot make the folder " + m_dir + "/plain: "));

    // The rename fails: a folder stands at the path.
    const std::string occupied = m_dir + "/occupied";
    ASSERT_EQ(mkdir(occupied.c_str(), 0700), 0);
    bool reachedRename = false;
    // The hook proves that writing went well and that it is the rename which fails: a file cannot
    // replace a folder, and the system says EISDIR.
    EXPECT_FALSE(saveScheduleAtomically(occupied, "# x\n", &error, [&] { reachedRename = true; }));
    EXPECT_TRUE(reachedRename);
    EXPECT_THAT(error, HasSubstr("cannot put " + occupied + ".new-"));
    EXPECT_THAT(error, HasSubstr(std::strerror(EISDIR)));
    // No name with ".new-" is left: a save that fails after writing takes its own temporary file
    // away again.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "occupied", "plain"}));

    // A leftover of our own pid, from a killed process that had it before.
    const std::string path = m_dir + "/schedule.toml";
    // The next save uses this very name and creates it with O_EXCL, which fails on an existing
    // file. So the old one has to go first, or this process could not save at all.
    write("schedule.toml.new-" + std::to_string(getpid()), "half a fi");
    ASSERT_TRUE(saveScheduleAtomically(path, "# y\n", &error)) << error;
    EXPECT_EQ(slurp(path), "# y\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "occupied", "plain", "schedule.toml"}));
}

// A pid no process has: a child that has ended and been waited for.
pid_t deadPid() {
    // Until it is waited for, an ended child still holds its pid and would look alive to kill(pid,
    // 0). Only after waitpid() is the number free; nothing reserves it from then on.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST_F(SavedFile, LeftoversOfKilledSavesGoAtTheNextSaveAndWhenTheScheduleIsRead) {
    const std::string dead = std::to_string(deadPid());
    // Signal 0 sends nothing and only asks whether the process exists. The test checks it before
    // relying on it, since the number could have been given out again.
    ASSERT_NE(kill(std::stoi(dead), 0), 0);
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    const std::string path = savedSchedulePath(m_dir, "shop-1");
    std::array<Channel, kChannels> saved;
    saved[3].scheduled = true;
    saved[3].periods = {period("06:00", "07:00")};
    // The two actions that clean up, tried on the same set of files; run returns whether the
    // action itself succeeded.
    struct Way {
        const char* name;
        std::function<bool(std::string*)> run;
        bool oursStays; // a save replaces its own
    };
    const Way ways[] = {
        {"a save",
         [&](std::string* error) {
             return saveScheduleAtomically(path, scheduleToml(saved), error);
         },
         false},
        {"reading it",
         [&](std::string* error) {
             Config config;
             // Reading must both tidy the folder and still deliver the schedule, so the channel is
             // looked at as well.
             return applySavedSchedule(&config, path, error) && config.channels[3].scheduled;
         },
         true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The first way has already cleaned this folder; the second needs the full set again.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directory(m_dir);
        std::string error;
        // Puts a complete schedule in place, which the second way needs to have something to read.
        ASSERT_TRUE(saveScheduleAtomically(path, scheduleToml(saved), &error)) << error;
        // The leftover of another box goes too: what counts is the pattern of the name and the
        // dead pid, not whose schedule it was.
        const std::vector<std::string> gone = {"schedule-shop-1.toml.new-" + dead,
                                               "schedule-shop-2.toml.new-" + dead};
        for (const std::string& name : gone) {
            write(name, "half a fi");
        }
        // Those of living processes, and what no save of ours leaves.
        const std::vector<std::string> others = {"schedule-shop-1.toml.new-" + parent,
                                                 "schedule-shop-1.toml.new-" + dead + "x",
                                                 "schedule-shop-1.toml.new-0" + dead,
                                                 "schedule.toml.new-" + dead,
                                                 "vantrelod.toml.new-" + dead,
                                                 "notes.txt",
                                                 "target"};
        for (const std::string& name : others) {
            write(name, "x");
        }
        // Only regular files: a link is not followed, a folder not touched.
        const std::string link = "schedule-shop-3.toml.new-" + dead;
        const std::string folder = "schedule-shop-4.toml.new-" + dead;
        // target holds "x", and the last check of the loop reads it again: had the link been
        // followed, it would be gone or changed.
        ASSERT_EQ(symlink((m_dir + "/target").c_str(), (m_dir + "/" + link).c_str()), 0);
        ASSERT_EQ(mkdir((m_dir + "/" + folder).c_str(), 0700), 0);
        std::vector<std::string> stay = others;
        stay.insert(stay.end(), {"schedule-shop-1.toml", link, folder});
        // Our own pid is alive, so reading leaves this file where it is. A save needs the name for
        // itself, replaces the file and renames it away.
        const std::string ours = "schedule-shop-1.toml.new-" + self;
        write(ours, "half a fi");
        if (way.oursStays) {
            stay.push_back(ours);
        }
        ASSERT_TRUE(way.run(&error)) << error;
        std::sort(stay.begin(), stay.end());
        // The exact list finds both mistakes at once: a leftover that stayed and a file that
        // should not have been removed.
        EXPECT_EQ(names(), stay);
        EXPECT_EQ(slurp(m_dir + "/target"), "x");
    }
    // A state folder that does not exist yet gives an empty list rather than an error.
    EXPECT_EQ(removeStaleSaves(m_dir + "/none"), std::vector<std::string>{});
}

// As it happened: a small state folder full of half-saves failed every
// save with ENOSPC. A tmpfs of four pages, in a mount namespace of a child.
TEST_F(SavedFile, ASaveInAFolderFilledByKilledSavesSucceeds) {
    // unshare and mount need privileges an ordinary user does not have; the test is then skipped,
    // not failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small folder takes root";
    }
    const std::string small = m_dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0750), 0);
    // Outside the small folder on purpose: the tmpfs is visible to the child alone and full
    // besides, so the child's words reach the parent through this file.
    const std::string report = m_dir + "/report";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream out(report);
        // The order matters. The child first gets its own mount namespace, then makes all mounts
        // in it private so nothing spreads back to the host, and only then mounts the tmpfs. The
        // chain stops at the first failure, so errno tells of that step.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k,mode=0750") != 0) {
            out << "no mount: " << std::strerror(errno);
            // _exit runs no destructors, so text still in the stream's buffer would be lost
            // without this close.
            out.close();
            _exit(77);
        }
        const std::string path = savedSchedulePath(small, "shop-1");
        const std::string page(4096, 'x');
        int leftovers = 0;
        // Adds leftovers of one page each until the folder takes no more. Each name gets its own
        // dead pid, as if every one came from a different killed save.
        for (;;) {
            const std::string name = path + ".new-" + std::to_string(deadPid());
            std::ofstream half(name);
            half << page;
            // The text may sit in the buffer until now, so a full folder can show only at the
            // close. The test of the stream after it catches a failed open, write or close alike.
            half.close();
            if (!half) {
                break;
            }
            ++leftovers;
        }
        std::string error;
        // With no room left this can succeed only if the leftovers are removed before the new file
        // is written.
        const bool saved = saveScheduleAtomically(path, "# saved\n", &error);
        out << leftovers << " leftovers filled it; " << error;
        out.close();
        _exit(saved && slurp(path) == "# saved\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the child's sign that it could not mount, which makes this a skip; another value than
    // 0 means that the save failed.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << slurp(report);
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(report);
}

// vantrelod itself, its output in files.
struct Outcome {
    // Stays -1 when the program could not be started by fork or was ended by a signal; 127 means
    // that execve failed.
    int status = -1;
    std::string out, err;
};

// argv[0] is the program's path.
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input, const std::string& dir) {
    // Files and not pipes: however much the program prints, it never waits for a reader, and the
    // parent can simply wait for its end. The names are the same at each call, so a later run
    // overwrites the files of the one before.
    const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
    std::ofstream(in) << input;
    const pid_t child = fork();
    if (child == 0) {
        const int fds[] = {open(in.c_str(), O_RDONLY),
                           open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                           open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        for (int i = 0; i < 3; ++i) {
            // fds is in the order of standard input, output and error, so the index is the
            // descriptor to replace.
            dup2(fds[i], i);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            // execve wants pointers to non-const characters but does not change them. They point
            // into args, which outlives the call.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        // No search along PATH, and the environment is exactly env: the variables of the test run
        // do not reach the program. execve returns only when it failed.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Outcome run;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

Outcome runDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input, const std::string& dir) {
    // The program's path comes first, as runProgram() expects; callers give only the options that
    // follow it.
    std::vector<std::string> argv{VANTRELOD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env, input, dir);
}

using Daemon = Folder;

TEST_F(Daemon, HashPasswordReadsOneLineFromAPipe) {
    struct Case {
        std::string input;
        std::string password;
    };
    // The first line is the password without its newline. Spaces at both ends belong to it, later
    // lines are ignored, and the end of the input ends a line as well.
    const Case cases[] = {
        {"correct horse\n", "correct horse"},
        {"  spaces kept \nsecond line\n", "  spaces kept "},
        {"no newline", "no newline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Outcome run = runDaemon({"--hash-password"}, {}, c.input, m_dir);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        // The first newline is also the last character, so there is exactly one line, and a script
        // can take it as it is.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "the hash alone: " << run.out;
        const std::string hash = run.out.substr(0, run.out.size() - 1);
        EXPECT_TRUE(verifyPassword(hash, c.password)) << hash;
        // Guards against hashing the newline along with the password, which would make every later
        // login fail.
        EXPECT_FALSE(verifyPassword(hash, c.password + "\n"));
        // Neither output may show the password, not even in a prompt or a warning.
        EXPECT_THAT(run.out + run.err, Not(HasSubstr(c.password)));
    }
    // No input, a bare newline and an empty first line are all an empty password. Nothing goes to
    // standard output, so a script cannot store a hash by accident.
    for (const char* empty : {"", "\n", "\nsecond line\n"}) {
        SCOPED_TRACE(empty);
        const Outcome run = runDaemon({"--hash-password"}, {}, empty, m_dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "vantrelod: an empty password is refused\n");
    }
    EXPECT_THAT(runDaemon({"--help"}, {}, "", m_dir).out, HasSubstr("--hash-password"));
}

TEST_F(Daemon, CheckNamesTheScheduleThatRuns) {
    const std::string config =
        write("vantrelod.toml", std::string("box = \"shop-1\"\n") + kMainFile);
    const std::string state = m_dir + "/state";
    // The whole environment of the daemon in this test. The folder it names does not exist at the
    // first run, which must not be an error.
    const std::vector<std::string> env = {"STATE_DIRECTORY=" + state};
    Outcome run = runDaemon({"--check", "--config", config}, env, "", m_dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nschedule: from this file\n"));
    EXPECT_THAT(run.out, HasSubstr("\n2 Sign: Mon,Tue,Wed,Thu,Fri,Sat,Sun 17:00:00-23:30:00\n"));

    std::array<Channel, kChannels> saved;
    saved[3].scheduled = true;
    saved[3].weekdays[6] = true;
    saved[3].periods = {period("06:00", "07:00")};
    std::string error;
    // Another box's, beside it, is not this one's.
    ASSERT_TRUE(
        saveScheduleAtomically(state + "/schedule-shop-2.toml", scheduleToml(saved), &error))
        << error;
    // The configuration names the box shop-1, so a file for shop-2 in the same folder must leave
    // the result as it was.
    run = runDaemon({"--check", "--config", config}, env, "", m_dir);
    EXPECT_THAT(run.out, HasSubstr("\nschedule: from this file\n"));
    const std::string path = state + "/schedule-shop-1.toml";
    ASSERT_TRUE(saveScheduleAtomically(path, scheduleToml(saved), &error)) << error;
    run = runDaemon({"--check", "--config", config}, env, "", m_dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nschedule: from " + path +
                                   " (saved from the web page; remove it to run this file's)\n"));
    // The saved file does not mention channel 2, so the schedule the main file gives it is off,
    // while its name Sign stays.
    EXPECT_THAT(run.out, HasSubstr("\n2 Sign: no schedule, keeps its state\n"));
    EXPECT_THAT(run.out, HasSubstr("\n4 第四路: Sun 06:00:00-07:00:00\n"));

    // A faulty saved schedule is a faulty configuration.
    ASSERT_TRUE(saveScheduleAtomically(path, "[[channel]]\nnumber = 12\n", &error)) << error;
    run = runDaemon({"--check", "--config", config}, env, "", m_dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("vantrelod: " + path + ":2: channel number must be"));
}

// runuser -u vantrelo -- vantrelod --check, as the README has it: the
// service's user, whose home is /, without the unit's STATE_DIRECTORY. In a
// mount namespace of its own, over a /var/lib of the test's; 65534 plays
// the service's user.
TEST_F(Daemon, CheckAsTheServicesUserReadsTheUnitsStateFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another user and a mount namespace takes root";
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv"}) {
        if (access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " (util-linux) is missing";
        }
    }
    // Being root is not always enough, for instance inside a container, so a harmless command is
    // tried first.
    if (runProgram({"/usr/bin/unshare", "--mount", "true"}, {}, "", m_dir).status != 0) {
        GTEST_SKIP() << "no mount namespace here";
    }
    constexpr uid_t kUser = 65534;
    // mkdtemp made the folder for its owner alone; the other user has to pass through it to reach
    // the configuration, which write() has given mode 0600 and the next chmod opens.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    const std::string config =
        write("vantrelod.toml", std::string("box = \"shop-1\"\n") + kMainFile);
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    const std::string varlib = m_dir + "/varlib", state = varlib + "/vantrelo";
    const std::string saved = state + "/schedule-shop-1.toml";
    std::array<Channel, kChannels> schedule;
    schedule[3].scheduled = true;
    schedule[3].weekdays[6] = true;
    schedule[3].periods = {period("06:00", "07:00")};
    std::string error;
    ASSERT_TRUE(saveScheduleAtomically(saved, scheduleToml(schedule), &error)) << error;
    // The save made varlib without access for others, but it will stand in for /var/lib, which
    // every user can enter.
    ASSERT_EQ(chmod(varlib.c_str(), 0755), 0);

    struct Case {
        uid_t owner;
        mode_t folderMode, fileMode;
        std::string schedule;
    };
    // Root's folder, readable by all: not the user's, so not taken.
    const Case cases[] = {
        {kUser, 0750, 0640,
         "schedule: from /var/lib/vantrelo/schedule-shop-1.toml (saved from the web page"},
        {0, 0755, 0644, "schedule: from this file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        for (const std::string& p : {state, saved}) {
            ASSERT_EQ(chown(p.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(chmod(state.c_str(), c.folderMode), 0);
        ASSERT_EQ(chmod(saved.c_str(), c.fileMode), 0);
        // The bind mount comes first because it needs root; setpriv then gives that up for user
        // 65534. env -i empties the environment, so STATE_DIRECTORY is missing and the daemon must
        // find the folder by its owner.
        const std::string asUser = "mount --bind " + varlib +
                                   " /var/lib && exec setpriv --reuid=65534 --regid=65534 "
                                   "--clear-groups env -i HOME=/ PATH=/usr/bin:/bin " +
                                   VANTRELOD_BIN + " --check --config " + config;
        // The private propagation keeps the bind mount from reaching the host's /var/lib. The
        // output files are opened by runProgram() while still root, so the other user needs no
        // right to write in the folder.
        const Outcome run = runProgram(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", asUser},
            {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "", m_dir);
        ASSERT_EQ(run.status, 0) << run.err;
        // The newline in front ties the match to the start of a line of the output.
        EXPECT_THAT(run.out, HasSubstr("\n" + c.schedule));
    }
}

} // namespace
} // namespace vantrelod
