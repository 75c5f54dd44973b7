// What a message on a command topic asks for, read from text that anyone
// who may publish to the broker wrote.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>

namespace vantrelod {

struct Command {
    uint8_t mask = 0;   // the channels it sets, bit n-1 = channel n
    uint8_t values = 0; // their new states
};

// Longer payloads are refused before they are looked at.
inline constexpr int kMaxPayload = 16;

// Text from outside as a log line may show it: quoted, anything but
// printable ASCII (and the quote and the backslash) as \xNN, cut with an
// ellipsis at limit bytes.
std::string shownText(const std::string& text, size_t limit = 32);

// text as a JSON string, quotes included; text is UTF-8 (as every name in
// a file is), which passes as it is.
std::string jsonString(const std::string& text);

// A command on base + "channel/N/set" (ON or OFF, any case, blanks around)
// or base + "byte/set" (0 to 255 in decimal); base is "prefix/box/". On
// anything else: nullopt and *why, one line that shows at most a short,
// printable part of the payload.
std::optional<Command> parseCommand(const std::string& topic, const QByteArray& payload,
                                    const std::string& base, std::string* why);

} // namespace vantrelod
