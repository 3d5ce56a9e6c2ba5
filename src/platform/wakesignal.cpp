// platform/wakesignal.cpp — SIGUSR1 and SIGTERM as flags, and a pause that either ends.
#include "platform/wakesignal.h"

#include "platform/signalhandler.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

constexpr int kWakeSignals[] = {SIGUSR1, SIGTERM};

volatile std::sig_atomic_t wakeWanted = 0;
volatile std::sig_atomic_t stopWanted = 0;

void onWakeSignal(int sig) {
    if (sig == SIGTERM) {
        stopWanted = 1;
    } else {
        wakeWanted = 1;
    }
}

sigset_t wakeSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kWakeSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

std::uint64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec / 1000000L);
}

// What the flags say; a wake is used up by saying so.
bool takeFlag(WakeReason& reason) {
    if (stopWanted != 0) {
        reason = WakeReason::stop;
        return true;
    }
    if (wakeWanted != 0) {
        wakeWanted = 0;
        reason = WakeReason::woken;
        return true;
    }
    return false;
}

} // namespace

void wakeInstall() {
    // The pass's system calls go on as if nothing came: the flags are looked at between
    // messages.
    signalInstall(kWakeSignals, onWakeSignal);
}

bool wakeStopRequested() {
    return stopWanted != 0;
}

WakeReason wakePause(std::uint64_t milliseconds) {
    // Blocked while the flags are looked at and then waited for, so a signal that lands
    // between the look and the wait is taken by the wait instead of being missed.
    sigset_t set = wakeSignals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &set, &before);
    WakeReason reason = WakeReason::timeUp;
    std::uint64_t deadline = monotonicMs() + milliseconds;
    while (!takeFlag(reason)) {
        std::uint64_t now = monotonicMs();
        if (now >= deadline) {
            reason = WakeReason::timeUp;
            break;
        }
        std::uint64_t left = deadline - now;
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left / 1000u);
        wait.tv_nsec = static_cast<long>(left % 1000u) * 1000000L;
        int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGTERM) {
            stopWanted = 1;
        } else if (sig == SIGUSR1) {
            wakeWanted = 1;
        }
        // -1: EAGAIN (time up, seen above as the deadline passed) or EINTR (another signal).
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return reason;
}
