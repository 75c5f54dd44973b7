// End-to-end driving of the real program: an Xvfb display, the program as a
// child process on the virtual relay box, and xdotool for the user's hands.
#pragma once

#include "support/trace.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

uint64_t monotonicNs();

// Runs a command through the shell; returns its standard output.
std::string capture(const std::string& command);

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

// The program (or the relay box) started with its own box file and trace.
class Program {
public:
    Program(const Display& display, const std::string& executable,
            std::vector<std::string> env = {});
    ~Program();

    // Window id of the first window whose title is exactly title, or empty.
    std::string waitWindow(const std::string& title, std::chrono::milliseconds timeout);
    Geometry geometry(const std::string& window) const;
    // A click at a point of the client area below the menu bar.
    void click(const std::string& window, int x, int y);
    void clickMenuBar(const std::string& window, int x, int y);
    void type(const std::string& window, const std::string& text);
    void key(const std::string& window, const std::string& keys);
    // Exit status, or nullopt when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

    testsupport::Trace& trace() { return m_trace; }
    const std::string& traceFile() const { return m_traceFile; }

private:
    int menuBarHeight(const std::string& window) const;
    const Display& m_display;
    int m_pid = -1;
    std::optional<int> m_status;
    std::string m_dir;
    std::string m_traceFile;
    testsupport::Trace m_trace;
};

} // namespace e2e
