// End-to-end driving of the real program: an Xvfb display, the program as a
// child process on the virtual relay box, and xdotool for the user's hands.
// Every wait is for a condition, with a deadline.
#pragma once

#include "form.h"
#include "support/trace.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

uint64_t monotonicNs();

// Runs a command through the shell; returns its standard output.
std::string capture(const std::string& command);

// Polls until done() holds or the timeout passes; returns done()'s last answer.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// An X server of our own for the lifetime of the object.
class Display {
public:
    Display();
    ~Display();
    const std::string& name() const { return m_name; }
    bool ok() const { return !m_name.empty(); }
    // A PNG of the whole screen (for the user guide).
    void screenshot(const std::string& path) const;

private:
    int m_pid = -1;
    std::string m_name;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

using Rgb = std::array<int, 3>;

// The program (or the relay box) started with its own box file and trace,
// in the C.UTF-8 locale unless env says otherwise.
class Program {
public:
    Program(const Display& display, const std::string& executable,
            std::vector<std::string> env = {});
    ~Program();

    // Window id of the first visible window whose title is exactly title, or empty.
    std::string waitWindow(const std::string& title, std::chrono::milliseconds timeout);
    // The main window once it is mapped at its full size, or empty.
    std::string waitMainWindow(const std::string& title, std::chrono::milliseconds timeout);
    // The title a window manager shows (_NET_WM_NAME), not only WM_NAME.
    std::string shownTitle(const std::string& window) const;
    Geometry geometry(const std::string& window) const;

    // A click at a point of the client area below the menu bar.
    void click(const std::string& window, int x, int y);
    // A click at the centre of a control of the main window's form.
    void click(const std::string& window, const std::string& control);
    // Opens a menu (or a drop-down list) with a click at a point of the menu
    // bar (or of the client area) and waits for its popup; returns its id.
    std::string openMenuBar(const std::string& window, int x, int y);
    std::string openPopup(const std::string& window, const std::string& control);
    void type(const std::string& window, const std::string& text);
    // Keys to the window, or to whatever holds the keyboard (an open popup).
    void key(const std::string& window, const std::string& keys);
    void key(const std::string& keys);

    // The colour of a pixel and the pixels of a rectangle of the client area.
    Rgb pixel(const std::string& window, int x, int y) const;
    std::string pixels(const std::string& window, const Rect& r) const;

    // Exit status, or nullopt when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

    testsupport::Trace& trace() { return m_trace; }
    const std::string& traceFile() const { return m_traceFile; }

private:
    std::string x(const std::string& args) const;
    std::vector<std::string> visibleWindows() const;
    std::string waitNewWindow(const std::vector<std::string>& before);
    int menuBarHeight(const std::string& window) const;
    const Display& m_display;
    int m_pid = -1;
    std::optional<int> m_status;
    std::string m_dir;
    std::string m_traceFile;
    testsupport::Trace m_trace;
};

} // namespace e2e
