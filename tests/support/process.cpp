// tests/support/process.cpp — child processes, test directories and small file helpers.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs child processes for tests and supplies the directory, file and text helpers around them.
// runProcess feeds a child and collects its output in one blocking call; startProcess leaves it
// running with its output in files, and the caller must later reap it through waitProcess or
// stopProcess. Both ways of starting build the environment before the fork and end in execChild,
// and every wait status is turned into a result by statusResult.
extern char** environ;

namespace {

// Inherited entries come first, without those that the run unsets or sets itself. unsetEnv filters
// only the inherited ones, so a name that is also in run.env is still set.
std::vector<std::string> childEnvironment(const ProcessRun& run) {
    std::vector<std::string> env;
    auto overridden = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        for (const auto& u : run.unsetEnv) {
            if (u == name) {
                return true;
            }
        }
        for (const auto& e : run.env) {
            if (e.substr(0, e.find('=')) == name) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) {
            env.emplace_back(*e);
        }
    }
    // Of two entries with one name the later one holds, so a caller can add to a prepared list.
    for (std::size_t i = 0; i < run.env.size(); ++i) {
        // With run.env holding A=1, B=2, A=3, the first entry is skipped because A occurs again,
        // and the child gets B=2 and A=3.
        std::string name = run.env[i].substr(0, run.env[i].find('='));
        bool replacedLater = false;
        for (std::size_t k = i + 1; k < run.env.size(); ++k) {
            replacedLater = replacedLater || run.env[k].substr(0, run.env[k].find('=')) == name;
        }
        if (!replacedLater) {
            env.push_back(run.env[i]);
        }
    }
    return env;
}

