// tests/support/forkrun.h — runs a piece of test code in a child process, alone or on a terminal.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The end of a child: its exit code, or -1 and the signal that ended it.
struct ChildEnd {
    int exitCode = -1;
    int signal = 0;
};

// Runs `body` in a forked child; the child ends with _exit(body's result). `report` is the
// write end of a pipe whose read end the caller gets back in `reported` once the child ended.
ChildEnd runForked(const std::function<int(int report)>& body, std::string& reported);

// A child on a pseudo-terminal of its own: the terminal is its controlling terminal and its
// standard input, output and error.
struct PtyChild {
    pid_t pid = -1;
    int master = -1;    // the terminal's other side: keys go in, screen output comes out
    std::string screen; // everything read from `master` so far
};

// Starts `argv` (argv[0] a path) with `env` added to the environment, in `cwd` when not empty.
// The terminal does no output processing, so the screen shows the program's bytes unchanged.
bool ptyStart(PtyChild& child, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd);
// Forks `body` on a new terminal instead of starting a program.
bool ptyFork(PtyChild& child, const std::function<int()>& body);
// Reads screen output until `text` has appeared after `from` or `seconds` have passed.
bool ptyWaitFor(PtyChild& child, const std::string& text, int seconds, std::size_t from = 0);
// Types `keys` at the terminal.
void ptyType(const PtyChild& child, const std::string& keys);
// Waits for the child's end (killing it by its pid after `seconds`), reads the rest of its
// output and closes the terminal.
ChildEnd ptyWait(PtyChild& child, int seconds);
// True when the terminal has its echo on.
bool ptyEchoOn(const PtyChild& child);
