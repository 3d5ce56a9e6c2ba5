// app/passwordcommand.cpp — running the password command and taking its first line.
#include "app/passwordcommand.h"

#include "platform/secret.h"
#include "platform/wakesignal.h"
#include "suitelimits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// While the command runs in a process group of its own, the terminal (when quorbel holds
// it in the foreground) is handed to that group, as a shell does for a job: a command that
// asks for a passphrase there can read it, and a Ctrl+C reaches it.
// Accounts served side by side hand the terminal over one at a time: a second handover would
// take it from the first command, and the first's end would take it back from the second.
std::mutex terminalTurn;

struct TerminalHandover {
    int fd = -1;      // the controlling terminal, or -1 when quorbel does not hold it
    pid_t ours = 0;   // quorbel's own process group, which gets the terminal back
    sigset_t saved{}; // the signal mask before SIGTTOU was blocked (this thread's)
    std::unique_lock<std::mutex> turn{terminalTurn, std::defer_lock}; // held while handed over
};

void terminalPrepare(TerminalHandover& handover) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    handover.turn.lock();
    if (::tcgetpgrp(fd) != ::getpgrp()) {
        handover.turn.unlock();
        ::close(fd);
        return;
    }
    handover.fd = fd;
    handover.ours = ::getpgrp();
    // Setting the foreground group from outside it raises SIGTTOU: blocked for that step.
    sigset_t ttou;
    ::sigemptyset(&ttou);
    ::sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &handover.saved);
}

void terminalGiveBack(TerminalHandover& handover) {
    if (handover.fd < 0) {
        return;
    }
    ::tcsetpgrp(handover.fd, handover.ours);
    ::pthread_sigmask(SIG_SETMASK, &handover.saved, nullptr);
    ::close(handover.fd);
    handover.fd = -1;
    handover.turn.unlock();
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void runChild(const char* command, int outputFd, int terminalFd) {
    // A group of its own, so that at the time-out the command and everything it started can be
    // ended together; set here and in the parent, whichever comes first.
    ::setpgid(0, 0);
    if (terminalFd >= 0) {
        ::tcsetpgrp(terminalFd, ::getpid());
    }
    int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd < 0 || ::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outputFd, STDOUT_FILENO) < 0) {
        ::_exit(127);
    }
    // Our sockets, lock and files are none of the command's business; an ignored SIGPIPE or a
    // blocked signal would outlive exec and change how the command behaves.
    ::close_range(3, ~0U, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
}

// Ends the command's whole process group: helpers it started that hold quorbel's standard
// error would otherwise keep a caller reading it waiting long after quorbel has ended.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL); // should the group not have been made
}

// Waits for the child until the deadline; kills its group when the time is up, or at once
// when SIGTERM came (`stopped`, set here when it comes during the wait), and waits for it.
bool waitChild(pid_t pid, Clock::time_point deadline, int& status, bool& timedOut, bool& stopped) {
    timedOut = false;
    for (;;) {
        if (!stopped) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return true;
            }
            if (done < 0 && errno != EINTR) {
                return false;
            }
        }
        if (stopped || millisecondsLeft(deadline) == 0) {
            timedOut = !stopped;
            killGroup(pid);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        }
        stopped = wakeWait(-1, 0, kPasswordCommandReapPollMs) == WaitEnd::stopped;
    }
}

} // namespace

bool passwordCommandRun(const std::string& command, int timeoutMs, std::string& secret,
                        std::string& why) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0) {
        why = std::string("the password command could not be started: ") + std::strerror(errno);
        return false;
    }
    TerminalHandover terminal;
    terminalPrepare(terminal);
    pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("the password command could not be started: ") + std::strerror(errno);
        terminalGiveBack(terminal);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        runChild(command.c_str(), pipeFds[1], terminal.fd);
    }
    ::setpgid(pid, pid);
    if (terminal.fd >= 0) {
        ::tcsetpgrp(terminal.fd, pid);
    }
    ::close(pipeFds[1]);

    // Read until its output ends or the command has ended and nothing is left to read (a
    // helper it started may hold the pipe open for ever). Everything up to
    // kPasswordCommandReadLimit is read, so a command that prints more than one line is not cut
    // off by SIGPIPE; only the first kPasswordCommandOutputLimit bytes are kept.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    WipedText output;
    bool overflow = false;
    std::size_t total = 0;
    bool flooded = false;
    bool timedOut = false;
    bool stopped = false; // SIGTERM came: the run ends, and the command with it
    bool ended = false;
    int status = 0;
    WipedBytes<4096> buffer;
    for (;;) {
        int left = millisecondsLeft(deadline);
        if (left == 0) {
            timedOut = true;
            break;
        }
        WaitEnd waited =
            wakeWait(pipeFds[0], POLLIN, ended ? 0 : std::min(left, kPasswordCommandPollMs));
        if (waited == WaitEnd::stopped) {
            stopped = !ended; // an ended command has said all it will
            break;
        }
        if (waited != WaitEnd::timeUp) {
            long count = waited == WaitEnd::failed
                             ? -1
                             : ::read(pipeFds[0], buffer.bytes, sizeof buffer.bytes);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break; // the end of its output; a read error counts as one
            }
            std::size_t room = kPasswordCommandOutputLimit - output.size();
            std::size_t kept = std::min(static_cast<std::size_t>(count), room);
            output.append(buffer.bytes, kept);
            overflow = overflow || kept < static_cast<std::size_t>(count);
            total += static_cast<std::size_t>(count);
            if (total > kPasswordCommandReadLimit) {
                flooded = true; // no password helper prints this much: stop it
                break;
            }
            continue;
        }
        if (ended) {
            break; // ended, and all it wrote has been read
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(pipeFds[0]);

    bool childTimedOut = false;
    if (!ended) {
        if (timedOut || flooded) {
            deadline = Clock::now(); // stop it now
        }
        bool waited = waitChild(pid, deadline, status, childTimedOut, stopped);
        int waitError = errno;
        if (!waited) {
            terminalGiveBack(terminal);
            why = std::string("the password command could not be waited for: ") +
                  std::strerror(waitError);
            return false;
        }
    }
    terminalGiveBack(terminal);
    std::size_t lineEnd = output.find('\n');
    bool lineWhole = lineEnd != std::string::npos || !overflow;
    std::string_view line(output.data(), lineEnd == std::string::npos ? output.size() : lineEnd);
    if (!line.empty() && line.back() == '\r' && lineEnd != std::string::npos) {
        line.remove_suffix(1);
    }

    bool ok = false;
    if (flooded) {
        why = "the password command printed more than " +
              std::to_string(kPasswordCommandReadLimit) + " bytes and was stopped";
    } else if (stopped) {
        why = "the password command was stopped, as quorbel was asked to end (SIGTERM)";
    } else if (timedOut || childTimedOut) {
        why = "the password command did not finish within " +
              std::to_string((timeoutMs + 999) / 1000) + " seconds and was stopped";
    } else if (WIFSIGNALED(status)) {
        why = "the password command was ended by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the password command ended with status " + std::to_string(WEXITSTATUS(status));
    } else if (!lineWhole) {
        why = "the first line of the password command is longer than " +
              std::to_string(kPasswordCommandOutputLimit) + " bytes";
    } else if (line.empty()) {
        why = output.empty() ? "the password command printed nothing"
                             : "the first line of the password command is empty";
    } else {
        secret.assign(line);
        ok = true;
    }
    return ok;
}
