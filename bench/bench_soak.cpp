// A long soak of the real window on the virtual relay box, with the status
// lamps polling and the clock ticking throughout: the running light at a
// 200 ms step for the first half, then the weekly schedule. Every minute: the
// program's resident memory, open file descriptors and X resources, and
// during the running light its step period from the trace.
// Runs its own Xvfb:   build/bin/bench_soak [--minutes N]   (default 60)
//
// The weekly half: a period is a time of day and a channel has three, so one
// arming switches for less than a minute. The schedule is therefore stopped
// and armed again right after each minute's figures, with channels 8 and 7
// (the tab shown and the one before it) taking turns: from 8 s after the
// minute's figures, channel 8 on for 4 s, off for 4 s, channel 7 on for 4 s,
// off for 4 s, three times; a switch every 4 s until 52 s, 12 a minute.
// Each time is typed after undoing the one before (see setEdit).
// Other channels stay off, but for the form's own default period on channel
// 1 (17:00:00 to 17:00:10), which a run over that time shows as 2 switches.
// Ctrl+C ends the run early with the summary.
#include "e2e/desktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTitle = "Vantrelo  Ver:1.1";
constexpr unsigned kBase = 0x378;
constexpr double kStepMs = 200.0;
constexpr int kMaxMinutes = 7 * 24 * 60;

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
}

// Sleeps until the deadline in short naps, so that Ctrl+C ends the run soon.
bool sleepUntil(Clock::time_point deadline) {
    while (!g_stop && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::min<Clock::duration>(200ms, deadline - Clock::now()));
    }
    return !g_stop;
}

std::string clockText(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Reads the latches that came since the last call. The trace grows for the
// whole run, so only its new lines are read; a line still being written
// waits for the next call, and the strobe's state carries over between calls
// so that a latch split by a call is still seen.
class TraceTail {
public:
    explicit TraceTail(std::string path) : m_path(std::move(path)) {}

    std::vector<testsupport::PortWrite> latches() {
        std::vector<testsupport::PortWrite> out;
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            return out;
        }
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string line;
        while (std::getline(in, line) && !in.eof()) {
            m_offset += line.size() + 1;
            unsigned long long ns = 0;
            unsigned port = 0, value = 0;
            if (std::sscanf(line.c_str(), "%llu 0x%x 0x%x", &ns, &port, &value) != 3) {
                continue;
            }
            if (port == kBase) {
                m_data = value;
                m_haveData = true;
            } else if (port == kBase + 2) {
                if ((m_control & 1) == 0 && (value & 1) != 0 && m_haveData) {
                    out.push_back({ns, kBase, m_data});
                }
                m_control = value;
            }
        }
        return out;
    }

private:
    std::string m_path;
    size_t m_offset = 0;
    unsigned m_data = 0, m_control = 0;
    bool m_haveData = false;
};

long rssKb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

long fdCount(long pid) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

struct XResources {
    long windows = -1, pixmaps = -1, all = -1, kib = -1;
    bool operator==(const XResources&) const = default;
};

// The client that owns the window, as the X-Resource extension counts it
// (xrestop); without xrestop, only its windows, from the window tree.
XResources xResources(const e2e::Display& display, unsigned long window) {
    XResources r;
    const std::string out =
        e2e::capture("DISPLAY=" + display.name() + " xrestop -b -m 1 2>/dev/null");
    if (out.empty()) {
        const std::string tree =
            e2e::capture("DISPLAY=" + display.name() + " xwininfo -root -tree 2>/dev/null");
        // Resource ids of one client share the bits above the default mask.
        constexpr unsigned long kMask = 0x1fffff;
        std::istringstream lines(tree);
        std::string line;
        r.windows = 0;
        while (std::getline(lines, line)) {
            unsigned long id = 0;
            if (std::sscanf(line.c_str(), " 0x%lx", &id) == 1 &&
                (id & ~kMask) == (window & ~kMask)) {
                ++r.windows;
            }
        }
        return r;
    }
    // Blocks of "field : value" lines, one block per client.
    std::istringstream lines(out);
    std::string line;
    unsigned long base = 0, mask = 0;
    XResources block;
    bool mine = false;
    auto finish = [&] {
        if (mine) {
            r = block;
        }
        block = {};
        block.all = 0;
        mine = false;
    };
    finish();
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (line.empty() || line[0] != '\t' || colon == std::string::npos) {
            finish();
            continue;
        }
        std::string field = line.substr(1, colon - 1);
        field.erase(field.find_last_not_of(' ') + 1);
        std::string value = line.substr(colon + 1);
        std::erase(value, ' ');
        std::erase(value, '~');
        if (field == "res_base") {
            base = std::stoul(value, nullptr, 16);
        } else if (field == "res_mask") {
            mask = std::stoul(value, nullptr, 16);
            mine = mask != 0 && (window & ~mask) == base;
        } else if (field == "total bytes") {
            block.kib = std::stol(value) / 1024;
        } else if (field != "pixmap bytes" && field != "other bytes") {
            const long n = std::stol(value);
            block.all += n;
            if (field == "windows") {
                block.windows = n;
            } else if (field == "pixmaps") {
                block.pixmaps = n;
            }
        }
    }
    finish();
    return r;
}

