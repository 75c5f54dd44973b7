#pragma once

namespace platform {

// Blocks the calling thread for at least ms milliseconds, without
// dispatching events; a signal never shortens the pause. The thread wakes
// as close to the end as the kernel can, without spinning.
void sleepMs(unsigned ms);

} // namespace platform
