// tests/support/forkrun.cpp — forked test bodies and children on pseudo-terminals.
#include "tests/support/forkrun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

ChildEnd endOf(int status) {
    ChildEnd end;
    if (WIFEXITED(status)) {
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

// Waits for `pid`, killing it after `seconds`.
int waitOrKill(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return 0;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads what the terminal has for up to `ms` milliseconds. False when the other side is gone.
bool readScreen(PtyChild& child, int ms) {
    pollfd p{child.master, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return true;
    }
    char buf[4096];
    ssize_t n = ::read(child.master, buf, sizeof buf);
    if (n <= 0) {
        return false;
    }
    child.screen.append(buf, static_cast<std::size_t>(n));
    return true;
}

} // namespace

ChildEnd runForked(const std::function<int(int report)>& body, std::string& reported) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    int status = waitOrKill(pid, 30);
    reported.clear();
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        reported.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return endOf(status);
}

bool ptyFork(PtyChild& child, const std::function<int()>& body) {
    child.screen.clear();
    child.pid = ::forkpty(&child.master, nullptr, nullptr, nullptr);
    if (child.pid < 0) {
        return false;
    }
    if (child.pid == 0) {
        ::_exit(body());
    }
    return true;
}

bool ptyStart(PtyChild& child, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
    return ptyFork(child, [&]() {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            return 126;
        }
        for (const auto& e : env) {
            std::string name = e.substr(0, e.find('='));
            ::setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        // No output processing: the screen then holds exactly the bytes the program wrote.
        termios t{};
        if (::tcgetattr(0, &t) == 0) {
            t.c_oflag &= static_cast<tcflag_t>(~OPOST);
            ::tcsetattr(0, TCSANOW, &t);
        }
        ::execv(args[0], args.data());
        return 127;
    });
}

bool ptyWaitFor(PtyChild& child, const std::string& text, int seconds, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (child.screen.find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !readScreen(child, 50)) {
            return child.screen.find(text, from) != std::string::npos;
        }
    }
    return true;
}

void ptyType(const PtyChild& child, const std::string& keys) {
    ssize_t n = ::write(child.master, keys.data(), keys.size());
    (void)n;
}

ChildEnd ptyWait(PtyChild& child, int seconds) {
    int status = waitOrKill(child.pid, seconds);
    while (readScreen(child, 50) && child.screen.size() < (1u << 20)) {
        pollfd p{child.master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
    }
    ::close(child.master);
    child.master = -1;
    return endOf(status);
}

bool ptyEchoOn(const PtyChild& child) {
    termios t{};
    return ::tcgetattr(child.master, &t) == 0 && (t.c_lflag & ECHO) != 0;
}
