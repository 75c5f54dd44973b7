#include "loglimit.h"

namespace vantrelod {

namespace {

constexpr const char* kNames[LogLimit::kKinds] = {"bad commands",
                                                  "stored (retained) commands",
                                                  "switch lines of commands",
                                                  "lines of merged commands",
                                                  "refused programs",
                                                  "switch lines of programs' commands",
                                                  "refused web requests and failed logins"};

int burst(LogLimit::Kind kind) {
    return kind == LogLimit::ProgramSwitch ? LogLimit::kProgramBurst : LogLimit::kBurst;
}

} // namespace

bool LogLimit::pass(Kind kind, int64_t second) {
    State& s = m_states[kind];
    // A new minute, once the last one's summary is out.
    if ((!s.started || second - s.windowStart >= 60) && s.held == 0) {
        s.started = true;
        s.windowStart = second;
        s.shown = 0;
    }
    if (s.shown < burst(kind)) {
        ++s.shown;
        return true;
    }
    if (s.held++ == 0) {
        s.firstHeld = second;
    }
    return false;
}

std::vector<std::string> LogLimit::due(int64_t second) {
    std::vector<std::string> lines;
    for (int k = 0; k < kKinds; ++k) {
        State& s = m_states[k];
        if (s.held > 0 && second - s.windowStart >= 60) {
            lines.push_back(std::to_string(s.held) + " more " + kNames[k] + " in the last " +
                            std::to_string(second - s.firstHeld + 1) + " s, not logged");
            s.held = 0;
            // A flood that goes on gets only its summary, once a minute.
            s.windowStart = second;
            s.shown = burst(static_cast<Kind>(k));
        }
    }
    return lines;
}

} // namespace vantrelod
