// platform/signalhandler.cpp — installing and giving back signal handlers.
#include "platform/signalhandler.h"

#include <cstddef>

// Builds one action, its mask complete before the first signal is installed, and gives that same
// action to each signal not skipped as ignored.
void signalInstall(std::span<const int> signals, void (*handler)(int),
                   std::span<struct sigaction> before) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int sig : signals) {
        sigaddset(&action.sa_mask, sig);
    }
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        // With the default empty `before` this is false for every signal, so even an ignored one
        // gets the handler.
        if (i < before.size()) {
            ::sigaction(signals[i], nullptr, &before[i]);
            if (before[i].sa_handler == SIG_IGN) {
                continue;
            }
        }
        ::sigaction(signals[i], &action, nullptr);
    }
}

void signalRestore(std::span<const int> signals, std::span<const struct sigaction> before) {
    // The shorter span ends the loop: with three signals and two kept actions, the third signal is
    // left alone.
    for (std::size_t i = 0; i < signals.size() && i < before.size(); ++i) {
        ::sigaction(signals[i], &before[i], nullptr);
    }
}
