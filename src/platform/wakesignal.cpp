// platform/wakesignal.cpp — SIGUSR1 and SIGTERM as flags, a pause that either ends, and the
// waits that SIGTERM ends through an event descriptor its handler writes.
#include "platform/wakesignal.h"

#include "platform/signalhandler.h"
#include "suitelimits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int kWakeSignals[] = {SIGUSR1, SIGTERM};

volatile std::sig_atomic_t wakeWanted = 0;
volatile std::sig_atomic_t stopWanted = 0;
// When SIGTERM first came, on the monotonic clock: set before `stopWanted`, so whoever sees
// the flag finds the time.
std::atomic<std::int64_t> stopAtMs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read in a signal handler");
// Counted up by each SIGTERM and never read: readable from the first SIGTERM on, so a poll that
// watches it ends when the signal comes, whenever in the wait that is, and on whichever thread
// the signal lands. One descriptor for the whole run.
volatile std::sig_atomic_t stopEvent = -1;
// Only the main flow reads and writes it.
StopRule stopRule = StopRule::none;

sigset_t wakeSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kWakeSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Signal-safe: clock_gettime only.
std::int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 +
           static_cast<std::int64_t>(now.tv_nsec / 1000000L);
}

// Signal-safe: clock_gettime and write only. The time of the first SIGTERM is kept: the grace
// counts from it however many follow.
void markStop() {
    if (stopWanted == 0) {
        stopAtMs.store(monotonicMs());
        stopWanted = 1;
    }
    if (stopEvent >= 0) {
        std::uint64_t one = 1;
        ssize_t written = ::write(stopEvent, &one, sizeof one);
        (void)written; // a counter that is full is readable already
    }
}

void onWakeSignal(int sig) {
    int saved = errno;
    if (sig == SIGTERM) {
        markStop();
    } else {
        wakeWanted = 1;
    }
    errno = saved;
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

int clampMs(std::int64_t ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

} // namespace

void wakeInstall() {
    if (stopEvent < 0) {
        // Without it a SIGTERM still ends the waits: poll fails with EINTR as it lands, and
        // only one that lands just before a wait begins is seen when that wait is over.
        stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // The pass's system calls go on as if nothing came: the flags are looked at between
    // messages, and by wakeWait.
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
    std::uint64_t deadline = static_cast<std::uint64_t>(monotonicMs()) + milliseconds;
    while (!takeFlag(reason)) {
        std::uint64_t now = static_cast<std::uint64_t>(monotonicMs());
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
            markStop();
        } else if (sig == SIGUSR1) {
            wakeWanted = 1;
        }
        // -1: EAGAIN (time up, seen above as the deadline passed) or EINTR (another signal).
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return reason;
}

void wakeStopRule(StopRule rule) {
    stopRule = rule;
}

void wakeStopGraceBegins() {
    if (stopRule == StopRule::atOnce) {
        stopRule = StopRule::grace;
    }
}

bool wakeStopDue(bool atStake) {
    if (stopRule == StopRule::none || stopWanted == 0) {
        return false;
    }
    if (stopRule == StopRule::atOnce && !atStake) {
        return true;
    }
    return monotonicMs() >= stopAtMs.load() + kStopGraceMs;
}

WaitEnd wakeWait(int fd, short events, int timeoutMs) {
    std::int64_t deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
    for (;;) {
        std::int64_t now = monotonicMs();
        int waitMs = deadline < 0 ? -1 : clampMs(deadline - now);
        bool watching = stopRule != StopRule::none;
        bool stopped = watching && stopWanted != 0;
        bool untilStop = stopped; // the wait ends as the rule's time for it ends
        if (stopped && stopRule == StopRule::grace) {
            std::int64_t left = stopAtMs.load() + kStopGraceMs - now;
            if (left <= 0) {
                return WaitEnd::stopped;
            }
            untilStop = waitMs < 0 || left < waitMs;
            waitMs = untilStop ? clampMs(left) : waitMs;
        } else if (stopped) {
            waitMs = 0; // what has arrived is taken; nothing more is waited for
        }
        pollfd fds[2] = {{fd, events, 0}, {stopEvent, POLLIN, 0}};
        nfds_t count = watching && !stopped && stopEvent >= 0 ? 2 : 1;
        int ready = ::poll(fds, count, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue; // a SIGTERM that lands here is seen as the loop goes round
        }
        if (ready < 0) {
            return WaitEnd::failed;
        }
        if (fd >= 0 && fds[0].revents != 0) {
            return WaitEnd::ready;
        }
        if (ready == 0) {
            return untilStop ? WaitEnd::stopped : WaitEnd::timeUp;
        }
        // SIGTERM came during the wait: the loop goes round and applies the rule.
    }
}
