// tests/platform/dossleep_test.cpp — the sleep that the index writer pauses with.
#include "platform/sleep.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/time.h>

namespace {

// Sleeps 300 ms while a timer raises SIGALRM every 20 ms, and requires the full time to have
// passed. The handler only counts, in an atomic that the test reads afterwards.
std::atomic<int> interruptions{0};

void countInterruption(int) {
    interruptions.fetch_add(1);
}

// Taken from the monotonic clock, so setting the system time cannot distort the measurement.
long monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

TEST(DosSleep, SignalsDoNotShortenTheSleep) {
    struct sigaction action {};
    action.sa_handler = countInterruption; // no SA_RESTART: each signal ends a bare nanosleep
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval every20ms{};
    every20ms.it_interval.tv_usec = 20000;
    every20ms.it_value.tv_usec = 20000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

    long start = monotonicMs();
    DosSleep(300);
    long slept = monotonicMs() - start;

    // A zero value disarms the timer. This comes before the old handler returns, as an unhandled
    // SIGALRM would end the process.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    // Without an interruption the duration would prove nothing.
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_GE(slept, 300);
}

} // namespace