std::string xText(const XResources& x) {
    if (x.windows < 0) {
        return "?";
    }
    if (x.all < 0) {
        return "win " + std::to_string(x.windows);
    }
    char text[96];
    std::snprintf(text, sizeof text, "win %ld pxm %ld all %ld %ld KiB", x.windows, x.pixmaps, x.all,
                  x.kib);
    return text;
}

// The step periods of one stretch of the running light.
struct Steps {
    size_t count = 0;
    double sumMs = 0;
    double worstMs = kStepMs; // the period furthest from the step

    void add(double ms) {
        ++count;
        sumMs += ms;
        if (std::abs(ms - kStepMs) > std::abs(worstMs - kStepMs)) {
            worstMs = ms;
        }
    }
    void add(const Steps& o) {
        count += o.count;
        sumMs += o.sumMs;
        if (std::abs(o.worstMs - kStepMs) > std::abs(worstMs - kStepMs)) {
            worstMs = o.worstMs;
        }
    }
    double meanMs() const { return count > 0 ? sumMs / static_cast<double>(count) : 0.0; }
};

struct Minute {
    long rss = -1, fds = -1;
    XResources x;
};

double percent(long now, long base) {
    return base > 0 ? 100.0 * static_cast<double>(now - base) / static_cast<double>(base) : 0.0;
}

class Soak {
public:
    Soak(const e2e::Display& display, e2e::Program& program, std::string window)
        : m_display(display), m_program(program), m_window(std::move(window)),
          m_tail(program.traceFile()) {}

    // Qt keeps an edit's undo history of every keystroke until code sets its
    // text; typed over each minute, the twelve times would grow it some 5 KiB a
    // minute. Undoing the last entry first keeps it at one entry.
    void setEdit(const std::string& edit, const std::string& text) {
        m_program.click(m_window, edit);
        m_program.key(m_window, "ctrl+z ctrl+a");
        m_program.type(m_window, text);
    }

    bool startRunningLight() {
        m_program.click(m_window, "RadioButton4"); // light effects
        m_program.click(m_window, "RadioButton1"); // running light
        setEdit("Edit9", std::to_string(static_cast<int>(kStepMs)));
        m_tail.latches(); // the start's and the mode's zeros are no steps
        m_program.trace().reset();
        m_program.click(m_window, "Button1"); // 开始
        return e2e::waitFor([&] { return !m_program.trace().latches(kBase).empty(); }, 10s);
    }

    // Then the weekly half counts from the weekly mode's zero on.
    void stopRunningLight() {
        m_program.trace().reset();
        m_program.click(m_window, "Button4");       // 停止
        m_program.click(m_window, "RadioButton14"); // the weekly mode
        e2e::waitFor(
            [&] {
                const std::vector<unsigned> bytes = m_program.trace().latched(kBase);
                return !bytes.empty() && bytes.back() == 0;
            },
            5s);
        std::this_thread::sleep_for(300ms);
        m_tail.latches();
        m_lastByte = 0;
    }

