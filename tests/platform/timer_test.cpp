#include "platform/events.h"
#include "platform/timer.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(Timer, StartsRunningWhenCreatedEnabled) {
    Timer running(nullptr, 1000, true);
    EXPECT_EQ(running.startCount(), 1u);
    EXPECT_GE(running.remainingTime(), 0);

    Timer idle(nullptr, 1000, false);
    EXPECT_EQ(idle.startCount(), 0u);
    EXPECT_EQ(idle.remainingTime(), -1);
}

TEST(Timer, RestartsOnlyWhereAFormTimerWould) {
    Timer t(nullptr, 1000, true);
    ASSERT_EQ(t.startCount(), 1u);

    t.setEnabled(true);
    EXPECT_EQ(t.startCount(), 1u) << "enabling a running timer";
    t.setInterval(1000);
    EXPECT_EQ(t.startCount(), 1u) << "the same interval";

    t.setInterval(500);
    EXPECT_EQ(t.startCount(), 2u) << "a new interval while enabled";
    EXPECT_EQ(t.interval(), 500);
    EXPECT_LE(t.remainingTime(), 500);

    t.setEnabled(false);
    EXPECT_FALSE(t.enabled());
    EXPECT_EQ(t.remainingTime(), -1);
    t.setInterval(300);
    EXPECT_EQ(t.startCount(), 2u) << "a new interval while disabled";
    EXPECT_EQ(t.remainingTime(), -1);
    EXPECT_EQ(t.interval(), 300);

    t.setEnabled(true);
    EXPECT_EQ(t.startCount(), 3u) << "disable then enable";
    EXPECT_GE(t.remainingTime(), 0);
    EXPECT_LE(t.remainingTime(), 300);
}

TEST(Timer, IntervalZeroDoesNotRun) {
    Timer t(nullptr, 0, true);
    EXPECT_TRUE(t.enabled());
    EXPECT_EQ(t.remainingTime(), -1);

    t.setInterval(100);
    EXPECT_GE(t.remainingTime(), 0);
    t.setInterval(0);
    EXPECT_TRUE(t.enabled());
    EXPECT_EQ(t.remainingTime(), -1);
}

class Counter : public QObject {
public:
    void tick(QObject* sender) {
        ++ticks;
        last = sender;
    }
    int ticks = 0;
    QObject* last = nullptr;
};

// Event delivery, not timing: the tick arrives through the event loop and
// reaches the handler wired to it.
TEST(Timer, TicksReachTheHandler) {
    Timer t(nullptr, 20, true);
    Counter counter;
    onTimer(&t, &counter, &Counter::tick);
    QSignalSpy spy(&t, &Timer::timer);
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_GE(counter.ticks, 1);
    EXPECT_EQ(counter.last, &t);
}

} // namespace
