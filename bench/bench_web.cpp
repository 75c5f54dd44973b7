// The web page's switch: from sending an API request to the end of its latch
// (the strobe's fall in the virtual box's trace, on the same monotonic
// clock), over the latch's 4 ms floor, with one client and with 50 pages
// watching the live state. Then the service's memory and idle CPU with 10
// pages watching, after a login. Last, how long a user's login takes while
// strangers guess passwords two at a time, or hold every request slot, from
// ever new loopback addresses.
//   build/bin/bench_web [--requests N] [--idle-seconds S]   (default 300, 60)
// Everything runs on 127.0.0.1 on a virtual box of its own.
#include "daemon/password.h"

#include "support/http.h"
#include "support/processes.h"
#include "support/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr double kFloorMs = 4.0; // the latch's two 2 ms strobe pauses

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The process name in the second field may itself hold spaces and brackets, so the last
    // bracket marks its end. Two characters on, the text starts at field 3, which is why the count
    // below begins at 3 and meets utime at 14 and stime at 15.
    const size_t paren = stat.rfind(')');
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

// The colon added to key keeps a longer name with the same start from matching, and atol skips the
// blanks and stops before the unit. Gives -1 if the key has no line.
long statusKb(pid_t pid, const std::string& key) {
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

// Pages that watch the live stream, read by one thread as a browser would.
class Watchers {
public:
    Watchers(int port, int count, const std::string& headers) {
        for (int i = 0; i < count; ++i) {
            m_pages.push_back(std::make_unique<HttpConnection>(port));
            m_pages.back()->send(httpRequest("GET", "/api/events", port, "", headers));
        }
        // Each page gets up to 5 s to reach its schedule event before the reader thread starts, so
        // the opening burst of the streams falls before what the caller measures next.
        for (auto& p : m_pages) {
            p->readUntil("event: schedule", 5s);
        }
        // From here on only this thread touches the connections; the destructor and bytes() share
        // nothing with it but the two atomics. With a count of 0 it merely sleeps in a loop.
        m_reader = std::thread([this] {
            while (!m_stop) {
                for (auto& p : m_pages) {
                    p->readUntil("\x01", 1ms);
                    m_bytes += p->received().size();
                    // Clearing keeps the buffers from growing over a long run and makes m_bytes
                    // count each byte once.
                    p->received().clear();
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // The join has to come before the members go: the thread still reads m_pages until it sees
    // m_stop, and destroying a joinable std::thread ends the program.
    ~Watchers() {
        m_stop = true;
        m_reader.join();
    }
    size_t bytes() const { return m_bytes; }

private:
    std::vector<std::unique_ptr<HttpConnection>> m_pages;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_bytes{0};
};

// All times are in ms. From measure() they are what exceeds the latch floor, from loginsDuring()
// the whole latency, with latchP99 left at 0. Lost requests are only counted and enter no
// percentile, so a run that lost everything shows zeros.
struct Figures {
    double median = 0, p99 = 0, max = 0;
    double latchP99 = 0; // of the latch alone, from its data byte to the strobe's fall
    int lost = 0;
};

// Toggles channels through the API; each request's latch end from the trace.
Figures measure(int port, const std::string& headers, Trace& trace, int requests) {
    std::vector<double> over, latch;
    Figures f;
    // From all off, so that every request switches one channel.
    httpExchange(port, httpRequest("POST", "/api/byte", port, R"({"byte":0})", headers));
    uint8_t byte = 0;
    for (int i = 0; i < requests; ++i) {
        const int channel = i % 8 + 1;
        // byte mirrors what the box should hold, and each request flips one bit of it. Requests 0
        // to 7 switch channels 1 to 8 on (1, 3, 7 ... 255), request 8 switches channel 1 off again
        // (254), and so on.
        const bool on = ((byte >> (channel - 1)) & 1u) == 0;
        byte =
            static_cast<uint8_t>(on ? byte | (1u << (channel - 1)) : byte & ~(1u << (channel - 1)));
        // Reset before the clock is read, so that the writes of the request before are not taken
        // for this one's and the reset costs no measured time.
        trace.reset();
        const int64_t sent = nowNs();
        const HttpAnswer a =
            httpExchange(port, httpRequest("POST", "/api/channels/" + std::to_string(channel), port,
                                           on ? R"({"on":true})" : R"({"on":false})", headers));
        // The strobe's fall ends the latch.
        std::optional<int64_t> fall, data;
        // A control write with the strobe low counts as the fall only once a rise was seen; one
        // that comes before the rise says nothing about the latch. data keeps the first write to
        // the data register, fall the last low one.
        bool risen = false;
        for (const PortWrite& w : trace.writes()) {
            if (w.port == 0x378 && !data) {
                data = static_cast<int64_t>(w.ns);
            } else if (w.port == 0x37a && (w.value & 1u) != 0) {
                risen = true;
            } else if (w.port == 0x37a && risen) {
                fall = static_cast<int64_t>(w.ns);
            }
        }
        if (a.status != 200 || !fall) {
            if (f.lost++ == 0) {
                std::fprintf(stderr, "first lost request: status %d%s: %s\n", a.status,
                             fall ? "" : ", no latch", a.body.c_str());
            }
            continue;
        }
        // With the request sent at 0, the data byte at 0.3 ms and the fall at 4.5 ms, over gets
        // 0.5 and latch 0.2; the difference is the way from the request to the port.
        over.push_back(static_cast<double>(*fall - sent) / 1e6 - kFloorMs);
        if (data) {
            latch.push_back(static_cast<double>(*fall - *data) / 1e6 - kFloorMs);
        }
    }
    std::sort(latch.begin(), latch.end());
    if (!latch.empty()) {
        f.latchP99 = latch[std::min(latch.size() - 1, latch.size() * 99 / 100)];
    }
    std::sort(over.begin(), over.end());
    if (!over.empty()) {
        f.median = over[over.size() / 2];
        // With 300 values the index is 297, so the two largest lie above the p99.
        f.p99 = over[std::min(over.size() - 1, over.size() * 99 / 100)];
        f.max = over.back();
    }
    return f;
}

// Ann's logins from 127.0.0.1 while flood runs: the latency of each.
Figures loginsDuring(int port, int logins, const std::function<void(std::atomic<bool>&)>& flood) {
    std::atomic<bool> stop{false};
    std::thread strangers([&] { flood(stop); });
    // Gives the flood a head start, so that the first login already meets it.
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    Figures f;
    for (int i = 0; i < logins; ++i) {
        const int64_t sent = nowNs();
        const HttpAnswer a = httpExchange(
            port, httpRequest("POST", "/api/login", port, R"({"user":"ann","password":"right"})"));
        if (a.status != 200) {
            if (f.lost++ == 0) {
                std::fprintf(stderr, "first lost login: status %d: %s\n", a.status, a.body.c_str());
            }
            continue;
        }
        ms.push_back(static_cast<double>(nowNs() - sent) / 1e6);
    }
    // The flood runs until it sees stop, so the flag must be set before the join. The join must
    // come before the return, as the thread refers to stop and flood in this frame.
    stop = true;
    strangers.join();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        f.median = ms[ms.size() / 2];
        // For 50 logins the index is 49, the last one: p99 and max are then the same value.
        f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        f.max = ms.back();
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int requests = 300;
    int idleSeconds = 60;
    // Options are read as name and value pairs: an unknown name is passed over with its value, and
    // a last name without a value leaves the default.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--requests") {
            requests = std::atoi(argv[i + 1]);
        } else if (arg == "--idle-seconds") {
            idleSeconds = std::atoi(argv[i + 1]);
        }
    }
    char pattern[] = "/tmp/bench-web.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const int port = freePort();
    // The temporary stream is closed at the end of this statement, so the settings are on disk
    // before the daemon starts. The file holds only the hash of the password that the logins send
    // in clear.
    std::ofstream(dir + "/vantrelod.toml")
        << "port = \"0x378\"\nbox = \"bench\"\n[web]\nlisten = \"127.0.0.1:" << port
        << "\"\nmax_clients = 64\n[[web.user]]\nname = \"ann\"\npassword_hash = \""
        << vantrelod::hashPassword("right") << "\"\n";
    Process daemon({VANTRELOD_BIN, "--config", dir + "/vantrelod.toml"}, dir + "/vantrelod.log",
                   {"WINIO_BACKEND=sim", "WINIO_SIM_FILE=" + dir + "/box",
                    "WINIO_SIM_TRACE=" + dir + "/trace", "RUNTIME_DIRECTORY=" + dir + "/vantrelo",
                    "XDG_RUNTIME_DIR=" + dir, "STATE_DIRECTORY=" + dir + "/state"});
    if (!daemon.waitOutput("the web page is on")) {
        std::fprintf(stderr, "vantrelod did not start:\n%s", daemon.output().c_str());
        return 1;
    }
    const HttpAnswer login = httpExchange(
        port, httpRequest("POST", "/api/login", port, R"({"user":"ann","password":"right"})"));
    const size_t tokenAt = login.body.find("\"token\":\"");
    if (login.status != 200 || tokenAt == std::string::npos) {
        std::fprintf(stderr, "no login: %s\n", login.raw.c_str());
        return 1;
    }
    // The 9 skips the key, colon and quotes of "token":" and the next 43 characters are taken as
    // the token. The line break belongs to the string because it goes into the request as a whole
    // header line.
    const std::string headers =
        "Authorization: Bearer " + login.body.substr(tokenAt + 9, 43) + "\r\n";
    Trace trace(dir + "/trace");

    std::printf("from an API request to the latch's end, over the %.0f ms floor (%d requests)\n",
                kFloorMs, requests);
    std::printf("%-22s %9s %9s %9s %6s   %s\n", "", "median", "p99", "max", "lost",
                "p99 of the latch alone");
    bool pass = true;
    for (int watching : {0, 50}) {
        // Lives for one round only, so the pages are closed before the next count is tried.
        const auto pages = std::make_unique<Watchers>(port, watching, headers);
        const Figures f = measure(port, headers, trace, requests);
        std::printf("%-22s %7.2f ms %6.2f ms %6.2f ms %6d   %.2f ms\n",
                    (std::to_string(watching) + " pages watching").c_str(), f.median, f.p99, f.max,
                    f.lost, f.latchP99);
        // The check on lost is needed beside p99: if every request were lost, p99 would stay 0 and
        // pass.
        pass = pass && f.p99 < 2.0 && f.lost == 0;
    }

    // These pages stay connected until main returns, so the logins further down are also timed
    // with them watching. The 2 s pause keeps the cost of connecting out of the idle figure.
    const Watchers pages(port, 10, headers);
    std::this_thread::sleep_for(2s);
    const long long before = cpuTicks(daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ticks over ticks per second give CPU seconds, which are set against the time really slept.
    // At 100 ticks per second, 3 ticks in 60 s are 0.03 s, or 0.05 %; the goal of 0.1 % is 6
    // ticks.
    const double cpu = static_cast<double>(cpuTicks(daemon.pid()) - before) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds * 100.0;
    const long rss = statusKb(daemon.pid(), "VmRSS");
    const long peak = statusKb(daemon.pid(), "VmHWM");
    std::printf(
        "10 pages watching, idle %.0f s: CPU %.3f %% of a core, RSS %.1f MB (peak %.1f MB)\n",
        seconds, cpu, rss / 1024.0, peak / 1024.0);
    const bool idlePass = cpu < 0.1 && rss < 20 * 1024;

    // Two wrong logins at a time, each from a new address; and 40
    // connections that send half a request, each reopened from a new address
    // as it is closed.
    const auto guessing = [port](std::atomic<bool>& stop) {
        std::vector<std::thread> two;
        for (int g = 0; g < 2; ++g) {
            // g is copied because the loop changes it while the threads run; stop and port may be
            // taken by reference as both threads are joined before the lambda returns. g also
            // gives each thread its own range of addresses.
            two.emplace_back([&, g] {
                for (int i = 0; i < 100'000 && !stop; ++i) {
                    httpExchange(port,
                                 httpRequest("POST", "/api/login", port,
                                             "{\"user\":\"guess" + std::to_string(i) +
                                                 "\",\"password\":\"x\"}"),
                                 10s, loopbackAddress(60 + g, i));
                }
            });
        }
        for (std::thread& t : two) {
            t.join();
        }
    };
    const auto holding = [port](std::atomic<bool>& stop) {
        std::vector<std::unique_ptr<HttpConnection>> held;
        for (int i = 0; !stop && i < 1'000'000; ++i) {
            held.push_back(std::make_unique<HttpConnection>(port, 0, loopbackAddress(70, i)));
            // The blank line that ends the headers is never sent, so the request stays incomplete.
            held.back()->send("GET / HTTP/1.1\r\n");
            // Those the service closed are reopened; 40 at most are open.
            while (held.size() >= 40 && !stop) {
                // Erasing an entry destroys its connection. If the service closed 3 of the 40, 37
                // remain, this loop ends and the outer one opens three more, each with the next i
                // for its address.
                std::erase_if(held, [](const auto& h) { return h->closed(); });
                std::this_thread::sleep_for(2ms);
            }
        }
    };

    std::printf("a user's login while strangers press (50 logins)\n");
    bool loginPass = true;
    using Flood = std::function<void(std::atomic<bool>&)>;
    // The two lambdas have different types; naming Flood turns both into one type that the list
    // can hold.
    for (const auto& [what, flood] :
         {std::pair<const char*, Flood>{"guesses 2 at a time", guessing},
          {"40 held connections", holding}}) {
        const Figures f = loginsDuring(port, 50, flood);
        std::printf("%-22s %7.1f ms %6.1f ms %6.1f ms %6d lost\n", what, f.median, f.p99, f.max,
                    f.lost);
        // As p99 of 50 logins is the slowest one, every login has to succeed within 1 s.
        loginPass = loginPass && f.p99 < 1000 && f.lost == 0;
    }
    std::printf(
        "goals: latency over the floor < 2 ms (p99): %s; idle < 0.1 %% and RSS < 20 MB: %s; "
        "a login under a flood < 1 s (p99): %s\n",
        pass ? "PASS" : "FAIL", idlePass ? "PASS" : "FAIL", loginPass ? "PASS" : "FAIL");
    daemon.kill(SIGTERM);
    // The daemon's settings, log, trace and box lie in dir, so it gets up to 10 s to end before
    // the folder is removed.
    daemon.waitExit(10s);
    std::filesystem::remove_all(dir);
    return pass && idlePass && loginPass ? 0 : 1;
}
