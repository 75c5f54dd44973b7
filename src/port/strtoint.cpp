/*
 * Converts a whole text to a 32-bit signed integer, in hexadecimal or decimal depending on its
 * prefix. One function does the parsing and reports failure as an empty optional; the other wraps
 * it and throws instead. Digits are gathered in 64 bits and checked against the limit after each
 * one, so even a very long text cannot overflow.
 */
#include "strtoint.h"

#include "platform/convert.h"

#include <string>

namespace port {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    const std::string_view rest = text.substr(i);
    int64_t value = 0;
    constexpr int64_t kMax = INT32_MAX;
    if (rest.starts_with("0x") || rest.starts_with("0X") || rest.starts_with('x') ||
        rest.starts_with('X') || rest.starts_with('$')) {
        // "0x" is two characters long, the other prefixes one. "$378" leaves "378", which builds
        // up as 3, 55, 888.
        const std::string_view digits = rest.substr(rest[0] == '0' ? 2 : 1);
        if (digits.empty()) {
            return std::nullopt;
        }
        for (char c : digits) {
            const int d = hexDigit(c);
            // This also refuses a sign after the prefix; one before it, as in "-0x10", goes to the
            // decimal branch and fails at the "x".
            if (d < 0) {
                return std::nullopt;
            }
            value = value * 16 + d;
            if (value > kMax) {
                return std::nullopt;
            }
        }
        return static_cast<int32_t>(value);
    }
    bool negative = false;
    std::string_view digits = rest;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // One more than the maximum is let through for now, because -2147483648 is valid. Without
        // the minus sign the same digits are refused after the loop.
        if (value > kMax + 1) {
            return std::nullopt;
        }
    }
    if (negative) {
        value = -value;
    } else if (value > kMax) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

int32_t StrToInt(std::string_view text) {
    if (auto value = TryStrToInt(text)) {
        return *value;
    }
    throw platform::EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

} // namespace port