    // Channel 8's periods on its tab, then channel 7's on the tab before it.
    void armWeekly() {
        struct Tab {
            const char* boxes[3];
            const char* edits[6];
            int firstSlot;
        };
        static const Tab kTabs[2] = {
            {{"CheckBox102", "CheckBox103", "CheckBox104"},
             {"Edit52", "Edit53", "Edit54", "Edit55", "Edit56", "Edit57"},
             0},
            {{"CheckBox92", "CheckBox93", "CheckBox94"},
             {"Edit46", "Edit47", "Edit48", "Edit49", "Edit50", "Edit51"},
             1},
        };
        if (m_armed) {
            m_program.click(m_window, "Button6"); // 停止定时控制
        }
        // Typing the twelve times takes a few seconds.
        const time_t first = time(nullptr) + 8;
        for (const Tab& tab : kTabs) {
            if (&tab != &kTabs[0]) {
                m_program.key(m_window, "ctrl+shift+Tab");
            }
            for (int row = 0; row < 3; ++row) {
                if (!m_armed) {
                    m_program.click(m_window, tab.boxes[row]);
                }
                const time_t on = first + 8 * (2 * row + tab.firstSlot);
                setEdit(tab.edits[2 * row], clockText(on));
                setEdit(tab.edits[2 * row + 1], clockText(on + 4));
            }
        }
        m_program.key(m_window, "ctrl+Tab");
        m_program.click(m_window, "Button5"); // 设定
        m_armed = true;
        if (time(nullptr) >= first) {
            std::printf("  (armed %ld s late: the first period is cut short)\n",
                        static_cast<long>(time(nullptr) - first + 1));
        }
    }

    Minute sample() {
        Minute m;
        m.rss = rssKb(m_pid);
        m.fds = fdCount(m_pid);
        m.x = xResources(m_display, m_windowId);
        return m;
    }

    Steps lightSteps() {
        Steps s;
        for (const testsupport::PortWrite& w : m_tail.latches()) {
            if (m_lastNs != 0) {
                s.add(static_cast<double>(w.ns - m_lastNs) / 1e6);
            }
            m_lastNs = w.ns;
        }
        return s;
    }

    // Switches of channel 8 and 7 (and of any other) in the weekly half.
    struct Switches {
        size_t latches = 0, ch8 = 0, ch7 = 0, other = 0;
    };
    Switches weeklySwitches() {
        Switches s;
        for (const testsupport::PortWrite& w : m_tail.latches()) {
            ++s.latches;
            const unsigned changed = w.value ^ m_lastByte;
            s.ch8 += (changed & 0x80) != 0;
            s.ch7 += (changed & 0x40) != 0;
            s.other += (changed & 0x3f) != 0;
            m_lastByte = w.value;
        }
        return s;
    }

    bool findPid() {
        m_windowId = std::stoul(m_window);
        m_pid = std::atol(
            e2e::capture("DISPLAY=" + m_display.name() + " xdotool getwindowpid " + m_window)
                .c_str());
        return m_pid > 0;
    }

    bool exitThroughMenu() {
        if (!m_program.openMenuBar(m_window, 18, 10).empty()) {
            m_program.key("Down Return"); // 系统 → 退出
        }
        return m_program.waitExit(10s) == 0;
    }

private:
    const e2e::Display& m_display;
    e2e::Program& m_program;
    std::string m_window;
    TraceTail m_tail;
    long m_pid = -1;
    unsigned long m_windowId = 0;
    uint64_t m_lastNs = 0;
    unsigned m_lastByte = 0;
    bool m_armed = false;
};

