// The command line of vantrelo-relay, read apart from the port so that the
// fuzz target can drive it.
#pragma once

#include "port/target.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Command { Status, On, Off, Set, AllOn, AllOff, Ports };

struct Request {
    Command command = Command::Status;
    port::PortTarget port;
    bool json = false;
    bool verbose = false; // say who holds the box, also on success
    uint8_t mask = 0;     // channels of on/off
    uint8_t value = 0;    // byte of set
};

// A command line that cannot be run: one line for standard error.
struct BadInput {
    std::string message;
};

// Decimal or 0x hexadecimal, digits only: no sign, no blanks, nothing after.
// Large values saturate, so that they still count as out of range.
std::optional<unsigned> parseUnsigned(std::string_view text);

// Reads the command line; --help and --version come back as their own results.
struct Parsed {
    Request request;
    bool help = false;
    bool version = false;
};

// Throws BadInput.
Parsed parseArguments(const std::vector<std::string_view>& args);

} // namespace cli
