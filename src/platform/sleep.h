#pragma once

namespace platform {

// Blocks the calling thread for at least ms milliseconds, without
// dispatching events; a signal never shortens the pause. The thread wakes
// as close to the end as the kernel can, without spinning.
void sleepMs(unsigned ms);

// What a pause does, replaceable so that tests can run hours of latches in
// seconds.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleepMs(unsigned ms) = 0;
};

// Installs a sleeper (not owned) for every thread; null goes back to the
// real pause.
void setSleeper(Sleeper* sleeper);

} // namespace platform