int usage() {
    std::fprintf(stderr, "usage: bench_soak [--minutes N]   (N from 1 to %d, default 60)\n",
                 kMaxMinutes);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int minutes = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > kMaxMinutes) {
                return usage();
            }
            minutes = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    const int lightMinutes = (minutes + 1) / 2;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    e2e::Display display;
    if (!display.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    e2e::Program program(display, VANTRELO_BIN);
    const std::string window = program.waitMainWindow(kTitle, 30s);
    if (window.empty()) {
        std::fprintf(stderr, "no window %s\n", kTitle.c_str());
        return 1;
    }
    Soak soak(display, program, window);
    if (!soak.findPid()) {
        std::fprintf(stderr, "no process for the window\n");
        return 1;
    }
    if (!soak.startRunningLight()) {
        std::fprintf(stderr, "the running light did not start\n");
        return 1;
    }
    std::printf("soak of %d minutes: running light at %.0f ms for %d, then the weekly schedule "
                "for %d\n",
                minutes, kStepMs, lightMinutes, minutes - lightMinutes);
    std::fflush(stdout);

    std::vector<Minute> samples;
    Steps allSteps;
    size_t weeklyMinutes = 0, ch8 = 0, ch7 = 0, other = 0;
    const Clock::time_point t0 = Clock::now();
    for (int minute = 1; minute <= minutes; ++minute) {
        if (!sleepUntil(t0 + std::chrono::minutes(minute)) || !program.running()) {
            break;
        }
        const Minute m = soak.sample();
        samples.push_back(m);
        const bool light = minute <= lightMinutes;
        std::printf("minute %3d  %-6s  RSS %6ld KiB %+6.2f %%  fds %3ld  X %s  ", minute,
                    light ? "light" : "weekly", m.rss, percent(m.rss, samples.front().rss), m.fds,
                    xText(m.x).c_str());
        if (light) {
            const Steps s = soak.lightSteps();
            allSteps.add(s);
            std::printf("steps %zu mean %.2f ms worst %.2f ms\n", s.count, s.meanMs(), s.worstMs);
        } else {
            const auto s = soak.weeklySwitches();
            ++weeklyMinutes;
            ch8 += s.ch8;
            ch7 += s.ch7;
            other += s.other;
            std::printf("latches %zu switches ch8 %zu ch7 %zu other %zu\n", s.latches, s.ch8, s.ch7,
                        s.other);
        }
        std::fflush(stdout);
        if (minute == lightMinutes) {
            soak.stopRunningLight();
        }
        if (minute >= lightMinutes && minute < minutes) {
            soak.armWeekly();
        }
    }
    if (program.running()) {
        if (!soak.exitThroughMenu()) {
            std::printf("the program did not end through its menu with status 0\n");
        }
    } else if (!g_stop) {
        std::printf("the program ended during the run\n");
    }

    std::printf("\nsummary over %zu minutes (%s):\n", samples.size(),
                g_stop ? "stopped early" : "complete");
    if (samples.size() < 2) {
        std::printf("  no minute after the first to compare with\n");
        return 0;
    }
    const Minute& base = samples.front();
    const Minute& last = samples.back();
    long rssPeak = 0, fdPeak = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        rssPeak = std::max(rssPeak, samples[i].rss);
        fdPeak = std::max(fdPeak, samples[i].fds);
    }
    const double rssGrowth = percent(rssPeak, base.rss);
    std::printf("  RSS   minute 1 %ld KiB, highest after it %ld KiB (%+.2f %%), last %ld KiB "
                "(%+.2f %%): goal less than 1 %% growth: %s\n",
                base.rss, rssPeak, rssGrowth, last.rss, percent(last.rss, base.rss),
                rssGrowth < 1.0 ? "met" : "MISSED");
    // A step where the mode changes is no trend; growth within a half is.
    const auto half = [&](const char* name, size_t from, size_t to) {
        if (to > from + 1 && to <= samples.size()) {
            const long grown = samples[to - 1].rss - samples[from].rss;
            std::printf("        within the %s half: %+ld KiB over %zu minute(s) after its first "
                        "(%+.1f KiB a minute)\n",
                        name, grown, to - from - 1,
                        static_cast<double>(grown) / static_cast<double>(to - from - 1));
        }
    };
    const size_t light = std::min<size_t>(static_cast<size_t>(lightMinutes), samples.size());
    half("light", 0, light);
    half("weekly", light, samples.size());
    std::printf("  fds   minute 1 %ld, most after it %ld: goal no growth: %s\n", base.fds, fdPeak,
                fdPeak <= base.fds ? "met" : "MISSED");
    std::printf("  X     minute 1 %s; last %s (%s)\n", xText(base.x).c_str(), xText(last.x).c_str(),
                base.x == last.x ? "unchanged" : "changed");
    if (allSteps.count > 0) {
        const double meanOff = 100.0 * (allSteps.meanMs() - kStepMs) / kStepMs;
        std::printf("  step  %zu periods, mean %.2f ms (%+.2f %%), worst %.2f ms: goal mean "
                    "within 1 %% of %.0f ms: %s\n",
                    allSteps.count, allSteps.meanMs(), meanOff, allSteps.worstMs, kStepMs,
                    std::abs(meanOff) < 1.0 ? "met" : "MISSED");
    }
    if (weeklyMinutes > 0) {
        std::printf("  weekly  %zu minute(s): switches ch8 %zu, ch7 %zu, other channels %zu "
                    "(12 a full minute expected: 6 each)\n",
                    weeklyMinutes, ch8, ch7, other);
    }
    return 0;
}
