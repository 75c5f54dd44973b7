// Conversion errors raised by the number and time parsers.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Raised on a text that is not a valid number or time; the message is UTF-8
// and is what the exception box shows.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace platform
