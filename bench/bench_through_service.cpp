// A program's latch through the service against its latch to the port
// directly, and the window's running light at 200 ms through the service.
//   Latches: the same WriteRelayByte calls, first with the box free (the
//   library drives the virtual box itself), then with vantrelod holding it
//   (the library sends the byte at the strobe's rise and the service latches
//   it). From the box's trace: call start to the strobe's rise of that byte
//   (the relays switch there) and to its fall; beside it the call's own time.
//   Back to back, and 20 ms apart as clicks and timers call it.
//   Running light: the real window under its own Xvfb, running light at
//   200 ms, the service holding the box; the steps are the strobe rises in
//   the trace. Beside it the same window driving the box itself.
//   build-ci/bin/bench_through_service [--latches N] [--seconds S] [--no-window] [--keep]
//   (default N = 500, S = 30; --keep leaves the trace, the service's log and
//   the calls: "<series> <start ns> <end ns> <byte>", on the trace's clock)
// Everything it starts is ended when it ends; its files go to a folder in /tmp.
#include "e2e/desktop.h"
#include "port/relay.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The program's own port binding, bound once the box's settings are in the
// environment (as the command-line tool and the service do).
namespace port {
TWinIo PortLibrary;
TLptPort LptPort(0x378);
} // namespace port

