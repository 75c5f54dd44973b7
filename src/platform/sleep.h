#pragma once

namespace platform {

// Blocks the calling thread for at least ms milliseconds, without
// dispatching events; a signal never shortens the pause.
void sleepMs(unsigned ms);

} // namespace platform