// Runs in the forked child and must not return into the test code. A failed chdir ends it with
// 126, a failed execve with 127; _exit skips the exit handlers and stream buffers copied from the
// parent.
[[noreturn]] void execChild(const ProcessRun& run, const std::vector<std::string>& env) {
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) {
        ::_exit(126);
    }
    // The pointers borrow the strings of `run` and `env`, which stay alive until execve replaces
    // the process. Both arrays need a closing null pointer.
    std::vector<char*> argv;
    for (const auto& a : run.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // Closed only after the caller has set up descriptors 0 to 2, so a run can also ask for a
    // child without one of these. SIGPIPE then goes back to its default, because an ignored signal
    // would stay ignored across execve.
    for (int fd : run.closedFds) {
        ::close(fd);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Neither branch touches the other's field, so a child ended by a signal keeps the default exit
// code.
ProcessResult statusResult(int status) {
    ProcessResult r;
    if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

} // namespace

ProcessResult runProcess(const ProcessRun& run) {
    std::vector<std::string> env = childEnvironment(run);
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the pipe ends at execve, while the copies made by dup2 stay open. The
    // parent closes the child's ends as well, or it would hold the write sides itself and reading
    // would not reach end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        execChild(run, env);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    std::size_t written = 0;
    // With no input the child sees end of file at once; -1 marks the pipe as closed for the loop
    // below.
    if (run.input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
    bool outOpen = true, errOpen = true;
    // All three pipes are served together: a child blocked on a full output pipe would stop
    // reading its input, and writing all of that first could then hang both sides.
    while (outOpen || errOpen || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) {
            fds[n++] = {out[0], POLLIN, 0};
        }
        if (errOpen) {
            fds[n++] = {err[0], POLLIN, 0};
        }
        if (in[1] >= 0) {
            fds[n++] = {in[1], POLLOUT, 0};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Output collected before the timeout stays in the result; the killed child is still
        // reaped below.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == in[1]) {
                ssize_t w = ::write(in[1], run.input.data() + written, run.input.size() - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                }
                // A failed write, as when the child has closed its input, drops the rest of the
                // input. SIGPIPE is ignored above so that this does not end the test process.
                if (w < 0 || written == run.input.size()) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            bool isOut = fds[i].fd == out[0];
            if (r <= 0) {
                (isOut ? outOpen : errOpen) = false;
            } else {
                (isOut ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    if (in[1] >= 0) {
        ::close(in[1]);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only these two fields are copied, which keeps the output and timedOut already gathered.
    ProcessResult s = statusResult(status);
    result.exitCode = s.exitCode;
    result.signal = s.signal;
    return result;
}

pid_t startProcess(const ProcessRun& run, const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> env = childEnvironment(run);
    pid_t pid = ::fork();
    if (pid == 0) {
        // An empty path sends that stream to /dev/null; a named file is emptied first, so it holds
        // this run only.
        int devnull = ::open("/dev/null", O_RDWR);
        int o =
            outPath.empty() ? devnull : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e =
            errPath.empty() ? devnull : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(devnull, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        execChild(run, env);
    }
    return pid;
}

ProcessResult waitProcess(pid_t pid, int timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return statusResult(status);
        }
        // There is no such child to wait for, for instance because it was already reaped.
        if (r < 0) {
            return {};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ProcessResult killed = statusResult(status);
            killed.timedOut = true;
            return killed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Measures, in seconds from just before SIGTERM, when `words` showed up in the error file and when
// the process ended. errPath must be the file its error output goes to.
StopTimes stopProcess(pid_t pid, const std::string& errPath, const std::string& words,
                      int timeoutSeconds) {
    auto sent = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    };
    StopTimes times;
    times.said = -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (;;) {
        // Looked for before the exit check; words written between the two checks of the last round
        // are timed as the end.
        if (times.said < 0 && readFile(errPath).find(words) != std::string::npos) {
            times.said = since();
        }
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            times.result = statusResult(status);
            break;
        }
        if (r < 0) {
            break;
        }
        if (since() > timeoutSeconds) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            times.result = statusResult(status);
            times.result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    times.ended = since();
    if (times.said < 0) {
        times.said = times.ended; // written as it ended, or never
    }
    return times;
}

std::string suiteProgram(const std::string& name) {
    return std::string(SUITE_BIN_DIR) + "/" + name;
}

// The process id keeps test processes running at the same time apart. A second call with the same
// name in one process empties the first directory.
std::string makeTestDir(const std::string& name) {
    // Short paths: socket_wrapper puts Unix sockets in here, which must fit in 108 bytes.
    std::string dir = std::string(SUITE_TEST_TMP) + "/" + name + "." + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void removeTree(const std::string& path) {
    // The error code overload reports a failure here instead of throwing, so cleaning up does not
    // fail a test.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

bool fileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Expects LF line ends: "a\nb\n" grows from 4 to 6 bytes, but a CR already before an LF is kept
// and gets another.
std::string crlfText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) {
            return false;
        }
        // The search goes on behind the match, so parts cannot overlap: "aba" does not hold "ab"
        // then "ba" in order.
        at += part.size();
    }
    return true;
}

// Builds a regular expression that matches just this text: "1.5+" becomes "^1\.5\+$".
std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) {
            re += '\\';
        }
        re += c;
    }
    return re + "$";
}

std::string preloadEntry(const std::vector<std::string>& libraries) {
    std::string entry = "LD_PRELOAD=";
#ifdef SUITE_SANITIZER_RUNTIME
    // The sanitizer runtime goes in front, as AddressSanitizer wants to be loaded before other
    // libraries.
    entry += SUITE_SANITIZER_RUNTIME;
#endif
    for (const std::string& library : libraries) {
        if (entry.back() != '=') {
            entry += ' ';
        }
        entry += library;
    }
    return entry;
}

std::string fakeTimeLibrary() {
    return SUITE_FAKETIME_LIBRARY;
}

std::string traceFilePath(const std::string& dir) {
    return dir + "/quorbel.dbg";
}

// Leaves a new, empty trace file; removing the old one first lets O_EXCL succeed and drops earlier
// text.
void traceOn(const std::string& dir) {
    std::string path = traceFilePath(dir);
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string traceText(const std::string& dir) {
    return fileExists(traceFilePath(dir)) ? readFile(traceFilePath(dir)) : "";
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so the condition is tested even when `seconds` is 0.
    return done();
}

std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t fileModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100600 gives 0600.
    // When stat fails the test is marked failed and the zeroed struct gives 0.
    return st.st_mode & 07777;
}
