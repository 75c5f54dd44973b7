// The service's configuration file: the port, the box's name, the broker and
// the weekly schedule of each channel.
#pragma once

#include "port/target.h"

#include <array>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vantrelod {

inline constexpr const char* kDefaultConfig = "/etc/vantrelo/vantrelod.toml";
inline constexpr int kChannels = 8;
inline constexpr int kMsPerDay = 86'400'000;

struct Period {
    int startMs = 0; // milliseconds after midnight, both bounds included
    int endMs = 0;   // before startMs: the period runs over midnight
    std::string startText, endText;
};

struct Channel {
    std::string name;
    std::string deviceClass; // for the hub: "outlet", "switch" or none
    std::string icon;        // for the hub: "mdi:lamp", or none
    // Under the schedule: has a periods key (an empty list keeps it off).
    bool scheduled = false;
    std::array<bool, 7> weekdays{}; // Monday first
    std::vector<Period> periods;
};

struct Mqtt {
    bool enabled = false; // an [mqtt] table is there
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string password; // never logged, never published
    std::string caFile, certFile, keyFile;
    std::string topicPrefix = "vantrelo";
    std::string discoveryPrefix = "homeassistant";
    int keepaliveSeconds = 30;
};

struct Config {
    std::string path;
    port::PortTarget port;
    std::string box;       // in every topic: letters, digits, '-' and '_'
    bool boxGiven = false; // else made from the host name and the port
    std::string name;      // shown by the hub
    bool nameGiven = false;
    std::array<Channel, kChannels> channels;
    Mqtt mqtt;

    // Whether the broker side differs (reconnect) from other's.
    bool sameBroker(const Config& other) const;
};

// The group the service runs in; it may read a file with the password.
inline constexpr const char* kServiceGroup = "vantrelo";

// Whether a file with the password in it is safe with these owner and mode
// bits: others may not read it, and a group only when it is ours or the
// service's.
bool passwordFileSafe(const struct stat& st, gid_t ourGroup, std::optional<gid_t> serviceGroup);

// Reads and checks the file. On a fault: false and one line,
// "FILE:LINE: what is wrong" (no line when the fault is the whole file's).
bool loadConfig(const std::string& path, Config* config, std::string* error);

// The default box id: the host name and the port, usable in a topic.
std::string defaultBoxId(const std::string& host, const std::string& port);
// The box id this machine gives a port when the file names no box.
std::string defaultBoxId(const std::string& port);

// Puts a port from the command line in place of the file's (the box id
// follows it when the file names none); false on a text that is no port.
bool overridePort(Config* config, const std::string& text);

// The schedule as it will run, for --check: one line per channel.
std::string describe(const Config& config);

} // namespace vantrelod
