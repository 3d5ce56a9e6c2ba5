// tests/support/process.h — runs a program of the suite as a child process for a test.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessRun {
    std::vector<std::string> argv;     // argv[0] is the program's path
    std::vector<std::string> env;      // "NAME=value" added to (or replacing in) the environment;
                                       // of two with one name the later holds
    std::vector<std::string> unsetEnv; // names removed from the environment
    std::string cwd;                   // working directory; empty keeps the test's own
    std::string input;                 // written to the child's standard input, then closed
    int timeoutSeconds = 60;           // the child is killed (SIGKILL) when it runs longer
    std::vector<int> closedFds;        // descriptors the child starts with closed (0, 1, 2)
};

struct ProcessResult {
    int exitCode = -1; // the exit status, or -1 when ended by a signal
    int signal = 0;    // the signal that ended it, 0 otherwise
    bool timedOut = false;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the child to its end and collects its output.
ProcessResult runProcess(const ProcessRun& run);

// Starts the child in the background with standard input from /dev/null and its output sent
// to the files `outPath` and `errPath` (empty: /dev/null). Returns its pid, or -1.
pid_t startProcess(const ProcessRun& run, const std::string& outPath, const std::string& errPath);
// Waits for a child started by startProcess, killing it by its pid after `timeoutSeconds`.
// Returns its result (output fields empty).
ProcessResult waitProcess(pid_t pid, int timeoutSeconds);

// How a child took SIGTERM (stopProcess): its result (output fields empty); `said`, the seconds
// until its standard error held the awaited words (until it ended when it never wrote them);
// `ended`, until it ended. What a program does on the signal shows in the first: the second adds
// the process's own end, which a loaded machine (other tests, a sanitizer's leak scan at exit)
// can stretch by seconds.
struct StopTimes {
    ProcessResult result;
    double said = 0;
    double ended = 0;
};
// Sends SIGTERM to a child started by startProcess with `errPath` as its standard error, and
// waits for it as waitProcess does, timing when `words` appear in that file.
StopTimes stopProcess(pid_t pid, const std::string& errPath, const std::string& words,
                      int timeoutSeconds = 30);

// Path of a built program of the suite: the folder of the test binary's "bin" sibling.
std::string suiteProgram(const std::string& name);

// A fresh, empty directory of the test's own under the build tree; removed by the caller
// with removeTree when wanted (left behind on failure for a look).
std::string makeTestDir(const std::string& name);
void removeTree(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folderNames(const std::string& dir);
// The permission bits of a file (a failed stat fails the test and gives 0).
mode_t fileModeOf(const std::string& path);

// The form in which the suite stores a text written with LF line ends: each LF preceded by a CR.
// Written out here, apart from the suite's own text-file code, so tests check that code.
std::string crlfText(const std::string& text);

// True when the texts appear in `text` in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts);

// The environment entry "LD_PRELOAD=..." that preloads `libraries` in this order. In a sanitizer
// build the sanitizer's runtime comes first, as it must.
std::string preloadEntry(const std::vector<std::string>& libraries);

// libfaketime (Debian package faketime) of this machine's architecture, for preloadEntry.
std::string fakeTimeLibrary();

// The trace file "quorbel.dbg" of the programs run with QUORBEL set to `dir`: traceOn makes it
// empty (mode 0600: the programs trace only into a file of the user's own that no one else
// may write), traceText reads what was traced ("" when there is no file).
std::string traceFilePath(const std::string& dir);
void traceOn(const std::string& dir);
std::string traceText(const std::string& dir);

// Polls `done` until it holds or `seconds` have passed; whether it holds at the end.
bool waitUntil(const std::function<bool()>& done, int seconds);

// A regular expression that matches exactly `text`, for what a death test finds on stderr.
std::string exactly(const std::string& text);
