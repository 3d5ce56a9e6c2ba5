// platform/breaksignal.cpp — the break handler: deferred while held, safe in a signal context.
#include "platform/breaksignal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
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

void breakSetTerminal(int fd, const termios& saved) {
    terminalFd = -1;
    // The fences keep the copy of the settings between the two stores, so a handler that
    // finds the descriptor set also finds the settings whole.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalSaved = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalFd = fd;
}

void breakClearTerminal() {
    terminalFd = -1;
}
