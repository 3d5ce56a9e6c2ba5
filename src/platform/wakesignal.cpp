// platform/wakesignal.cpp — SIGUSR1 and SIGTERM as flags, the pauses they end in every thread, and waits.
#include "platform/wakesignal.h"

#include "platform/signalhandler.h"
#include "suitelimits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kWakeSignals[] = {SIGUSR1, SIGTERM};

// The futex word the pauses wait on: it changes with every SIGUSR1 and SIGTERM, so a pause that
// read it before a signal came does not begin to wait after it. Beside it the count of SIGUSR1s,
// which each thread compares with the count it has seen, so one signal wakes every thread.
std::atomic<std::uint32_t> wakeWord{0};
std::atomic<std::uint32_t> wakeCount{0};
static_assert(sizeof(wakeWord) == sizeof(std::uint32_t) && decltype(wakeWord)::is_always_lock_free,
              "the futex waits on the atomic's own word, in a signal handler too");
thread_local std::uint32_t wakesSeen = 0;
std::atomic<int> stopWanted{0};
// When SIGTERM first came, on the monotonic clock: set before `stopWanted`, so whoever sees
// the flag finds the time.
std::atomic<std::int64_t> stopAtMs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "read in a signal handler");
// Counted up by each SIGTERM and never read: readable from the first SIGTERM on, so a poll that
// watches it ends when the signal comes, whenever in the wait that is, and on whichever thread
// the signal lands. One descriptor for the whole run.
volatile std::sig_atomic_t stopEvent = -1;
// Each thread's own: accounts served side by side are each in a step of their own.
thread_local StopRule stopRule = StopRule::none;

std::uint32_t* futexWord() {
    return reinterpret_cast<std::uint32_t*>(&wakeWord);
}

// Signal-safe: a lock-free atomic and the futex system call only.
void wakeEveryPause() {
    wakeWord.fetch_add(1);
    ::syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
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
    if (stopWanted.load() == 0) {
        stopAtMs.store(monotonicMs());
        stopWanted.store(1);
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
        wakeCount.fetch_add(1);
    }
    wakeEveryPause();
    errno = saved;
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

void wakeThreadBegin() {
    wakesSeen = wakeCount.load();
}

bool wakeStopRequested() {
    return stopWanted.load() != 0;
}

WakeReason wakePause(std::uint64_t milliseconds) {
    std::uint64_t deadline = static_cast<std::uint64_t>(monotonicMs()) + milliseconds;
    for (;;) {
        // The word first: a signal after this read changes it, and the wait below returns at
        // once instead of missing the signal.
        std::uint32_t word = wakeWord.load();
        if (stopWanted.load() != 0) {
            return WakeReason::stop;
        }
        std::uint32_t count = wakeCount.load();
        if (count != wakesSeen) {
            wakesSeen = count; // a wake is used up by saying so
            return WakeReason::woken;
        }
        std::uint64_t now = static_cast<std::uint64_t>(monotonicMs());
        if (now >= deadline) {
            return WakeReason::timeUp;
        }
        std::uint64_t left = deadline - now;
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left / 1000u);
        wait.tv_nsec = static_cast<long>(left % 1000u) * 1000000L;
        // Returns at the time-out, on a wake, for another signal (EINTR), or at once when the
        // word changed already (EAGAIN): each is looked at again above.
        ::syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, word, &wait, nullptr, 0);
    }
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
        bool stopped = watching && stopWanted.load() != 0;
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

IdleEnd wakeIdle(int fd, std::uint64_t milliseconds) {
    std::int64_t deadline = monotonicMs() + static_cast<std::int64_t>(milliseconds);
    for (;;) {
        if (stopWanted.load() != 0) {
            return IdleEnd::stop;
        }
        std::uint32_t count = wakeCount.load();
        if (count != wakesSeen) {
            wakesSeen = count; // a wake is used up by saying so
            return IdleEnd::woken;
        }
        std::int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            return IdleEnd::timeUp;
        }
        // SIGTERM makes its descriptor readable; a SIGUSR1 is seen at once by the thread it
        // lands on (poll fails with EINTR) and by every other within a slice of the wait.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        int ready = ::poll(fds, stopEvent >= 0 ? 2 : 1,
                           clampMs(std::min<std::int64_t>(left, kIdleWakeSliceMs)));
        if (ready > 0 && fds[0].revents != 0) {
            return IdleEnd::ready;
        }
        // 0 or EINTR: the flags and the time are looked at again above.
    }
}
