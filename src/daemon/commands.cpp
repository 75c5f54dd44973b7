#include "commands.h"

#include <cstdio>
#include <cstring>

namespace vantrelod {

namespace {

std::optional<bool> onOff(const QByteArray& payload) {
    const QByteArray word = payload.trimmed().toUpper();
    if (word == "ON") {
        return true;
    }
    if (word == "OFF") {
        return false;
    }
    return std::nullopt;
}

std::optional<uint8_t> byteValue(const QByteArray& payload) {
    const QByteArray digits = payload.trimmed();
    if (digits.isEmpty() || digits.size() > 3) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

} // namespace

std::string shownText(const std::string& text, size_t limit) {
    std::string out;
    for (const char c : text) {
        char piece[8] = {c, '\0'};
        if (c < 0x20 || c >= 0x7F || c == '\'' || c == '\\') {
            std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned char>(c));
        }
        if (out.size() + std::strlen(piece) > limit) {
            return "'" + out + "…'";
        }
        out += piece;
    }
    return "'" + out + "'";
}

std::string jsonString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::optional<Command> parseCommand(const std::string& topic, const QByteArray& payload,
                                    const std::string& base, std::string* why) {
    if (payload.size() > kMaxPayload) {
        *why = std::to_string(payload.size()) + " bytes is too long";
        return std::nullopt;
    }
    const std::string text = payload.toStdString();
    if (topic == base + "byte/set") {
        const std::optional<uint8_t> value = byteValue(payload);
        if (!value) {
            *why = shownText(text) + " is no byte (0 to 255)";
            return std::nullopt;
        }
        return Command{0xFF, *value};
    }
    const std::string channel = base + "channel/";
    const std::string set = "/set";
    if (topic.size() > channel.size() + set.size() && topic.starts_with(channel) &&
        topic.ends_with(set)) {
        const std::string number =
            topic.substr(channel.size(), topic.size() - channel.size() - set.size());
        if (number.size() != 1 || number[0] < '1' || number[0] > '8') {
            *why = "no channel " + shownText(number) + " (1 to 8)";
            return std::nullopt;
        }
        const std::optional<bool> on = onOff(payload);
        if (!on) {
            *why = shownText(text) + " is not ON or OFF";
            return std::nullopt;
        }
        const auto mask = static_cast<uint8_t>(1u << (number[0] - '1'));
        return Command{mask, *on ? mask : uint8_t{0}};
    }
    *why = "no command topic";
    return std::nullopt;
}

} // namespace vantrelod
