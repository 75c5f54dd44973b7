// Interval timer with Enabled/Interval semantics of a form timer:
// enabling a running timer or setting its current interval does not restart
// its period; disabling then enabling does, and so does a new interval on a
// running timer.
#pragma once

#include <QObject>
#include <QTimer>

namespace platform {

class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(QObject* parent = nullptr, int intervalMs = 1000, bool enabled = true);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    int interval() const { return m_interval; }
    void setInterval(int intervalMs);

    // A second timer fires just after each second of the clock begins
    // instead of once per interval from whenever it was started: a free
    // 1000 ms period slips past second boundaries and never sees some of them.
    bool secondAligned() const { return m_secondAligned; }
    void setSecondAligned(bool aligned);

    // How often the period was (re)started; tests use it instead of time.
    unsigned startCount() const { return m_startCount; }
    // Milliseconds left to the next tick, -1 when stopped.
    int remainingTime() const { return m_timer.remainingTime(); }

    // How long after a second begins an aligned timer fires.
    static constexpr int kSecondMarginMs = 3;

signals:
    void timer(); // one tick
    // Emitted when Enabled changes, after the change.
    void enabledChanged(bool enabled);

private:
    void restart();
    void onTimeout();
    QTimer m_timer;
    int m_interval;
    bool m_enabled;
    bool m_secondAligned = false;
    unsigned m_startCount = 0;
};

} // namespace platform
