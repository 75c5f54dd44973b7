// Integer conversion of a text, as the port selector and the delay edit use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace port {

// Leading blanks are skipped; "0x", "0X", "x", "X" or "$" start a hexadecimal
// number, anything else is decimal with an optional sign. The whole text must
// be used and the value must fit 32 bits signed; std::nullopt otherwise.
std::optional<int32_t> TryStrToInt(std::string_view text);

// As TryStrToInt, but raises platform::EConvertError with the message
// "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);

} // namespace port