namespace {

constexpr double kFloorMs = 4.0; // the latch's two 2 ms strobe pauses
constexpr unsigned kBase = 0x378;
constexpr int kLightDelayMs = 200;
constexpr int kSpacedGapMs = 20;
constexpr const char* kReadyLine = "switch the box through ";

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string tail(const std::string& path, size_t bytes = 1500) {
    const std::string all = slurp(path);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

struct Latch {
    int64_t riseNs = 0;
    int64_t fallNs = 0; // 0 while the strobe is still up
    unsigned value = 0;
};

// The box latches the data register's byte at each rise of the strobe
// (bit 0 of base + 2), whoever wrote it.
std::vector<Latch> latchesIn(const std::string& tracePath) {
    std::vector<Latch> out;
    std::ifstream in(tracePath);
    std::optional<unsigned> data;
    unsigned control = 0;
    for (std::string line; std::getline(in, line);) {
        unsigned long long ns = 0;
        unsigned port = 0, value = 0;
        if (std::sscanf(line.c_str(), "%llu 0x%x 0x%x", &ns, &port, &value) != 3) {
            continue;
        }
        if (port == kBase) {
            data = value;
        } else if (port == kBase + 2) {
            const bool was = (control & 1) != 0, is = (value & 1) != 0;
            if (!was && is && data) {
                out.push_back({static_cast<int64_t>(ns), 0, *data});
            } else if (was && !is && !out.empty() && out.back().fallNs == 0) {
                out.back().fallNs = static_cast<int64_t>(ns);
            }
            control = value;
        }
    }
    return out;
}

// The service: its output in a file, and it dies with us even if we are killed.
class Service {
public:
    explicit Service(const std::string& dir) : m_log(dir + "/vantrelod.log") {
        const std::string conf = dir + "/vantrelod.toml";
        std::ofstream(conf) << "port = \"0x378\"\nbox = \"bench\"\n";
        const int fd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl(VANTRELOD_BIN, VANTRELOD_BIN, "--config", conf.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fd);
    }
    ~Service() { stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Empty once it offers its socket; otherwise why not.
    std::string waitReady() {
        const int64_t deadline = nowNs() + 10'000'000'000LL;
        while (slurp(m_log).find(kReadyLine) == std::string::npos) {
            if (!running()) {
                return "vantrelod ended: " + tail(m_log);
            }
            if (nowNs() > deadline) {
                return "vantrelod offered no socket in 10 s: " + tail(m_log);
            }
            sleepMs(20);
        }
        return {};
    }
    bool running() {
        if (m_pid <= 0) {
            return false;
        }
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    // TERM, as its unit stops it; KILL after 5 s.
    void stop() {
        if (!running()) {
            return;
        }
        kill(m_pid, SIGTERM);
        const int64_t deadline = nowNs() + 5'000'000'000LL;
        while (running() && nowNs() < deadline) {
            sleepMs(10);
        }
        if (running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    const std::string& log() const { return m_log; }

private:
    std::string m_log;
    pid_t m_pid = -1;
};

struct Call {
    int64_t startNs = 0;
    int64_t endNs = 0;
    unsigned value = 0;
};

// Each byte differs from the one before: a byte the box already holds is
// not latched again by the service.
unsigned s_last = 0;
unsigned nextByte(int i) {
    unsigned v = static_cast<unsigned>(i * 37 + 11) & 0xFFu;
    if (v == s_last) {
        v ^= 0x5Au;
    }
    s_last = v;
    return v;
}

std::vector<Call> latchSeries(int count, int gapMs) {
    std::vector<Call> calls;
    calls.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Call c;
        c.value = nextByte(i);
        c.startNs = nowNs();
        port::WriteRelayByte(static_cast<int>(c.value));
        c.endNs = nowNs();
        calls.push_back(c);
        if (gapMs > 0) {
            sleepMs(gapMs);
        }
    }
    return calls;
}

struct Series {
    std::string what;
    int calls = 0;
    int lost = 0;
    std::vector<double> riseMs, fallMs, callMs;
};

// Pairs each call with the first latch of its byte that rose after it began.
Series pair(const std::string& what, const std::vector<Call>& calls,
            const std::vector<Latch>& latches) {
    Series s;
    s.what = what;
    s.calls = static_cast<int>(calls.size());
    size_t from = 0;
    for (const Call& c : calls) {
        s.callMs.push_back(static_cast<double>(c.endNs - c.startNs) / 1e6);
        size_t j = from;
        while (j < latches.size() && latches[j].riseNs < c.startNs) {
            ++j;
        }
        from = j;
        while (j < latches.size() && latches[j].value != c.value &&
               latches[j].riseNs < c.startNs + 1'000'000'000LL) {
            ++j;
        }
        if (j == latches.size() || latches[j].value != c.value) {
            ++s.lost;
            continue;
        }
        s.riseMs.push_back(static_cast<double>(latches[j].riseNs - c.startNs) / 1e6);
        if (latches[j].fallNs > 0) {
            s.fallMs.push_back(static_cast<double>(latches[j].fallNs - c.startNs) / 1e6);
        }
        from = j + 1;
    }
    return s;
}

// Binds the port library for this process, as the window does at start-up.
std::string bindPort(const char* expectHolder) {
    if (!port::PortLibrary.Load(port::kWinIoLibraryName)) {
        return "the port library did not load";
    }
    if (!port::PortUsable()) {
        return "the port is not usable";
    }
    const std::string holder = port::PortHeldBy();
    if ((expectHolder == nullptr) != holder.empty()) {
        return holder.empty() ? "the library drives the box itself, not through the service"
                              : "the box is held by " + holder;
    }
    return {};
}

struct Light {
    std::string what;
    bool throughService = false;
    bool ran = false;
    std::string why;
    std::vector<double> stepMs;
};

// The window's running light at 200 ms for the given time; the steps are
// the strobe rises in the trace between start and stop.
Light runningLight(const std::string& what, const e2e::Display& display,
                   const std::string& tracePath, const std::vector<std::string>& env, int seconds) {
    using namespace std::chrono_literals;
    Light l;
    l.what = what;
    e2e::Program program(display, VANTRELO_BIN, env);
    const std::string window = program.waitMainWindow("Vantrelo  Ver:1.1", 30s);
    if (window.empty()) {
        l.why = "no window";
        return l;
    }
    program.click(window, "RadioButton4"); // light effects
    program.click(window, "RadioButton1"); // running light
    program.click(window, "Edit9");
    program.key(window, "ctrl+a");
    program.type(window, std::to_string(kLightDelayMs));
    sleepMs(300);
    const int64_t t0 = nowNs();
    program.click(window, "Button1");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    program.click(window, "Button4");
    const int64_t t1 = nowNs();
    sleepMs(100);
    std::vector<int64_t> rises;
    for (const Latch& latch : latchesIn(tracePath)) {
        if (latch.riseNs > t0 && latch.riseNs < t1) {
            rises.push_back(latch.riseNs);
        }
    }
    for (size_t i = 1; i < rises.size(); ++i) {
        l.stepMs.push_back(static_cast<double>(rises[i] - rises[i - 1]) / 1e6);
    }
    l.ran = l.stepMs.size() >= 2;
    if (!l.ran) {
        l.why = "the trace shows " + std::to_string(rises.size()) + " steps";
    }
    return l;
}

const char* mark(bool ok) {
    return ok ? "PASS" : "MISS";
}

void printSeries(const Series& s) {
    std::printf("%-26s %5d %4d %6.2f %6.3f %6.2f %6.3f %7.2f %6.2f %6.3f %6.2f %6.3f\n",
                s.what.c_str(), s.calls, s.lost, percentile(s.riseMs, 0.5),
                percentile(s.riseMs, 0.5) / kFloorMs, percentile(s.riseMs, 0.99),
                percentile(s.riseMs, 0.99) / kFloorMs, percentile(s.fallMs, 0.5),
                percentile(s.callMs, 0.5), percentile(s.callMs, 0.5) / kFloorMs,
                percentile(s.callMs, 0.99), percentile(s.callMs, 0.99) / kFloorMs);
}

} // namespace

int main(int argc, char** argv) {
    int latches = 500;
    int seconds = 30;
    bool window = true;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--latches" && i + 1 < argc) {
            latches = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (arg == "--no-window") {
            window = false;
        } else if (arg == "--keep") {
            keep = true;
        } else {
            std::printf("usage: bench_through_service [--latches N] [--seconds S] [--no-window] "
                        "[--keep]\n"
                        "  N latches per series (default 500); S seconds of running light per "
                        "window (default 30)\n");
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (latches < 10 || seconds < 2) {
        std::fprintf(stderr, "bench_through_service: N >= 10 and S >= 2, please\n");
        return 2;
    }

    char tmpl[] = "/tmp/vantrelo-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "bench_through_service: cannot make a folder in /tmp\n");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string box = dir + "/box", trace = dir + "/trace";
    // One virtual box for this process, the service and the windows; the
    // service's socket where a program of this user looks for it.
    for (const char* name : {"WINIO_SIM_BOX_BASE", "WINIO_SIM_PORTS", "WINIO_PORT_MAP",
                             "RUNTIME_DIRECTORY", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
        unsetenv(name);
    }
    setenv("WINIO_BACKEND", "sim", 1);
    setenv("WINIO_SIM_FILE", box.c_str(), 1);
    setenv("WINIO_SIM_TRACE", trace.c_str(), 1);
    if (geteuid() != 0) {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    const auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "bench_through_service: %s\n(files kept in %s)\n", why.c_str(),
                     dir.c_str());
        return 1;
    };

    std::printf("timer slack of this thread: %d ns; ratios against the %.0f ms latch floor\n",
                prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), kFloorMs);
    std::fflush(stdout);

    // Directly: this process holds the box.
    if (std::string why = bindPort(nullptr); !why.empty()) {
        return fail("directly: " + why);
    }
    const std::vector<Call> directBack = latchSeries(latches, 0);
    const std::vector<Call> directSpaced = latchSeries(latches, kSpacedGapMs);
    port::PortLibrary.Unload();

    // Through the service: it holds the box, this process switches through it.
    Service service(dir);
    if (std::string why = service.waitReady(); !why.empty()) {
        return fail(why);
    }
    if (std::string why = bindPort("vantrelod"); !why.empty()) {
        return fail("through the service: " + why);
    }
    const std::vector<Call> serviceBack = latchSeries(latches, 0);
    const std::vector<Call> serviceSpaced = latchSeries(latches, kSpacedGapMs);
    port::PortLibrary.Unload();
    sleepMs(50); // the service's last latch ends after our call
    if (!service.running()) {
        return fail("vantrelod ended: " + tail(service.log()));
    }

    if (keep) {
        std::ofstream out(dir + "/calls");
        const std::pair<const char*, const std::vector<Call>*> series[] = {
            {"direct-back", &directBack},
            {"service-back", &serviceBack},
            {"direct-spaced", &directSpaced},
            {"service-spaced", &serviceSpaced}};
        for (const auto& [name, calls] : series) {
            for (const Call& c : *calls) {
                out << name << ' ' << c.startNs << ' ' << c.endNs << ' ' << c.value << '\n';
            }
        }
    }
    const std::vector<Latch> all = latchesIn(trace);
    const Series rows[] = {
        pair("direct, back to back", directBack, all),
        pair("service, back to back", serviceBack, all),
        pair("direct, 20 ms apart", directSpaced, all),
        pair("service, 20 ms apart", serviceSpaced, all),
    };

    std::vector<Light> lights;
    if (window) {
        std::printf("running light at %d ms in the window for %d s, through the service and "
                    "directly ...\n",
                    kLightDelayMs, seconds);
        std::fflush(stdout);
        e2e::Display display;
        if (!display.ok()) {
            std::fprintf(stderr, "Xvfb did not start: no running light\n");
        } else {
            // The harness gives each window a box of its own: this one instead.
            const std::vector<std::string> env = {"WINIO_SIM_FILE=" + box,
                                                  "WINIO_SIM_TRACE=" + trace};
            lights.push_back(runningLight("window, through service", display, trace, env, seconds));
            lights.back().throughService = true;
            // While it holds the box the window cannot have driven it itself.
            if (!service.running()) {
                lights.back().ran = false;
                lights.back().why = "vantrelod ended: " + tail(service.log());
            }
            service.stop();
            lights.push_back(runningLight("window, directly", display, trace, env, seconds));
        }
    }
    service.stop();

    std::printf("\nWriteRelayByte: call start to the strobe's rise of its byte in the trace "
                "(the relays switch there),\nto its fall, and the call's own time; ms and x%.0f "
                "ms\n",
                kFloorMs);
    std::printf("%-26s %5s %4s %6s %6s %6s %6s %7s %6s %6s %6s %6s\n", "", "calls", "lost", "rise",
                "x4ms", "p99", "x4ms", "fall", "call", "x4ms", "p99", "x4ms");
    for (const Series& s : rows) {
        printSeries(s);
    }
    for (int i = 0; i < 2; ++i) {
        const Series& d = rows[2 * i];
        const Series& v = rows[2 * i + 1];
        const double rise = percentile(v.riseMs, 0.5) / percentile(d.riseMs, 0.5);
        const double call = percentile(v.callMs, 0.5) / percentile(d.callMs, 0.5);
        std::printf("%s: service / direct, rise median %.2fx (goal <= 1.25x: %s), call median "
                    "%.2fx\n",
                    i == 0 ? "back to back" : "20 ms apart", rise,
                    mark(rise <= 1.25 && v.lost == 0), call);
    }

    if (!lights.empty()) {
        std::printf("\nRunning light at %d ms: steps between strobe rises in the trace\n",
                    kLightDelayMs);
        std::printf("%-26s %5s %9s %9s %8s %8s %8s  %s\n", "", "steps", "mean ms", "sd ms",
                    "min ms", "max ms", "off %", "goal");
        for (const Light& l : lights) {
            if (!l.ran) {
                std::printf("%-26s %s\n", l.what.c_str(), l.why.c_str());
                continue;
            }
            double sum = 0;
            for (double s : l.stepMs) {
                sum += s;
            }
            const double n = static_cast<double>(l.stepMs.size());
            const double mean = sum / n;
            double square = 0;
            for (double s : l.stepMs) {
                square += (s - mean) * (s - mean);
            }
            const double off = 100.0 * (mean - kLightDelayMs) / kLightDelayMs;
            std::printf(
                "%-26s %5zu %9.2f %9.2f %8.2f %8.2f %+8.2f  %s\n", l.what.c_str(), l.stepMs.size(),
                mean, std::sqrt(square / n), *std::min_element(l.stepMs.begin(), l.stepMs.end()),
                *std::max_element(l.stepMs.begin(), l.stepMs.end()), off,
                l.throughService
                    ? (std::string("mean within 1 %: ") + mark(std::abs(off) <= 1.0)).c_str()
                    : "-");
        }
    }
    if (keep) {
        std::printf("\ntrace, calls and the service's log kept in %s\n", dir.c_str());
    } else {
        std::filesystem::remove_all(dir);
    }
    return 0;
}
