// tests/platform/signalhandler_test.cpp — handlers put in for good or for a while, in this
// process, with signals whose default action does not end it.
#include "platform/signalhandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// The order in which the handler saw its signals.
volatile std::sig_atomic_t seen[4];
volatile std::sig_atomic_t seenCount = 0;

void note(int sig) {
    // The other signal of the set, raised from inside: it must wait until this handler has
    // noted its own and returned.
    if (sig == SIGUSR2) {
        std::raise(SIGWINCH);
    }
    if (seenCount < 4) {
        seen[seenCount] = sig;
        seenCount = seenCount + 1;
    }
}

void resetSeen() {
    seenCount = 0;
}

TEST(SignalHandler, EachSignalOfTheSetWaitsWhileTheHandlerRuns) {
    const int signals[] = {SIGUSR2, SIGWINCH};
    struct sigaction before[2];
    signalInstall(signals, note, before);
    resetSeen();
    std::raise(SIGUSR2);
    signalRestore(signals, before);
    ASSERT_EQ(seenCount, 2);
    EXPECT_EQ(seen[0], SIGUSR2);
    EXPECT_EQ(seen[1], SIGWINCH) << "the second signal came after the first handler ended";

    struct sigaction now {};
    ::sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[0].sa_handler) << "given back";
}

// A run started with a signal ignored (nohup, a service manager) keeps it ignored while a
// handler stands in for a while; one put in for good takes it over.
TEST(SignalHandler, ForAWhileAnIgnoredSignalStaysIgnored) {
    const int signals[] = {SIGUSR2};
    auto* previous = std::signal(SIGUSR2, SIG_IGN);
    struct sigaction before[1];
    signalInstall(signals, note, before);
    resetSeen();
    std::raise(SIGUSR2);
    EXPECT_EQ(seenCount, 0);
    signalRestore(signals, before);
    struct sigaction now {};
    ::sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    signalInstall(signals, note);
    ::sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, note);
    EXPECT_NE(now.sa_flags & SA_RESTART, 0) << "system calls go on after the handler";
    std::signal(SIGUSR2, previous);
}

} // namespace
