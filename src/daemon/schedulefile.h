// The schedule saved from the web page: where it lives, its text, and
// writing it so that a crash or power cut leaves either the old file or the
// new one, never a part of one. Reading it back is applySavedSchedule
// (config.h), with the main file's rules.
#pragma once

#include "config.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vantrelod {

// The service's own folder for what it keeps: $STATE_DIRECTORY (systemd's
// StateDirectory=; the first of a colon-separated list), else
// /var/lib/vantrelo for root and for the user who owns that folder, else
// $XDG_STATE_HOME/vantrelo, else ~/.local/state/vantrelo.
std::string stateDirectory();

// stateDir + "/schedule-<box>.toml": one file a box, as the services of two
// boxes on one machine share the folder.
std::string savedSchedulePath(const std::string& stateDir, const std::string& box);

// The scheduled channels as [[channel]] tables (number, weekdays, periods,
// the periods' texts as they were given), under a comment that says where
// the file came from and how to be rid of it. Unscheduled channels are left
// out: reading it back leaves them unscheduled.
std::string scheduleToml(const std::array<Channel, kChannels>& channels);

// Writes text to path through a temporary file in the same folder (made,
// 0750, when missing): written, synced, renamed over path, the folder
// synced; first the leftovers of killed saves go (removeStaleSaves), so
// that they cannot fill the folder. beforeRename runs just before the
// rename (tests end the process there). On a failure: false, *error says
// what, and path is as it was.
bool saveScheduleAtomically(const std::string& path, const std::string& text, std::string* error,
                            const std::function<void()>& beforeRename = {});

// Removes what saves killed between write and rename left in folder: the
// regular files schedule-<box>.toml.new-<pid> whose process is gone. Links,
// other files and those of live processes or of this one stay. Quiet, as
// no caller has a log: the names removed; one that cannot be removed stays.
std::vector<std::string> removeStaleSaves(const std::string& folder);

// Removes the saved schedule (none there is fine), the folder synced.
bool removeSavedSchedule(const std::string& path, std::string* error);

} // namespace vantrelod
