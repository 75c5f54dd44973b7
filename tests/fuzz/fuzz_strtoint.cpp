// The integer conversion of the port selector and the delay edit, against a
// reference written from its documented rules.
#include "check.h"
#include "platform/convert.h"
#include "port/strtoint.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// Leading blanks (spaces only); then "0x", "0X", "x", "X" or "$" and at least
// one hexadecimal digit, or an optional sign and at least one decimal digit;
// nothing after; the value within 32 bits signed. Hexadecimal takes no sign.
std::optional<int32_t> reference(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    unsigned base = 10;
    bool negative = false;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == 'x' || text[0] == 'X' || text[0] == '$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Past 2^31 nothing fits, whatever follows: stop counting there.
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value > kLimit ? value : value * base + digit;
    }
    if (negative) {
        return value <= kLimit ? std::optional<int32_t>(static_cast<int32_t>(-int64_t(value)))
                               : std::nullopt;
    }
    return value < kLimit ? std::optional<int32_t>(static_cast<int32_t>(value)) : std::nullopt;
}

std::string show(std::optional<int32_t> v) {
    return v ? std::to_string(*v) : std::string("none");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<int32_t> expected = reference(text);
    const std::optional<int32_t> got = port::TryStrToInt(text);
    FUZZ_CHECK(got == expected,
               fuzz::quoted(text) + " gave " + show(got) + ", expected " + show(expected));
    try {
        const int32_t value = port::StrToInt(text);
        FUZZ_CHECK(expected && value == *expected, fuzz::quoted(text) + " converted to " +
                                                       std::to_string(value) + ", expected " +
                                                       show(expected));
    } catch (const platform::EConvertError& e) {
        FUZZ_CHECK(!expected, fuzz::quoted(text) + " refused, expected " + show(expected));
        // what() ends at a NUL of the text.
        const std::string message = "'" + text + "' is not a valid integer value";
        FUZZ_CHECK(std::string(e.what()) == message.substr(0, message.find('\0')),
                   "message " + fuzz::quoted(e.what()));
    }
    return 0;
}
