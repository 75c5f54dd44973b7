// A child process with its output in a file, for tests and benchmarks that
// need no test framework; it gets SIGKILL if we die first, so a crashed run
// leaves nothing behind.
#pragma once

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

struct ChildOptions {
    bool ownGroup = false;  // a process group of its own, to kill it with its helpers
    bool dropWinio = false; // none of our WINIO_ settings: only extraEnv's
    std::string input;      // a file for its standard input, if not empty
};

// extraEnv replaces what the environment has under the same names.
inline pid_t spawnChild(const std::vector<std::string>& argv, const std::string& output,
                        const std::vector<std::string>& extraEnv,
                        const ChildOptions& options = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const auto& x) {
            return entry.starts_with(std::string_view(x).substr(0, x.find('=') + 1));
        });
        if (!replaced && !(options.dropWinio && entry.starts_with("WINIO_"))) {
            envStrings.emplace_back(*e);
        }
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, env;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (std::string& e : envStrings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.ownGroup) {
            setpgid(0, 0);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (!options.input.empty()) {
            const int in = open(options.input.c_str(), O_RDONLY);
            if (in < 0) {
                _exit(127);
            }
            dup2(in, STDIN_FILENO);
        }
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    }
    close(fd);
    if (pid > 0 && options.ownGroup) {
        setpgid(pid, pid); // both sides, so a kill of the group never misses
    }
    return pid;
}

} // namespace testsupport
