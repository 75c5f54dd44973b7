/*
 * Runs a GUI program on a private virtual X server and drives it from outside through command-line
 * tools. Display starts the server and learns its name; Program launches the executable there with
 * its own temporary folder and trace file, so the Display's server has to stay up while a Program
 * is in use. Window searches, clicks, keystrokes and pixel reads each become a shell command run
 * by capture, whose output is parsed. Nothing signals that the program has reacted, so the waiting
 * methods poll through waitFor and report a timeout by an empty result.
 */
#include "desktop.h"

#include <algorithm>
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

// Returns standard output only; the exit status is dropped, so a failed command and one that
// prints nothing both give an empty string. It blocks until the command closes its output.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        // Appending by length keeps zero bytes, which the raw image data read by pixels can
        // contain.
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

// Starts argv[0] without waiting for it and returns its pid, or -1 on failure. Despite its name,
// stdoutFd is given to the child as descriptor 3, the number Display passes to -displayfd.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
          int stdoutFd = -1) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) {
        // The key keeps its '=', so overriding "LC_ALL=" can't also remove a variable whose name
        // merely begins with LC_ALL. Each entry must contain '=': without it npos + 1 wraps to 0,
        // and the empty key matches the whole environment.
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(key); });
        envStrings.push_back(e);
    }
    std::vector<char*> args, env;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // These pointers refer into envStrings, so it must be complete by now; a later push_back could
    // move the strings and leave them dangling.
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

} // namespace

// The condition is tested before the deadline, so it runs at least once even when the timeout is
// zero or negative. waitMainWindow relies on this when its first wait has used up the time.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Display::Display() {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // Xvfb picks a free display and writes its number to fd 3 (a number whose
    // socket or lock someone else holds, in this /tmp or in the abstract
    // namespace, is skipped).
    // -noreset: by default the server resets when its last client leaves, and
    // a client whose connection meets that reset is dropped ("could not
    // connect to display"). Each xdotool call of the harness is a client of
    // its own, so while the program was still starting, the poll for its
    // window kept leaving the server empty and racing the program's connect.
    m_pid = spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        {}, fds[1]);
    // With the parent's write end closed, the read below meets end of file if the server exits or
    // never started, instead of blocking forever.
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

namespace {
// mkdtemp fills in the X's inside tmpl itself, and the returned string copies them before the
// array goes away.
std::string freshFolder() {
    char tmpl[] = "/tmp/vantrelo-e2e-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr ? dir : "";
}
} // namespace

Program::Program(const Display& display, const std::string& executable,
                 std::vector<std::string> env)
    : m_display(display), m_dir(freshFolder()), m_traceFile(m_dir + "/trace"),
      m_trace(m_traceFile) {
    // The harness's tools (xdotool) match the titles in the locale they run
    // in, and the program's clock writes the C locale's 24-hour time.
    std::vector<std::string> fullEnv = {
        "DISPLAY=" + display.name(),      "WINIO_BACKEND=sim",   "WINIO_SIM_FILE=" + m_dir + "/box",
        "WINIO_SIM_TRACE=" + m_traceFile, "QT_QPA_PLATFORM=xcb", "LC_ALL=C.UTF-8",
    };
    // Caller entries come last, and spawn lets a later entry replace an earlier one of the same
    // name, so a test can override the defaults above.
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
    // Removed only once the process has ended, so it can't write into the folder during the
    // deletion.
    capture("rm -rf '" + m_dir + "'");
}

bool Program::running() {
    // Once the status is stored the child has been reaped and its pid may belong to another
    // process, so it must not be waited for or killed again.
    if (m_pid <= 0 || m_status) {
        return false;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        // Death by signal is reported the way shells do: SIGKILL, signal 9, gives 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// The polling itself collects the status, since running() stores it. The result is empty if the
// program is still alive at the timeout.
std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
    waitFor([this] { return !running(); }, timeout);
    return m_status;
}

std::string Program::x(const std::string& args) const {
    return trim(capture("LC_ALL=C.UTF-8 DISPLAY=" + m_display.name() + " xdotool " + args +
                        " 2>/dev/null"));
}

std::string Program::waitWindow(const std::string& title, std::chrono::milliseconds timeout) {
    std::string id;
    waitFor(
        [&] {
            // The anchors demand the whole title, which is read as a regular expression within
            // shell quotes. If several windows match, the first id is taken.
            const std::string ids = x("search --onlyvisible --name '^" + title + "$'");
            id = ids.substr(0, ids.find('\n'));
            return !id.empty();
        },
        timeout);
    return id;
}

std::string Program::waitMainWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const std::string id = waitWindow(title, timeout);
    if (id.empty()) {
        return id;
    }
    // A visible window may not have its final size yet, and click derives its offset from the
    // height. Both waits share one deadline.
    const bool sized = waitFor(
        [&] {
            const Geometry g = geometry(id);
            return g.width == 896 && g.height > 426;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                              std::chrono::steady_clock::now()));
    return sized ? id : std::string();
}

