#include "schedulefile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrelod {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string failed(const std::string& what, const std::string& path, int e) {
    return "cannot " + what + " " + path + ": " + std::strerror(e);
}

// mkdir -p: each missing folder 0750, so the schedule is the service's
// group's to read and nobody else's.
bool makeFolders(const std::string& folder, std::string* error) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') {
            continue;
        }
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
            *error = failed("make the folder", part, errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        *error = failed("make the folder", folder, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = failed("make the folder", folder, ENOTDIR);
        return false;
    }
    return true;
}

// A rename or an unlink is on the disk only once its folder is.
bool syncFolder(const std::string& folder, std::string* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        *error = failed("sync the folder", folder, errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A bound given without its text keeps its milliseconds.
std::string boundText(const std::string& text, Anchor anchor, int ms) {
    if (!text.empty()) {
        return text;
    }
    return boundName(anchor, ms);
}

// The pid in the name of a save's temporary file (savedSchedulePath's name
// and ".new-<pid>", as saveScheduleAtomically writes it); 0 for any other
// name, so that pid 0 or a group is never signalled.
pid_t leftoverPid(const std::string& name) {
    constexpr std::string_view kPrefix = "schedule-", kSuffix = ".toml.new-";
    const size_t at = name.rfind(kSuffix);
    if (!name.starts_with(kPrefix) || at == std::string::npos || at <= kPrefix.size()) {
        return 0;
    }
    const std::string digits = name.substr(at + kSuffix.size());
    if (digits.empty() || digits.size() > 10 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const long long pid = std::stoll(digits);
    return pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

} // namespace

std::vector<std::string> removeStaleSaves(const std::string& folder) {
    std::vector<std::string> removed;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return removed;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return removed;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const pid_t pid = leftoverPid(name);
        // Ours is saveScheduleAtomically's to replace. A live process or
        // one we may not signal (EPERM) may be saving right now.
        if (pid == 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    ::closedir(dir);
    return removed;
}

std::string stateDirectory() {
    if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
        const std::string list = dirs;
        return list.substr(0, list.find(':'));
    }
    constexpr const char* kSystem = "/var/lib/vantrelo";
    if (::geteuid() == 0) {
        return kSystem;
    }
    // The unit's StateDirectory= gives the folder to the service's user: so
    // that user's --check, without the unit's environment, reads the
    // schedule the service runs.
    if (struct stat st{};
        ::stat(kSystem, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        return kSystem;
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/vantrelo";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/state/vantrelo";
}

std::string savedSchedulePath(const std::string& stateDir, const std::string& box) {
    // A box id is letters, digits, '-' and '_': a file name as it stands.
    return stateDir + "/schedule-" + box + ".toml";
}

std::string scheduleToml(const std::array<Channel, kChannels>& channels) {
    std::string out = "# The weekly schedule, saved from vantrelod's web page. It runs instead of\n"
                      "# the schedule in vantrelod.toml; names and icons stay that file's.\n"
                      "# Remove this file (then: systemctl reload vantrelod) to run that\n"
                      "# file's schedule again.\n";
    for (int i = 0; i < kChannels; ++i) {
        const Channel& c = channels[i];
        if (!c.scheduled) {
            continue;
        }
        out += "\n[[channel]]\nnumber = " + std::to_string(i + 1) + "\nweekdays = [";
        bool first = true;
        for (int d = 0; d < 7; ++d) {
            if (c.weekdays[d]) {
                out += (first ? "\"" : ", \"") + std::string(kDayNames[d]) + "\"";
                first = false;
            }
        }
        out += "]\nperiods = [";
        for (size_t p = 0; p < c.periods.size(); ++p) {
            const Period& period = c.periods[p];
            out += (p == 0 ? "[" : ", [") +
                   quoted(boundText(period.startText, period.startAnchor, period.startMs)) + ", " +
                   quoted(boundText(period.endText, period.endAnchor, period.endMs)) + "]";
        }
        out += "]\n";
        if (!c.exceptDays.empty()) {
            out += "except_dates = [";
            for (size_t d = 0; d < c.exceptDays.size(); ++d) {
                out += (d == 0 ? "\"" : ", \"") + dayText(c.exceptDays[d]) + "\"";
            }
            out += "]\n";
        }
        if (!c.exceptCalendar.empty()) {
            out += "except_calendar = " + quoted(c.exceptCalendar) + "\n";
        }
        if (c.randomMinutes > 0) {
            out += "random_minutes = " + std::to_string(c.randomMinutes) + "\n";
        }
    }
    return out;
}

bool saveScheduleAtomically(const std::string& path, const std::string& text, std::string* error,
                            const std::function<void()>& beforeRename) {
    const std::string folder = folderOf(path);
    if (!makeFolders(folder, error)) {
        return false;
    }
    removeStaleSaves(folder);
    // Ours alone: one save at a time in this process, and another process
    // has another pid. A file of this name is left by a process that had
    // the same pid and was killed mid-save.
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    }
    if (fd < 0) {
        *error = failed("create", temp, errno);
        return false;
    }
    auto giveUp = [&](const std::string& what) {
        const int e = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        *error = failed(what, temp, e);
        return false;
    };
    if (!writeAll(fd, text)) {
        return giveUp("write");
    }
    if (::fsync(fd) != 0) {
        return giveUp("sync");
    }
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0) {
        return giveUp("write");
    }
    if (beforeRename) {
        beforeRename();
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        *error = "cannot put " + temp + " in place of " + path + ": " + std::strerror(e);
        return false;
    }
    // The new file is in place; unsynced, a power cut could still bring
    // the old one back, so the caller hears of it.
    return syncFolder(folder, error);
}

bool removeSavedSchedule(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = failed("remove", path, errno);
        return false;
    }
    return syncFolder(folderOf(path), error);
}

} // namespace vantrelod
