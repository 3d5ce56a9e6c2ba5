// tests/platform/stdfds_test.cpp — programs started with descriptor 0, 1 or 2 closed.
#include "platform/stdfds.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A lock file names its holder ("PID HOST\n"); what follows that line came from elsewhere.
std::string afterHolderLine(const std::string& text) {
    static const std::regex holder("^[0-9]+ [A-Za-z0-9.-]*\n");
    return std::regex_replace(text, holder, "", std::regex_constants::format_first_only);
}

// In a child, since the test's own descriptors must stay as they are.
// quorbel -s to `server` in the socket_wrapper network of `dir`, started with descriptor 0
// closed.
ProcessRun sendWithStandardInputClosed(const std::string& dir, const std::string& server) {
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "-s", server, "alice", "secret"};
    run.closedFds = {0};
    run.env = popserverEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    run.env.push_back("QUORBEL=" + dir);
    return run;
}

TEST(StdFds, ClosedOnesBecomeDevNullAndAreRemembered) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(2);
        int before = ::open("/dev/null", O_RDONLY); // the next file opened takes 0 here
        ::close(before);
        stdfdsMakeValid();
        struct stat null {
        }, in{}, out{}, err{};
        ::stat("/dev/null", &null);
        bool ok = before == 0 && ::fstat(0, &in) == 0 && ::fstat(2, &err) == 0 &&
                  ::fstat(1, &out) == 0 && in.st_rdev == null.st_rdev &&
                  err.st_rdev == null.st_rdev && (::fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR &&
                  stdfdsWasClosed(0) && !stdfdsWasClosed(1) && stdfdsWasClosed(2) &&
                  !stdfdsWasClosed(3) && !stdfdsWasClosed(-1);
        // The next file opened gets a number above the three.
        int next = ::open("/dev/null", O_RDONLY);
        ::_exit(ok && next > 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Without the repair the first file a program opens takes the closed number, and what the
// program writes to that stream lands in the file.
TEST(StdFds, ProgramsStartedWithAStreamClosedKeepTheirFilesClean) {
    struct Case {
        const char* name;
        std::vector<std::string> (*argv)(const std::string& dir);
        int closedFd;
        bool network;
        const char* cleanFile; // in the test folder: must hold exactly `cleanText` afterwards
        std::string cleanText;
        int exitCode;
    };
    const Case cases[] = {
        {"brundel, standard error closed: the index file would take its messages",
         [](const std::string& dir) {
             // A header line too long to index: brundel says so on standard error.
             writeFile(dir + "/long.pop", "Subject: " + std::string(600, 'x') + "\n\nbody\n");
             return std::vector<std::string>{suiteProgram("brundel"), dir + "/index.idx",
                                             dir + "/long.pop"};
         },
         2, false, "index.idx", "", 0},
        {"tobrinel, standard output closed: the listing would go to the profile",
         [](const std::string& dir) {
             return std::vector<std::string>{suiteProgram("tobrinel"), dir + "/profile.ini"};
         },
         1, false, "profile.ini", "[VRL]\nMailer Name=quorbel.exe\n", 0},
        {"quorbel, standard error closed: the lock file would take its messages",
         [](const std::string&) {
             return std::vector<std::string>{suiteProgram("quorbel"), "-s", "localhost", "user",
                                             "password"};
         },
         2, true, "quorbel.lock", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeTestDir("stdfds");
        writeFile(dir + "/profile.ini", "[VRL]\nMailer Name=quorbel.exe\n");
        ProcessRun run;
        run.argv = c.argv(dir);
        run.closedFds = {c.closedFd};
        // The lock folder is the test's own; no server listens, so quorbel fails to connect.
        run.env = {"XDG_RUNTIME_DIR=" + dir, "QUORBEL=" + dir};
        if (c.network) {
            std::vector<std::string> net = popserverEnv(dir);
            run.env.insert(run.env.end(), net.begin(), net.end());
        }
        ProcessResult r = runProcess(run);
        if (c.exitCode >= 0) {
            EXPECT_EQ(r.exitCode, c.exitCode);
        } else {
            EXPECT_GT(r.exitCode, 0);
        }
        EXPECT_EQ(afterHolderLine(readFile(dir + "/" + c.cleanFile)), c.cleanText);
        removeTree(dir);
    }
}

// The mail reader always gives a message on standard input; with none at all, an empty message
// must not be sent in its place.
TEST(StdFds, SendWithStandardInputClosedSendsNothing) {
    std::string dir = makeTestDir("stdfds-send");
    writeFile(dir + "/script.txt", "send +OK ready\n"
                                   "expect user alice\\r\n"
                                   "send +OK\n"
                                   "expect pass secret\\r\n"
                                   "send +OK logged in\n"
                                   "expect-close\n");
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0) << "popserver did not start in " << dir;
    ProcessRun run = sendWithStandardInputClosed(dir, "localhost");
    ProcessResult r = runProcess(run);
    waitPopServer(server);
    EXPECT_EQ(r.exitCode, 106);
    EXPECT_EQ(r.err, "   Unable to read the message from standard input : Bad file descriptor\n");
    EXPECT_EQ(popserverReceived(dir), "user alice\r\npass secret\r\n");
    EXPECT_EQ(popserverResult(dir), "met\n");
    removeTree(dir);
}

// By submission too: the message is read before any connection, so none is made.
TEST(StdFds, SubmissionWithStandardInputClosedSendsNothing) {
    std::string dir = makeTestDir("stdfds-submit");
    ProcessRun run = sendWithStandardInputClosed(dir, "smtps://localhost:4650");
    ProcessResult r = runProcess(run);
    EXPECT_EQ(r.exitCode, 106);
    EXPECT_EQ(r.err, "   Unable to read the message from standard input : Bad file descriptor\n");
    removeTree(dir);
}

// The break handler writes its message to descriptor 0 by design; started with 0 closed, the
// lock file would have been that descriptor and taken the message.
TEST(StdFds, BreakWithStandardInputClosedWritesIntoNoFile) {
    std::string dir = makeTestDir("stdfds-break");
    writeFile(dir + "/script.txt", "silent\n");
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0) << "popserver did not start in " << dir;
    ProcessRun run = sendWithStandardInputClosed(dir, "localhost");
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    // The lock is taken before the connection: once the server has the client, quorbel waits
    // for the greeting that never comes.
    for (int i = 0; i < 500 && !fileExists(dir + "/quorbel.lock"); ++i) {
        ::usleep(10000);
    }
    ::usleep(200000);
    ::kill(client, SIGINT);
    ProcessResult r = waitProcess(client, 20);
    stopPopServer(server);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(fileExists(dir + "/quorbel.lock"));
    EXPECT_EQ(afterHolderLine(readFile(dir + "/quorbel.lock")), "");
    removeTree(dir);
}

} // namespace
