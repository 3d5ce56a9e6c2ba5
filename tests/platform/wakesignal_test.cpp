// tests/platform/wakesignal_test.cpp — how SIGTERM meets a wait under each stop rule: a wait it
// does not shorten, one it ends at once, one it lets run for the grace; each in a child process
// of its own, as a stop once asked for lasts for the process.
#include "platform/wakesignal.h"
#include "suitelimits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// SIGTERM to the process after `ms`, from another thread: the signal may land on either.
std::thread terminateAfter(int ms) {
    return std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(::getpid(), SIGTERM);
    });
}

// A check of the child: a failed one ends it with the line's number as its status.
#define CHILD_EXPECT(condition)                                                                    \
    if (!(condition)) {                                                                            \
        std::_Exit(__LINE__ % 250 + 1);                                                            \
    }

TEST(WakeWaitDeathTest, WithoutARuleSigtermShortensNothing) {
    EXPECT_EXIT(
        {
            wakeInstall();
            std::thread signal = terminateAfter(50);
            auto start = Clock::now();
            CHILD_EXPECT(wakeWait(-1, 0, 400) == WaitEnd::timeUp);
            CHILD_EXPECT(secondsSince(start) >= 0.39);
            signal.join();
            CHILD_EXPECT(wakeStopRequested());
            wakeStopGraceBegins(); // none stays none
            CHILD_EXPECT(wakeWait(-1, 0, 100) == WaitEnd::timeUp);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WakeWaitDeathTest, AtOnceEndsTheWaitAsSigtermComesAndTakesOnlyWhatArrived) {
    EXPECT_EXIT(
        {
            wakeInstall();
            wakeStopRule(StopRule::atOnce);
            int fds[2];
            CHILD_EXPECT(::pipe(fds) == 0);
            std::thread signal = terminateAfter(100);
            auto start = Clock::now();
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::stopped);
            CHILD_EXPECT(secondsSince(start) < kStopGraceMs / 1000.0);
            signal.join();
            // What has arrived is still taken; nothing more is waited for, not even a sleep.
            CHILD_EXPECT(::write(fds[1], "x", 1) == 1);
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::ready);
            char byte = 0;
            CHILD_EXPECT(::read(fds[0], &byte, 1) == 1);
            start = Clock::now();
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::stopped);
            CHILD_EXPECT(wakeWait(-1, 0, 30000) == WaitEnd::stopped);
            CHILD_EXPECT(secondsSince(start) < 1.0);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WakeWaitDeathTest, GraceLetsTheServerFinishThenEndsEveryWait) {
    EXPECT_EXIT(
        {
            wakeInstall();
            wakeStopRule(StopRule::atOnce);
            wakeStopGraceBegins();
            int fds[2];
            CHILD_EXPECT(::pipe(fds) == 0);
            auto stopped = Clock::now();
            std::raise(SIGTERM);
            // The server answers a second later: within the grace, so it is taken.
            std::thread answer([&] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                CHILD_EXPECT(::write(fds[1], "x", 1) == 1);
            });
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::ready);
            answer.join();
            char byte = 0;
            CHILD_EXPECT(::read(fds[0], &byte, 1) == 1);
            // A caller's own shorter time-out is still a time-out.
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 100) == WaitEnd::timeUp);
            // Then nothing more comes: the wait ends with the grace, counted from the signal.
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::stopped);
            double waited = secondsSince(stopped);
            CHILD_EXPECT(waited >= kStopGraceMs / 1000.0 - 0.05 && waited < 10.0);
            // Past the grace nothing is taken, whatever is arriving.
            CHILD_EXPECT(::write(fds[1], "x", 1) == 1);
            CHILD_EXPECT(wakeWait(fds[0], POLLIN, 30000) == WaitEnd::stopped);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// What a library's own loop (libcurl, libsecret) learns between its steps: the answer a wait
// would give now, and for a step that holds something already received, the grace's answer.
TEST(WakeWaitDeathTest, StopDueSaysWhatAWaitWouldUnderEachRule) {
    EXPECT_EXIT(
        {
            wakeInstall();
            wakeStopRule(StopRule::atOnce);
            CHILD_EXPECT(!wakeStopDue(false) && !wakeStopDue(true)); // no SIGTERM yet
            std::raise(SIGTERM);
            auto stopped = Clock::now(); // the grace counts from a moment before
            CHILD_EXPECT(wakeStopDue(false));
            CHILD_EXPECT(!wakeStopDue(true)); // at stake: the grace
            wakeStopGraceBegins();
            CHILD_EXPECT(!wakeStopDue(false) && !wakeStopDue(true));
            std::this_thread::sleep_until(stopped + std::chrono::milliseconds(kStopGraceMs));
            CHILD_EXPECT(wakeStopDue(false) && wakeStopDue(true));
            wakeStopRule(StopRule::none);
            CHILD_EXPECT(!wakeStopDue(false) && !wakeStopDue(true));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
