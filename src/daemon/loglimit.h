// Log lines that outside input causes, limited per kind: a few in a minute,
// then one summary a minute, so a flood of publishes cannot fill the journal
// (nor push the schedule's own lines out of its rate limit).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrelod {

class LogLimit {
public:
    enum Kind {
        BadCommand,
        StoredCommand,
        CommandSwitch,
        MergedCommands,
        RefusedProgram,
        ProgramSwitch, // lines of commands from programs on this machine
        WebRefused,    // refused web requests and failed logins
        kKinds
    };

    // Lines of a kind shown in one minute before the rest are only counted.
    static constexpr int kBurst = 5;
    // The window's and the tool's: clicks of a user who may drive the port,
    // told more generously (a running light is still summed up).
    static constexpr int kProgramBurst = 30;

    // Whether a line of this kind may be shown at second (on a clock that
    // only goes forward).
    bool pass(Kind kind, int64_t second);

    // The summaries due at second, one per kind whose minute is over and
    // that held lines back: "412 more bad commands in the last 58 s, not
    // logged".
    std::vector<std::string> due(int64_t second);

private:
    struct State {
        bool started = false;
        int64_t windowStart = 0;
        int shown = 0;
        int held = 0;
        int64_t firstHeld = 0;
    };
    std::array<State, kKinds> m_states;
};

} // namespace vantrelod
