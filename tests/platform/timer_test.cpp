#include "platform/clock.h"
#include "platform/events.h"
#include "platform/timer.h"

#include <QElapsedTimer>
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

// The next tick is due just after the clock's next second begins, measured
// from the clock at every (re)start and after every tick.
TEST(Timer, SecondAlignedFiresJustAfterEachSecondOfTheClock) {
    ManualClock clock;
    DateTime t;
    t.millisecond = 700;
    clock.set(t);
    setClock(&clock);
    Timer timer(nullptr, 1000, true);
    QElapsedTimer sinceArmed;
    sinceArmed.start();
    timer.setSecondAligned(true);
    // Due 300 ms to the second plus the 3 ms margin, in milliseconds as
    // written, not through the constant they check. The time this thread
    // was kept from running since it armed the timer counts on its side.
    const int remaining = timer.remainingTime();
    EXPECT_LE(remaining, 303);
    EXPECT_GE(remaining + sinceArmed.elapsed(), 302) << "no margin after the second";

    t.millisecond = 998;
    clock.set(t);
    // What is armed when the tick runs: the next shot, due 2 + 3 ms later.
    int atTick = -2;
    QObject context;
    QObject::connect(&timer, &Timer::timer, &context, [&] { atTick = timer.remainingTime(); });
    QSignalSpy spy(&timer, &Timer::timer);
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_GE(atTick, 4) << "not re-armed from the clock after the tick";
    EXPECT_LE(atTick, 5);

    const unsigned starts = timer.startCount();
    timer.setEnabled(true);
    EXPECT_EQ(timer.startCount(), starts) << "enabling a running timer";
    timer.setEnabled(false);
    EXPECT_EQ(timer.remainingTime(), -1);
    t.millisecond = 0;
    clock.set(t);
    timer.setEnabled(true);
    EXPECT_GT(timer.remainingTime(), 900);
    setClock(nullptr);
}

TEST(Timer, ReportsEachChangeOfEnabled) {
    Timer t(nullptr, 1000, false);
    QSignalSpy spy(&t, &Timer::enabledChanged);
    t.setEnabled(false);
    t.setEnabled(true);
    t.setEnabled(true);
    t.setEnabled(false);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());
}

} // namespace
