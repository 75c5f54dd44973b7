#include "desktop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
          int stdoutFd = -1) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) {
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(key); });
        envStrings.push_back(e);
    }
    std::vector<char*> args, env;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (std::string& e : envStrings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 3);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void sleepFor(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

} // namespace

Display::Display() {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // Xvfb picks a free display and writes its number to fd 3.
    m_pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  {}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (m_pid > 0 && !number.empty()) {
        m_name = ":" + number;
    }
}

Display::~Display() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

void Display::screenshot(const std::string& path) const {
    capture("DISPLAY=" + m_name + " import -window root '" + path + "' 2>/dev/null");
}

Program::Program(const Display& display, const std::string& executable,
                 std::vector<std::string> env)
    : m_display(display) {
    char tmpl[] = "/tmp/vantrelo-e2e-XXXXXX";
    m_dir = mkdtemp(tmpl);
    m_traceFile = m_dir + "/trace";
    m_trace = testsupport::Trace(m_traceFile);
    std::vector<std::string> fullEnv = {
        "DISPLAY=" + display.name(),      "WINIO_BACKEND=sim",   "WINIO_SIM_FILE=" + m_dir + "/box",
        "WINIO_SIM_TRACE=" + m_traceFile, "QT_QPA_PLATFORM=xcb",
    };
    for (std::string& e : env) {
        fullEnv.push_back(std::move(e));
    }
    m_pid = spawn({executable}, fullEnv);
}

Program::~Program() {
    if (running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    capture("rm -rf '" + m_dir + "'");
}

bool Program::running() {
    if (m_pid <= 0 || m_status) {
        return false;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < end) {
        sleepFor(std::chrono::milliseconds(20));
    }
    running();
    return m_status;
}

std::string Program::waitWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        const std::string ids =
            trim(capture("DISPLAY=" + m_display.name() + " xdotool search --onlyvisible --name '^" +
                         title + "$' 2>/dev/null"));
        if (!ids.empty()) {
            return ids.substr(0, ids.find('\n'));
        }
        sleepFor(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

Geometry Program::geometry(const std::string& window) const {
    Geometry g;
    const std::string out =
        capture("DISPLAY=" + m_display.name() + " xdotool getwindowgeometry --shell " + window);
    std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
}

// The client area below the menu bar is 896 x 426, so the rest is the menu bar.
int Program::menuBarHeight(const std::string& window) const {
    return geometry(window).height - 426;
}

void Program::click(const std::string& window, int x, int y) {
    capture("DISPLAY=" + m_display.name() + " xdotool mousemove --window " + window + " " +
            std::to_string(x) + " " + std::to_string(y + menuBarHeight(window)) + " click 1");
    sleepFor(std::chrono::milliseconds(100));
}

void Program::clickMenuBar(const std::string& window, int x, int y) {
    capture("DISPLAY=" + m_display.name() + " xdotool mousemove --window " + window + " " +
            std::to_string(x) + " " + std::to_string(y) + " click 1");
    sleepFor(std::chrono::milliseconds(200));
}

void Program::type(const std::string& window, const std::string& text) {
    capture("DISPLAY=" + m_display.name() + " xdotool windowfocus " + window +
            " type --delay 30 '" + text + "'");
    sleepFor(std::chrono::milliseconds(100));
}

void Program::key(const std::string& window, const std::string& keys) {
    capture("DISPLAY=" + m_display.name() + " xdotool windowfocus " + window + " key " + keys);
    sleepFor(std::chrono::milliseconds(100));
}

} // namespace e2e
