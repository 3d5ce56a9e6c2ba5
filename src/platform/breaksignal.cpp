// platform/breaksignal.cpp — the break handler: deferred while held, safe in a signal context.
#include "platform/breaksignal.h"

#include "platform/signalhandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace {

// Everything the handler reads is set before the handler can see it, and only written by the
// main flow in single stores of sig_atomic_t (or while `terminalFd` is -1), or is a lock-free
// atomic that threads share.
const char* breakMessage = "";
std::size_t breakMessageLength = 0;
volatile std::sig_atomic_t breakExitCode = 1;
// Holds of every thread: a break waits until none holds. kEnding once a break is being acted on,
// so a hold that begins after that waits for the end of the process instead of starting its step.
std::atomic<int> holdDepth{0};
std::atomic<int> breakPending{0};
constexpr int kEnding = -(1 << 24);
static_assert(std::atomic<int>::is_always_lock_free, "the handler uses the counts");
volatile std::sig_atomic_t terminalFd = -1;
struct termios terminalSaved {};
struct termios terminalPrompt {};

constexpr int kBreakSignals[] = {SIGINT, SIGQUIT};
// The signals that end or stop the process by default while a prompt has the echo off, and
// what they did before the prompt.
constexpr int kTerminalSignals[] = {SIGTERM, SIGHUP, SIGTSTP};
struct sigaction terminalSignalsBefore[std::size(kTerminalSignals)];

// Signal-safe: write(), tcsetattr() and _exit() only.
[[noreturn]] void actOnBreak() {
    int fd = terminalFd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &terminalSaved);
    }
    ssize_t written = ::write(0, breakMessage, breakMessageLength);
    (void)written; // nowhere left to report a failed write
    ::_exit(breakExitCode);
}

// True when this caller may act on a break now: no thread holds, and no other acts.
bool beginEnding() {
    int none = 0;
    return holdDepth.compare_exchange_strong(none, kEnding);
}

void onBreak(int) {
    breakPending.store(1);
    if (beginEnding()) {
        actOnBreak();
    }
    // A thread holds: its release acts on the break.
}

// Signal-safe: tcsetattr(), kill(), getpid(), signal() and raise() only. The terminal gets its
// settings back before the signal ends or stops the process; a stopped prompt turns the echo
// off again when it is continued.
void onTerminalSignal(int sig) {
    int saved = errno;
    int fd = terminalFd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &terminalSaved);
    }
    if (sig == SIGTSTP) {
        ::kill(::getpid(), SIGSTOP);
        if (fd >= 0) {
            ::tcsetattr(fd, TCSANOW, &terminalPrompt);
        }
        errno = saved;
        return;
    }
    // Blocked while this handler runs: the default action follows as it returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    errno = saved;
}

} // namespace

void breakInstall(const char* message, int exitCode) {
    breakMessage = message;
    breakMessageLength = std::strlen(message);
    breakExitCode = exitCode;
    // A deferred break must not cut a held step's system calls short with EINTR.
    signalInstall(kBreakSignals, onBreak);
}

void breakHold() {
    if (holdDepth.fetch_add(1) < 0) {
        // Another thread acts on a break: this step must not begin.
        for (;;) {
            ::pause();
        }
    }
}

void breakRelease() {
    int before = holdDepth.load();
    while (before > 0 && !holdDepth.compare_exchange_weak(before, before - 1)) {
    }
    // A break that lands between the store above and this test acts at once by itself.
    if (before == 1 && breakPending.load() != 0 && beginEnding()) {
        // Not in a signal context here: the finished step's output can still be flushed.
        std::fflush(stdout);
        std::fflush(stderr);
        actOnBreak();
    }
}

void breakSetTerminal(int fd, const termios& saved, const termios& prompt) {
    terminalFd = -1;
    // The fences keep the copies of the settings between the two stores, so a handler that
    // finds the descriptor set also finds the settings whole.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalSaved = saved;
    terminalPrompt = prompt;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalFd = fd;
    // For the prompt's while only; a signal the process ignores stays ignored.
    signalInstall(kTerminalSignals, onTerminalSignal, terminalSignalsBefore);
}

void breakClearTerminal() {
    if (terminalFd < 0) {
        return;
    }
    signalRestore(kTerminalSignals, terminalSignalsBefore);
    terminalFd = -1;
}
