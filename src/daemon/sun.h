// Sunrise and sunset at the box's place, for the periods that follow the
// sun.
#pragma once

#include "engine.h"

#include <functional>

namespace vantrelod {

// The zone's offset east of UTC, in seconds, at a UTC second.
using UtcOffsetAt = std::function<int(int64_t utcSecond)>;

// The standard sunrise and sunset (the sun's upper limb 0.833° below the
// horizon) on each local date at a place, in local time under offsetAt.
SunAt sunAt(const Location& place, UtcOffsetAt offsetAt);

// The resolver of a configuration: its place, if any, and its box id.
Resolver resolverFor(const Config& config, UtcOffsetAt offsetAt);

} // namespace vantrelod
