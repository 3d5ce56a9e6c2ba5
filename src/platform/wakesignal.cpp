// platform/wakesignal.cpp — SIGUSR1 and SIGTERM as counts, and a pause that either ends, in every thread.
#include "platform/wakesignal.h"

#include "platform/signalhandler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kWakeSignals[] = {SIGUSR1, SIGTERM};

// The futex word the pauses wait on: it changes with every SIGUSR1 and SIGTERM, so a pause that
// read it before a signal came does not begin to wait after it. Beside it the count of SIGUSR1s,
// which each thread compares with the count it has seen, so one signal wakes every thread.
std::atomic<std::uint32_t> wakeWord{0};
std::atomic<std::uint32_t> wakeCount{0};
std::atomic<int> stopWanted{0};
static_assert(sizeof(wakeWord) == sizeof(std::uint32_t) && decltype(wakeWord)::is_always_lock_free,
              "the futex waits on the atomic's own word");

thread_local std::uint32_t wakesSeen = 0;

std::uint32_t* futexWord() {
    return reinterpret_cast<std::uint32_t*>(&wakeWord);
}

// Signal-safe: lock-free atomics and the futex system call only.
void onWakeSignal(int sig) {
    int saved = errno;
    if (sig == SIGTERM) {
        stopWanted.store(1);
    } else {
        wakeCount.fetch_add(1);
    }
    wakeWord.fetch_add(1);
    ::syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

std::uint64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec / 1000000L);
}

} // namespace

void wakeInstall() {
    // The pass's system calls go on as if nothing came: the flags are looked at between
    // messages.
    signalInstall(kWakeSignals, onWakeSignal);
}

void wakeThreadBegin() {
    wakesSeen = wakeCount.load();
}

bool wakeStopRequested() {
    return stopWanted.load() != 0;
}

WakeReason wakePause(std::uint64_t milliseconds) {
    std::uint64_t deadline = monotonicMs() + milliseconds;
    for (;;) {
        // The word first: a signal after this read changes it, and the wait below returns at
        // once instead of missing the signal.
        std::uint32_t word = wakeWord.load();
        if (stopWanted.load() != 0) {
            return WakeReason::stop;
        }
        std::uint32_t count = wakeCount.load();
        if (count != wakesSeen) {
            wakesSeen = count;
            return WakeReason::woken;
        }
        std::uint64_t now = monotonicMs();
        if (now >= deadline) {
            return WakeReason::timeUp;
        }
        std::uint64_t left = deadline - now;
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left / 1000u);
        wait.tv_nsec = static_cast<long>(left % 1000u) * 1000000L;
        // Returns at the time-out, on a wake, for another signal (EINTR), or at once when the
        // word changed (EAGAIN): each is looked at again above.
        ::syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, word, &wait, nullptr, 0);
    }
}
