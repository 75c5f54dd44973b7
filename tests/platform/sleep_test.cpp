#include "platform/sleep.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>

namespace {

using namespace platform;

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Lower bounds only: a pause may be longer on a busy machine, never shorter.
TEST(SleepMs, NeverReturnsEarly) {
    for (unsigned ms : {0u, 1u, 2u, 2u, 2u, 3u}) {
        const long long start = monotonicNs();
        sleepMs(ms);
        EXPECT_GE(monotonicNs() - start, ms * 1000000LL) << ms << " ms";
    }
}

std::atomic<int> g_signals{0};
extern "C" void countSignal(int) {
    g_signals.fetch_add(1);
}

TEST(SleepMs, SignalsDoNotShortenThePause) {
    // No SA_RESTART: every signal interrupts the sleep with EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::yield();
        }
    });
    // The sender may first run at any time: the pauses start once its
    // signals arrive, and it goes on until they are over.
    while (g_signals.load() == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 3; ++i) {
        const long long start = monotonicNs();
        sleepMs(5);
        EXPECT_GE(monotonicNs() - start, 5 * 1000000LL);
    }
    done = true;
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(g_signals.load(), 0);
}

std::atomic<int> g_slackSeen{-1};
extern "C" void recordSlack(int) {
    g_slackSeen.store(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

// Observed from inside the pause: a signal's handler runs on the sleeping
// thread and reads its timer slack there.
TEST(SleepMs, PausesWithTheSmallestTimerSlackAndRestoresTheThreads) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = recordSlack;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    std::atomic<pthread_t> sleeper{};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    int slackAfter = 0;
    std::thread thread([&] {
        prctl(PR_SET_TIMERSLACK, 200000UL, 0, 0, 0); // this thread's own choice
        sleeper = pthread_self();
        sleeping = true;
        sleepMs(200);
        slackAfter = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        done = true;
    });
    while (!sleeping.load()) {
        std::this_thread::yield();
    }
    // Until a handler has run inside the pause (the first signals may come
    // before it starts) or the pause is over.
    while (!done.load() && g_slackSeen.load() != 1) {
        pthread_kill(sleeper.load(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(g_slackSeen.load(), 1) << "slack in ns during the pause";
    EXPECT_EQ(slackAfter, 200000);
}

} // namespace
