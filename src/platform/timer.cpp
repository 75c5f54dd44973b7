#include "timer.h"

#include "clock.h"

namespace platform {

Timer::Timer(QObject* parent, int intervalMs, bool enabled)
    : QObject(parent), m_interval(intervalMs), m_enabled(enabled) {
    // Coarse timers stretch an interval by up to 5 % and lock to a phase of
    // the system's choice; the one-second clocks must not drift.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Timer::onTimeout);
    if (m_enabled) {
        // QTimer counts from now and delivers its first tick once the event
        // loop runs.
        restart();
    }
}

void Timer::setEnabled(bool enabled) {
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    if (enabled) {
        restart();
    } else {
        m_timer.stop();
    }
    emit enabledChanged(enabled);
}

void Timer::setInterval(int intervalMs) {
    if (intervalMs == m_interval) {
        return;
    }
    m_interval = intervalMs;
    if (m_enabled) {
        restart();
    }
}

void Timer::setSecondAligned(bool aligned) {
    if (aligned == m_secondAligned) {
        return;
    }
    m_secondAligned = aligned;
    if (m_enabled) {
        restart();
    }
}

namespace {
// From the clock the handlers read, so a tick lands in the second it is for.
int msToNextSecond() {
    return 1000 - now().millisecond + Timer::kSecondMarginMs;
}
} // namespace

void Timer::restart() {
    // A form timer with interval 0 stays enabled but never ticks; QTimer
    // would fire on every pass of the event loop.
    if (m_interval <= 0) {
        m_timer.stop();
        return;
    }
    if (m_secondAligned) {
        m_timer.setSingleShot(true);
        m_timer.start(msToNextSecond());
    } else {
        m_timer.setSingleShot(false);
        m_timer.start(m_interval);
    }
    ++m_startCount;
}

void Timer::onTimeout() {
    if (m_secondAligned) {
        // Armed before the tick runs: ticks go on while a handler's modal
        // box runs its own loop, and a handler may still stop the timer.
        m_timer.start(msToNextSecond());
    }
    emit timer();
}

} // namespace platform