std::string Program::shownTitle(const std::string& window) const {
    // _NET_WM_NAME(UTF8_STRING) = "title"
    const std::string out = trim(capture("LC_ALL=C.UTF-8 DISPLAY=" + m_display.name() +
                                         " xprop -id " + window + " _NET_WM_NAME 2>/dev/null"));
    const size_t open = out.find(" = \"");
    if (open == std::string::npos || out.empty() || out.back() != '"') {
        return out;
    }
    // Skips the four characters of the separator and drops the closing quote. For a title AB, open
    // is 25 and the output has 32 characters, so this takes 2 from position 29.
    return out.substr(open + 4, out.size() - open - 5);
}

Geometry Program::geometry(const std::string& window) const {
    Geometry g;
    const std::string out = x("getwindowgeometry --shell " + window);
    std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
}

// The client area below the menu bar is 896 x 426, so the rest is the menu bar.
int Program::menuBarHeight(const std::string& window) const {
    return geometry(window).height - 426;
}

// Takes coordinates in the client area. With a window 448 high the menu bar is 22, so the point
// (128, 384) is clicked at (128, 406).
void Program::click(const std::string& window, int px, int py) {
    x("mousemove --window " + window + " " + std::to_string(px) + " " +
      std::to_string(py + menuBarHeight(window)) + " click 1");
}

void Program::click(const std::string& window, const std::string& control) {
    const Rect r = Form::main().control(control);
    click(window, r.centreX(), r.centreY());
}

std::vector<std::string> Program::visibleWindows() const {
    std::vector<std::string> ids;
    // x() trimmed the final newline; putting one back lets the loop end every id at a newline, and
    // the empty piece from no matches is skipped.
    std::string out = x("search --onlyvisible --pid " + std::to_string(m_pid)) + "\n";
    for (size_t pos = 0, next; (next = out.find('\n', pos)) != std::string::npos; pos = next + 1) {
        if (next > pos) {
            ids.push_back(out.substr(pos, next - pos));
        }
    }
    return ids;
}

std::string Program::waitNewWindow(const std::vector<std::string>& before) {
    std::string found;
    waitFor(
        [&] {
            for (const std::string& id : visibleWindows()) {
                if (std::find(before.begin(), before.end(), id) == before.end()) {
                    found = id;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    return found;
}

// Here px and py count from the top of the window, menu bar included. The list of windows is taken
// before the click, or the new menu would already be in it.
std::string Program::openMenuBar(const std::string& window, int px, int py) {
    const std::vector<std::string> before = visibleWindows();
    x("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py) +
      " click 1");
    return waitNewWindow(before);
}

std::string Program::openPopup(const std::string& window, const std::string& control) {
    const std::vector<std::string> before = visibleWindows();
    click(window, control);
    return waitNewWindow(before);
}

// The text is placed between single quotes for the shell, so it must not contain one.
void Program::type(const std::string& window, const std::string& text) {
    x("windowfocus " + window + " type --delay 30 '" + text + "'");
}

void Program::key(const std::string& window, const std::string& keys) {
    x("windowfocus " + window + " key " + keys);
}

// Without windowfocus the keys go to whatever has the focus at that moment.
void Program::key(const std::string& keys) {
    x("key " + keys);
}

// Crops the root window, so anything covering the area is captured too. The result is three bytes
// per pixel, row by row. It uses capture rather than x(), whose trimming would eat final bytes
// equal to a space or newline.
std::string Program::pixels(const std::string& window, const Rect& r) const {
    const Geometry g = geometry(window);
    const int top = g.y + g.height - 426; // the client area below the menu bar
    return capture("DISPLAY=" + m_display.name() + " import -window root -crop " +
                   std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                   std::to_string(g.x + r.x) + "+" + std::to_string(top + r.y) +
                   " -depth 8 rgb:- 2>/dev/null");
}

Rgb Program::pixel(const std::string& window, int px, int py) const {
    const std::string rgb = pixels(window, {px, py, 1, 1});
    if (rgb.size() < 3) {
        // No real channel can be -1, so this marks a failed capture.
        return {-1, -1, -1};
    }
    // The casts keep channels in 0 to 255; where char is signed, 200 would otherwise become -56.
    return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
            static_cast<unsigned char>(rgb[2])};
}

} // namespace e2e
