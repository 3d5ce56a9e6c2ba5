// platform/breaksignal.cpp — the break handler: deferred while held, safe in a signal context.
#include "platform/breaksignal.h"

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
// main flow in single stores of sig_atomic_t (or while `terminalFd` is -1).
const char* breakMessage = "";
std::size_t breakMessageLength = 0;
volatile std::sig_atomic_t breakExitCode = 1;
volatile std::sig_atomic_t holdDepth = 0;
volatile std::sig_atomic_t breakPending = 0;
volatile std::sig_atomic_t terminalFd = -1;
struct termios terminalSaved {};
struct termios terminalPrompt {};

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

void onBreak(int) {
    if (holdDepth > 0) {
        breakPending = 1;
        return;
    }
    actOnBreak();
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
    struct sigaction action {};
    action.sa_handler = onBreak;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    // A deferred break must not cut a held step's system calls short with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGQUIT, &action, nullptr);
}

void breakHold() {
    holdDepth = holdDepth + 1;
}

void breakRelease() {
    if (holdDepth > 0) {
        holdDepth = holdDepth - 1;
    }
    // A break that lands between the store above and this test acts at once by itself.
    if (holdDepth == 0 && breakPending != 0) {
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
    struct sigaction action {};
    action.sa_handler = onTerminalSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kTerminalSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i) {
        ::sigaction(kTerminalSignals[i], nullptr, &terminalSignalsBefore[i]);
        // A signal the process ignores stays ignored.
        if (terminalSignalsBefore[i].sa_handler != SIG_IGN) {
            ::sigaction(kTerminalSignals[i], &action, nullptr);
        }
    }
}

void breakClearTerminal() {
    if (terminalFd < 0) {
        return;
    }
    for (std::size_t i = 0; i < std::size(kTerminalSignals); ++i) {
        ::sigaction(kTerminalSignals[i], &terminalSignalsBefore[i], nullptr);
    }
    terminalFd = -1;
}
