// The quorbel program against the scripted POP server: arguments, prompt, start-up, dialogue,
// lock, cycle and break.
#include "app/startup.h"
#include "platform/namedlock.h"
#include "tests/support/forkrun.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the built quorbel program as a child process and judges it from outside: exit code,
// standard output and error, trace file, and what a local POP server received from it. The fixture
// gives each test its own folder, and the helpers start a server there, either as a maildrop or
// following a script, before the client runs. Tests that wait for quorbel to end use a blocking
// run. Tests of locks, cycles and prompts start it in the background or on a pseudo-terminal and
// act while it runs. Server accounts can arrive after the client has gone, so session counts are
// mostly polled.
constexpr const char* kLockName = "\\SEM\\QUORBEL\\LOCK";
// Both break tests wait for this text on the terminal, one at the password prompt and one while
// the receiver cycles, so the two ways out have to say the same thing.
constexpr const char* kBreakMessage = "\r\nVorlane POP Interface Exiting (User Break).\r\n";

#ifdef SUITE_NOTRACE
// Tests ask this constant in a plain if, so the checks for both kinds of build are always
// compiled, and only the branch that fits the build is run.
constexpr bool kTraced = false;
#else
constexpr bool kTraced = true;
#endif

// Counts line ends, not lines: "a\nb" gives 1, and a last line still being written is not counted
// until its newline is there. sessions() relies on this when it polls a file the server is
// writing.
int countLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Each test: its own folder with the socket_wrapper network, the trace file (present, so
// tracing is on), a mail directory, and a runtime folder for the lock.
class QuorbelTest : public ::testing::Test {
  protected:
    // The runtime folder is set in the environment of the test process itself, because the lock
    // tests call DosCreateSem here and must meet quorbel at the same lock under dir/run. The mail
    // directory and runtime folder have to exist before a client starts.
    void SetUp() override {
        dir = makeTestDir("q");
        mailDir = dir + "/mail";
        indexFile = dir + "/mail.idx";
        ::mkdir(mailDir.c_str(), 0700);
        ::mkdir((dir + "/run").c_str(), 0700);
        traceOn(dir);
        ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    }
    void TearDown() override {
        // Helpers that have already stopped or waited for the server set it to -1, so this stops
        // only one that a test left running and never acts twice on the same process id.
        if (server > 0) {
            stopPopServer(server);
        }
        // After a failure the folder stays, with its trace, server files and output for a look at
        // what happened.
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // With `preloads` ahead of socket_wrapper (see popserverEnv).
    std::vector<std::string> clientEnv(const std::vector<std::string>& preloads = {}) const {
        return quorbelClientEnv(dir, preloads);
    }
    std::vector<std::string> receiveArgs(const std::string& password = "secret") const {
        return {suiteProgram("quorbel"), "-r", "localhost", "alice", password, mailDir, indexFile};
    }
    // Blocks until quorbel ends or the 60 seconds are over. The input becomes its standard input,
    // which is where the send modes read the message from.
    ProcessResult run(const std::vector<std::string>& argv, const std::string& input = "") {
        ProcessRun r;
        r.argv = argv;
        r.env = clientEnv();
        r.input = input;
        r.timeoutSeconds = 60;
        return runProcess(r);
    }
    // Returns while quorbel is still running, with its output going to files that a test can read
    // meanwhile. The caller has to collect the process with waitProcess, since TearDown looks
    // after the server only.
    pid_t start(const std::vector<std::string>& argv) {
        ProcessRun r;
        r.argv = argv;
        r.env = clientEnv();
        return startProcess(r, dir + "/quorbel.out", dir + "/quorbel.err");
    }
    // The result of mkdir is not looked at, so a test may call this once for each of its cases and
    // find the folder already there. A failed ASSERT in a helper leaves only the helper: the
    // calling test is marked as failed but goes on.
    void startMaildrop(std::vector<std::string> args = {}) {
        ::mkdir((dir + "/drop").c_str(), 0700);
        // The maildrop words go in front, so whatever a test adds follows them. For
        // {"--refuse-user"} the server gets --maildrop, the drop folder, --refuse-user.
        args.insert(args.begin(), {"--maildrop", dir + "/drop"});
        server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    void startScript(const std::string& script) {
        writeFile(dir + "/script.txt", script);
        // The time limit of 20 seconds is shorter than the 30 that scriptResult waits, so a script
        // stuck on an expect can end by itself before the wait does.
        server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    // The verdict is read only after the server has ended. Tests that also compare the received
    // bytes call this first, so that the record they read is complete.
    std::string scriptResult() {
        waitPopServer(server, 30);
        server = -1;
        return popserverResult(dir);
    }
    // Stops the server and removes its socket file, so the next server's start is seen.
    void stopServer() {
        stopPopServer(server);
        server = -1;
        ::unlink(popserverSocketFile(dir).c_str());
    }
    std::string trace() const { return traceText(dir); }
    // Rests on the server writing one line for each session. The line comes once the client has
    // gone, so a test that has just seen quorbel end polls this with waitUntil.
    int sessions() const { return countLines(popserverSessions(dir)); }

    std::string dir, mailDir, indexFile;
    // Above zero while a server of this test runs, -1 when there is none. Whoever ends the server
    // has to set it back.
    pid_t server = -1;
};

TEST_F(QuorbelTest, MissingOrInvalidArgumentsShowTheUsage) {
    // Each row lacks something or has a wrong mode word. The last one is complete but for the
    // index file, so it comes closest to a valid receive command and does name the mail directory
    // checked at the end.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-r"},
        {"-x", "localhost", "alice", "secret", mailDir, indexFile},
        {"-s", "localhost", "alice"},
        {"-r", "localhost", "alice", "secret", mailDir},
    };
    for (const auto& words : cases) {
        std::vector<std::string> argv = {suiteProgram("quorbel")};
        argv.insert(argv.end(), words.begin(), words.end());
        traceOn(dir);
        ProcessResult r = run(argv);
        std::string shown = words.empty() ? "no words" : words[0] + " ...";
        EXPECT_EQ(r.exitCode, 1) << shown;
        EXPECT_EQ(r.out, startupUsageText()) << shown;
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with the program's name. Together with the next check it means a single line giving the
        // reason, while the usage itself goes to standard output.
        EXPECT_EQ(r.err.rfind("quorbel: ", 0), 0u) << shown << ": the reason comes first";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string t = trace();
        if (kTraced) {
            EXPECT_EQ(t.rfind("Quorbel: Starting execution (", 0), 0u) << t;
            // 37 is the length of the expected ending: 35 characters of text and the CR and LF.
            // The line has to be the very last in the trace, so nothing may be traced after it.
            EXPECT_EQ(t.substr(t.size() - 37), "Invalid/missing arguments - exiting\r\n") << t;
        } else {
            EXPECT_EQ(t, "") << "a build without tracing writes no trace at all";
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(mailDir)) << "nothing is touched before the checks";
}

// The options before the mode word and the URL forms of the server word: what is asked for
// is shown and ends at once; what is wrong is named on standard error, with the usage and 1.
TEST_F(QuorbelTest, OptionsAndServerWordsBeforeAnyConnection) {
    // The rejected rows are otherwise complete command lines with one thing wrong, so the word
    // named on standard error can only come from that. For example, 70000 is above 65535, the
    // highest TCP port, and --password-command stands beside a real password word instead of "-".
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::string errHas; // empty: standard error stays empty
        bool usage;
    } cases[] = {
        {{"--help"}, 0, "", true},
        {{"--version"}, 0, "", false},
        {{"--frobnicate", "-s", "localhost", "alice", "secret"}, 1, "--frobnicate", true},
        {{"--timeout=0", "-s", "pop3s://localhost", "alice", "secret"}, 1, "timeout", true},
        {{"-s", "ftp://localhost", "alice", "secret"}, 1, "ftp", true},
        {{"-s", "pop3s://bob@localhost", "alice", "secret"}, 1, "quorbel: ", true},
        {{"-s", "pop3s://localhost:70000", "alice", "secret"}, 1, "port", true},
        {{"-r", "smtps://localhost", "alice", "secret", mailDir, indexFile}, 1, "quorbel: ", true},
        {{"--password-command=echo x", "-s", "pop3s://localhost", "alice", "secret"},
         1,
         "With --password-command the password word must be \"-\"",
         true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {suiteProgram("quorbel")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 2 ? c.words[2] : ""));
        ProcessResult r = run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (c.errHas.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        }
        if (c.usage) {
            EXPECT_EQ(r.out, startupUsageText());
        } else {
            // Only --version comes here: it succeeds without the usage and its output begins with
            // the program's name.
            EXPECT_EQ(r.out.rfind("quorbel", 0), 0u) << r.out;
        }
        // The usage text is fixed (it names --client-secret); any other output must not hold
        // the password word.
        if (!c.usage) {
            EXPECT_EQ(r.out.find("secret"), std::string::npos);
        }
    }
}

TEST_F(QuorbelTest, ModeAndCycleWordsOfASinglePass) {
    startMaildrop();
    struct Case {
        std::vector<std::string> words; // after the program name
        std::string input;
        const char* banner; // expected on standard output, "" for none
    };
    // No cycle word, "0" and "000" all mean a cycle time of 0, which is one pass and then the end.
    // The capital mode letters do the same work as the small ones. The send row shows that words
    // after the password are ignored and that sending prints no banner.
    const Case cases[] = {
        {{"-R", "localhost", "alice", "secret", mailDir, indexFile}, "", "every 0 seconds ]"},
        {{"-r", "localhost", "alice", "secret", mailDir, indexFile, "0"}, "", "every 0 seconds ]"},
        {{"-r", "localhost", "alice", "secret", mailDir, indexFile, "000"},
         "",
         "every 0 seconds ]"},
        {{"-S", "localhost", "alice", "secret", "ignored", "words"}, "Subject: hi\n\nbody\n", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {suiteProgram("quorbel")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // One server serves all the rows, so each row is measured against the count before it and
        // not against a fixed number.
        int before = sessions();
        ProcessResult r = run(argv, c.input);
        std::string shown = c.words[0] + " " + c.words.back();
        EXPECT_EQ(r.exitCode, 0) << shown << "\n" << r.err;
        EXPECT_EQ(r.err, "") << shown;
        if (c.banner[0] != '\0') {
            EXPECT_NE(r.out.find(c.banner), std::string::npos) << shown << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out, "") << shown;
        }
        // Exactly one more session is wanted. The wait is needed because quorbel may have ended
        // before the server has written its line.
        EXPECT_TRUE(waitUntil([&] { return sessions() == before + 1; }, 10)) << shown;
    }
    EXPECT_EQ(popserverSessions(dir).find("quit refused"), std::string::npos);
    if (kTraced) {
        std::string t = trace();
        EXPECT_NE(t.find("QUORBEL Startup complete.\r\n"), std::string::npos);
        EXPECT_NE(t.find("QUORBEL finished - exiting\r\n"), std::string::npos);
        EXPECT_EQ(t.find("Cycle complete."), std::string::npos) << "a single pass only";
    }
}

TEST_F(QuorbelTest, EmptyMailDirectoryWordMeansTheCurrentDirectory) {
    startMaildrop();
    writeFile(dir + "/drop/01.txt", "Date: 15 Mar 94 10:20\nSubject: here\n\nbody\n");
    std::string work = dir + "/work";
    ::mkdir(work.c_str(), 0700);
    ProcessRun r;
    r.argv = {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", "", indexFile};
    r.env = clientEnv();
    // Only the child gets this working directory. The index file is given as a full path and is
    // not affected, so the filed message alone shows where the empty word led.
    r.cwd = work;
    ProcessResult result = runProcess(r);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fileExists(work + "/430F0A50.pop"));
}

// The start-up check of the mail directory makes no name there and empties nothing: a file
// under the old temporary name, still linked to a filed message, and a planted symbolic link
// keep their bytes and their kind.
TEST_F(QuorbelTest, StartUpTouchesNoFileOfTheMailDirectory) {
    startMaildrop();
    const std::string temp = mailDir + "/incoming.pop";
    const std::string link = mailDir + "/planted.pop";
    const std::string filed = mailDir + "/33020E14.pop";
    const std::string outside = dir + "/outside.txt";
    writeFile(filed, "Subject: kept\r\n\r\nbody\r\n");
    writeFile(outside, "not mail");
    // A hard link makes both names one file, so emptying the old temporary name would empty the
    // filed message as well. The content check on the filed name would catch that.
    ASSERT_EQ(::link(filed.c_str(), temp.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    ProcessResult r = run(receiveArgs());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(filed), "Subject: kept\r\n\r\nbody\r\n");
    EXPECT_EQ(readFile(temp), "Subject: kept\r\n\r\nbody\r\n");
    EXPECT_EQ(readFile(outside), "not mail");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to the outside file and hide
    // whether the name is still a link.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    // Two names still share the file. Had the temporary name been removed and made anew with the
    // same bytes, the count would be 1 although the content check passed.
    EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(QuorbelTest, StartUpFailuresEndTheRunBeforeAnyConnection) {
    // The server is up although no row should reach it: only a server that listens can show that
    // no connection was made.
    startMaildrop();
    writeFile(dir + "/readonly.idx", "");
    ::chmod((dir + "/readonly.idx").c_str(), 0444);
    writeFile(dir + "/plainfile", "");
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int exitCode;
        std::string err;
        const char* preload = nullptr; // a stand-in library for the run
    };
    // The trailing slash of "/plainfile/" is repeated as given in the message but dropped from the
    // suggested mkdir command. In the last row the escape byte 0x1b and the bell 0x07 both come
    // out as "?", so a host word cannot steer the terminal that shows the error.
    const Case cases[] = {
        {"mail directory missing",
         {"-r", "localhost", "alice", "secret", dir + "/nowhere", indexFile},
         4,
         "Unable to create files in mail directory " + dir + "/nowhere\n" +
             "   The mail directory " + dir + "/nowhere does not exist - create it (mkdir -m 700 " +
             dir + "/nowhere) or give another mail directory\n"},
        {"mail directory is a file",
         {"-r", "localhost", "alice", "secret", dir + "/plainfile/", indexFile},
         4,
         "Unable to create files in mail directory " + dir + "/plainfile/\n" +
             "   The mail directory " + dir + "/plainfile/ is not a folder - move that file away " +
             "and create the folder (mkdir -m 700 " + dir +
             "/plainfile), or give another mail directory\n"},
        {"read-only index file",
         {"-r", "localhost", "alice", "secret", mailDir, dir + "/readonly.idx"},
         6,
         "Unable to access output index file " + dir + "/readonly.idx\n"},
        {"numeric host address",
         {"-r", "10.1.2.3", "alice", "secret", mailDir, indexFile},
         8,
         "Invalid or unknown host '10.1.2.3'\n"},
        {"host name the resolver does not know",
         {"-s", "pop.example.invalid", "alice", "secret"},
         8,
         "Invalid or unknown host 'pop.example.invalid'\n",
         QUORBEL_NOHOSTS_LIBRARY},
        {"host word holding a terminal's escape sequence",
         {"-s", "pop\x1b]2;owned\x07.invalid", "alice", "secret"},
         8,
         "Invalid or unknown host 'pop?]2;owned?.invalid'\n",
         QUORBEL_NOHOSTS_LIBRARY},
    };
    for (const Case& c : cases) {
        ProcessRun command;
        command.argv = {suiteProgram("quorbel")};
        command.argv.insert(command.argv.end(), c.words.begin(), c.words.end());
        command.env = c.preload != nullptr ? clientEnv({c.preload}) : clientEnv();
        traceOn(dir);
        ProcessResult r = runProcess(command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (kTraced) {
            // The same words must be in the trace, with each line end turned into CR LF, so one
            // expected text serves for both places.
            EXPECT_NE(trace().find(crlfText(c.err)), std::string::npos) << c.name << "\n"
                                                                        << trace();
        }
    }
    // Asked once after the loop, which covers every row, since they all share this server and its
    // record.
    EXPECT_EQ(popserverReceived(dir), "") << "the server must see no connection";
    EXPECT_EQ(sessions(), 0);
}

TEST_F(QuorbelTest, RefusedConnectionNamesErrorSixtyOne) {
    // A server that has gone away: its socket is there, nobody listens on it.
    int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = popserverSocketFile(dir);
    // The comparison is strict because the copy below takes size() + 1 bytes, the ending zero
    // included.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file, and with no listen after it a connect is refused. Without the
    // file the failure would be a different one. Linux numbers a refused connection 111, so the 61
    // expected below shows the suite's own numbering.
    ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ProcessResult r = run(receiveArgs());
    ::close(gone);
    EXPECT_EQ(r.exitCode, 14);
    EXPECT_EQ(r.err, "Error 61 connecting to remote server\n"
                     "   Cannot connect to localhost port 110: Connection refused - nothing "
                     "listens there: is the server running, and is this its port?\n");
}

TEST_F(QuorbelTest, PasswordPromptWithoutATerminalFailsBeforeConnecting) {
    startMaildrop();
    // setsid leaves any terminal of the test run behind.
    std::vector<std::string> argv = receiveArgs("*");
    // With -w setsid waits for quorbel and passes on its exit code, which would otherwise be lost
    // when setsid forks. In a new session without a controlling terminal /dev/tty cannot be
    // opened, so the "*" word has nothing to read from.
    argv.insert(argv.begin(), {"/usr/bin/setsid", "-w"});
    ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No terminal to read the password from (/dev/tty) : "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Enter password"), std::string::npos);
    EXPECT_EQ(popserverReceived(dir), "");
}

TEST_F(QuorbelTest, UnknownServiceFallsBackToPort110) {
    startMaildrop();
    ProcessRun r;
    r.argv = receiveArgs();
    r.env = clientEnv({QUORBEL_NOSERVICES_LIBRARY});
    ProcessResult result = runProcess(r);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Can't determine port for POP server - trying 110.\n");
    EXPECT_TRUE(waitUntil([&] { return sessions() == 1; }, 10)) << popserverSessions(dir);
}

TEST_F(QuorbelTest, LoginSendsExactCommandsAndIgnoresTheSignOnLine) {
    // The greeting is -ERR, yet USER must follow, so only the answers to commands decide. After
    // the refused PASS the script expects the connection to close, which means that no QUIT is
    // sent.
    startScript("send -ERR greeting not judged\n"
                "expect user alice\\r\n"
                "send +OK\n"
                "expect pass pa ss\\tword\\r\n"
                "send -ERR wrong password\n"
                "expect-close\n");
    // The space and the tab are part of the password and have to reach the server unchanged, as
    // one argument of PASS.
    ProcessResult r = run(receiveArgs("pa ss\tword"));
    EXPECT_EQ(r.exitCode, 102);
    EXPECT_EQ(r.err, "   PASS failed.\n");
    EXPECT_EQ(scriptResult(), "met\n");
    EXPECT_EQ(popserverReceived(dir), "user alice\r\npass pa ss\tword\r\n");
    if (kTraced) {
        std::string t = trace();
        EXPECT_NE(t.find("Sign-on line: -ERR greeting not judged\r\n"), std::string::npos);
        EXPECT_NE(t.find("   PASS failed (rc=102).\r\n"), std::string::npos);
        EXPECT_EQ(t.find("pa ss"), std::string::npos) << "the password never reaches the trace";
    }
}

// The trace and standard error in one file, in the order they were written: every failure,
// from start-up, the cycle or the transport, traces first.
TEST_F(QuorbelTest, FailuresWriteTraceAndStandardErrorInTheirOrder) {
    // A row is one way to fail, with the texts it should leave. An empty serverArgs starts no
    // server, which is enough for failures that come before a connection.
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs; // maildrop faults; none: no server
        std::vector<std::string> words;
        const char* preload;
        int exitCode;
        // Each failure said, in order: its trace lines, then its words on standard error.
        std::vector<std::pair<std::string, std::string>> reports;
        bool traceFirst;
    };
    const std::string noDir = dir + "/nowhere";
    const std::string noDirCause = "   The mail directory " + noDir +
                                   " does not exist - create it (mkdir -m 700 " + noDir +
                                   ") or give another mail directory";
    const Case cases[] = {
        {"mail directory",
         {},
         {"-r", "localhost", "alice", "secret", noDir, indexFile},
         nullptr,
         4,
         {{"Unable to create files in mail directory " + noDir + "\r\n" + noDirCause + "\r\n",
           "Unable to create files in mail directory " + noDir + "\n" + noDirCause + "\n"}},
         true},
        {"unknown host",
         {},
         {"-s", "10.1.2.3", "alice", "secret"},
         nullptr,
         8,
         {{"Invalid or unknown host '10.1.2.3'\r\n", "Invalid or unknown host '10.1.2.3'\n"}},
         true},
        {"port fallback",
         {"--sessions", "1"},
         {"-r", "localhost", "alice", "secret", mailDir, indexFile},
         QUORBEL_NOSERVICES_LIBRARY,
         0,
         {{"Can't determine port for POP server - trying 110.\r\n",
           "Can't determine port for POP server - trying 110.\n"}},
         true},
        {"USER refused",
         {"--refuse-user"},
         {"-r", "localhost", "alice", "secret", mailDir, indexFile},
         nullptr,
         100,
         {{"   USER failed (rc=100).\r\n", "   USER failed.\n"}},
         true},
        {"connection closed before the sign-on line",
         {"--cut-after-lines", "0"},
         {"-r", "localhost", "alice", "secret", mailDir, indexFile},
         nullptr,
         201,
         {{"Error: Connection reset during popGetLine\r\n",
           "   \a\aConnection reset during popGetLine\n"}},
         true},
    };
    for (const Case& c : cases) {
        if (!c.serverArgs.empty()) {
            startMaildrop(c.serverArgs);
        }
        const std::string log = traceFilePath(dir);
        traceOn(dir);
        // The shell appends standard error to the trace file itself.
        ProcessRun command;
        // The word "sh" after the script is its $0 and the log path is $1; shift drops the path,
        // so "$@" is quorbel with its own words. Opening with >> puts each write at the end of the
        // file, so trace and standard error stand in the order they were written.
        command.argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"",
                        "sh",      log,  suiteProgram("quorbel")};
        command.argv.insert(command.argv.end(), c.words.begin(), c.words.end());
        command.env = c.preload != nullptr ? clientEnv({c.preload}) : clientEnv();
        ProcessResult r = runProcess(command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
        std::string both = readFile(log);
        std::string traced;
        std::string err;
        for (const auto& [t, e] : c.reports) {
            // Trace and error text are joined without a gap, so the search below succeeds only if
            // they follow each other directly in the shared file.
            traced += c.traceFirst ? t + e : e + t;
            err += e;
        }
        if (kTraced) {
            EXPECT_NE(both.find(traced), std::string::npos) << c.name << "\n" << both;
        } else {
            // Without tracing the file holds what came through standard error and nothing else, so
            // it can be compared as a whole.
            EXPECT_EQ(both, err) << c.name;
        }
        if (server > 0) {
            stopServer();
        }
    }
}

// A server that does not answer as a POP server ends the pass with a clear error, never with
// a silent success: replies out of step, a greeting that is no status line, a line without end.
TEST_F(QuorbelTest, HostileRepliesEndThePassWithTheirOwnCodes) {
    const std::string login = "send +OK ready\nexpect user alice\\r\nsend +OK\n"
                              "expect pass secret\\r\n";
    const std::string loggedIn = "user alice\r\npass secret\r\n";
    // The codes keep the kinds of failure apart: 206 for an answer that breaks the dialogue up to
    // STAT, 205 for a line over the limit (9000 digits against 8192 bytes), 209 for a bad answer
    // to RETR or DELE. Only the 209 rows still send QUIT. In the RETR row no DELE goes out, so the
    // message stays on the server.
    struct Case {
        const char* name;
        std::string script;
        int exitCode;
        std::string errHas;
        std::string received; // every byte the server got: nothing after the hostile reply
    } cases[] = {
        {"greeting that is no status line", "send-raw HTTP/1.0 200 OK\\r\\n\nexpect-close\n", 206,
         "The server's greeting is not a POP3 status line", ""},
        {"greeting that only begins like one", "send-raw +OKAY\\r\\n\nexpect-close\n", 206,
         "The server's greeting is not a POP3 status line", ""},
        {"one line too many before the greeting",
         "send-raw +OK hello\\r\\n+OK ready\\r\\n\nexpect-close\n", 206,
         "more than one line in answer to the connection", ""},
        {"one line too many after PASS",
         login + "send-raw +OK in\\r\\n+OK again\\r\\n\nexpect-close\n", 206,
         "more than one line in answer to PASS", loggedIn},
        {"STAT answer that is no status line",
         login + "send +OK\nexpect stat\\r\nsend HTTP/1.0 200 OK\nexpect-close\n", 206,
         "The server's answer \"HTTP/1.0 200 OK\" to STAT is no POP3 status line",
         loggedIn + "stat\r\n"},
        // Message text read as an answer: nothing more is asked but QUIT, so only DELEs of
        // messages filed take effect.
        {"RETR answer that is no status line",
         login + "send +OK\nexpect stat\\r\nsend +OK 1 40\nexpect uidl\\r\nsend -ERR\n"
                 "expect retr 1\\r\nsend Subject: text\nexpect quit\\r\nsend +OK\nexpect-close\n",
         209, "The server's answer \"Subject: text\" to RETR 1 is no POP3 status line",
         loggedIn + "stat\r\nuidl\r\nretr 1\r\nquit\r\n"},
        {"DELE answer that is no status line",
         login + "send +OK\nexpect stat\\r\nsend +OK 1 40\nexpect uidl\\r\nsend -ERR\n"
                 "expect retr 1\\r\nsend-raw +OK\\r\\nSubject: a\\r\\n\\r\\nb\\r\\n.\\r\\n\n"
                 "expect dele 1\\r\nsend b\nexpect quit\\r\nsend +OK\nexpect-close\n",
         209, "The server's answer \"b\" to DELE 1 is no POP3 status line",
         loggedIn + "stat\r\nuidl\r\nretr 1\r\ndele 1\r\nquit\r\n"},
        {"reply line that never ends",
         login + "send +OK\nexpect stat\\r\nsend-raw +OK " + std::string(9000, '9') +
             "\nexpect-close\n",
         205, "reply line of more than 8192 bytes", loggedIn + "stat\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startScript(c.script);
        ProcessResult r = run(
            {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", mailDir, indexFile});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // The server's own send may fail once quorbel has hung up on it, so the script's verdict
        // is not asked; what it received says that nothing more was sent.
        waitPopServer(server, 30);
        server = -1;
        // The whole record is compared, so one command too many fails the row. The files are
        // removed afterwards to let the next row start from its own server and its own bytes.
        EXPECT_EQ(popserverReceived(dir), c.received);
        ::unlink(popserverSocketFile(dir).c_str());
        ::unlink((dir + "/received.bin").c_str());
    }
}

// With no descriptor left for the socket (the event descriptor of SIGTERM and the two lock files
// take the last ones) the cycle ends with exit code 12 and the error number in the suite's
// numbering (24, as the host's). The shell closes descriptors 3 and 4 that the test may have
// been given (CTest hands its log on as 4 now and then), so the program and its libraries can
// still be opened.
TEST_F(QuorbelTest, SocketThatCannotBeMadeIsExitTwelve) {
    startMaildrop();
    const std::string log = traceFilePath(dir);
    ProcessRun command;
    // The redirections come before the limit and the limit before the program. A limit of 6 allows
    // descriptors 0 to 5: 0 to 2 are the standard ones, 3 to 5 go to the event descriptor and the
    // two lock files, and the socket would need a seventh.
    command.argv = {"/bin/sh", "-c", "exec 2>>\"$1\" 3>&- 4>&-; shift; ulimit -n 6; exec \"$@\"",
                    "sh", log};
    // The words begin with the program's path, so after the shell's shift they form the complete
    // command for exec.
    for (const std::string& word : receiveArgs()) {
        command.argv.push_back(word);
    }
    command.env = clientEnv();
    // The leak checker needs descriptors of its own at the end of a sanitizer build's run.
    command.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    ProcessResult r = runProcess(command);
    EXPECT_EQ(r.exitCode, 12) << r.err;
    // The trace has no descriptor to open its file with either, and so turns itself off.
    std::string both = readFile(log);
    // This 24 is the length of the expected line with its newline and only happens to equal the
    // error number. min keeps the start position from going below zero when the file is shorter,
    // so the comparison then fails with the text shown.
    EXPECT_EQ(both.substr(both.size() - std::min<std::size_t>(both.size(), 24)),
              "Error 24 opening socket\n")
        << both;
    EXPECT_EQ(popserverReceived(dir), "");
}

// A long password is neither cut on its way to the server nor shown anywhere.
TEST_F(QuorbelTest, LongPasswordGoesOutWholeAndIsMaskedInTheTrace) {
    // 300 characters, with different letters before and after the dash. A password cut at any
    // point loses some of the "w" part and no longer matches.
    const std::string password = std::string(150, 'p') + "-" + std::string(149, 'w');
    startMaildrop({"--pass", password});
    ProcessResult r = run(receiveArgs(password));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The newline in front ties the match to the start of a command line, and the CR LF behind it
    // to the end, so nothing may be cut or added.
    EXPECT_NE(popserverReceived(dir).find("\npass " + password + "\r\n"), std::string::npos);
    if (kTraced) {
        std::string t = trace();
        EXPECT_EQ(t.find("pppp"), std::string::npos) << t;
        // The mask has eight asterisks for a password of 300 characters, so it does not give the
        // length away.
        EXPECT_NE(t.find(" alice ******** " + mailDir + " "), std::string::npos) << t;
        EXPECT_NE(t.find("Sending: \"pass ********\"\r\n"), std::string::npos) << t;
    }
}

// A server that hangs up while the message goes out: the send error ends the run, no signal.
TEST_F(QuorbelTest, ServerClosingWhileTheMessageIsSentIsASendError) {
    startScript("send +OK ready\n"
                "expect user alice\\r\n"
                "send +OK\n"
                "expect pass secret\\r\n"
                "send +OK\n"
                "expect xtnd xmit\\r\n"
                "send +OK go ahead\n"
                "close\n");
    std::string message = "Subject: big\r\n\r\n";
    // Over 8 MiB in lines of 78 bytes, far more than socket buffers usually hold, so quorbel is
    // still writing when the server closes. A short message could be handed over completely before
    // the close was noticed.
    while (message.size() < 8 * 1024 * 1024) {
        message += std::string(76, 'x') + "\r\n";
    }
    ProcessResult r = run({suiteProgram("quorbel"), "-s", "localhost", "alice", "secret"}, message);
    // Writing to a closed connection raises SIGPIPE, which by default kills the process. Ending
    // with code 202 and a message shows that the failed write was handled as an error instead.
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.exitCode, 202) << r.err;
    // A hang-up with our bytes unread may be reported as a reset on the first failed send.
    EXPECT_TRUE(r.err == "   \a\aError 32 sending to POP socket : \n"
                         "   Sending to localhost port 110: Broken pipe\n" ||
                r.err == "   \a\aError 54 sending to POP socket : : Connection reset by peer \n"
                         "   Sending to localhost port 110: Connection reset by peer\n")
        << r.err;
    EXPECT_EQ(scriptResult(), "met\n");
}

TEST_F(QuorbelTest, RefusedCommandsEndTheRunWithTheirCodes) {
    struct Case {
        std::vector<std::string> serverArgs;
        std::string password;
        int exitCode;
        const char* err;
        const char* traced;
    };
    // Each row lets the dialogue get one step further before the refusal: at USER, at PASS through
    // a wrong password, and at QUIT after an otherwise good session. A refused QUIT still makes
    // the run fail.
    const Case cases[] = {
        {{"--refuse-user"}, "secret", 100, "   USER failed.\n", "   USER failed (rc=100).\r\n"},
        {{}, "wrong", 102, "   PASS failed.\n", "   PASS failed (rc=102).\r\n"},
        {{"--refuse-quit"}, "secret", 112, "   QUIT failed.\n", "   QUIT failed (rc=112).\r\n"},
    };
    for (const Case& c : cases) {
        startMaildrop(c.serverArgs);
        traceOn(dir);
        ProcessResult r = run(receiveArgs(c.password));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.err;
        EXPECT_EQ(r.err, c.err);
        if (kTraced) {
            EXPECT_NE(trace().find(c.traced), std::string::npos) << trace();
        }
        // Every row needs a server with other arguments at the same socket path, so the old one
        // has to be gone first.
        stopServer();
    }
}

// The prompt through a terminal: what the screen shows and what PASS carries.
TEST_F(QuorbelTest, PasswordPromptEchoesAsterisks) {
    struct Case {
        const char* word;
        std::string keys;
        std::string echo; // after the prompt, up to the two line ends
        std::string password;
    };
    // In the first row DEL takes back the "c": the echo is "\b \b" and "ab" is left. In the
    // second, DEL on an empty entry echoes nothing, the three backspaces remove "y" and "x" and
    // the third does nothing, so only "z" remains. "*secret" also prompts, and what follows the
    // asterisk is not the password. The last row shows that 300 keys are neither cut nor left
    // without echo.
    const Case cases[] = {
        {"*", "abc\x7f\r", "***\b \b", "ab"},
        {"*", "\x7fxy\b\b\bz\r", "**\b \b\b \b*", "z"},
        {"*secret", "s3\r", "**", "s3"},
        {"*", std::string(300, 'k') + "\r", std::string(300, '*'), std::string(300, 'k')},
    };
    for (const Case& c : cases) {
        // The server accepts only the password the row should end up with, so exit code 0 already
        // proves that the editing keys were applied.
        startMaildrop({"--pass", c.password});
        PtyChild child;
        if (!ptyStart(child, receiveArgs(c.word), clientEnv(), "")) {
            ADD_FAILURE() << c.word << ": no terminal for quorbel";
            // Needed before going on, or the next row would start its server while this one still
            // runs.
            stopServer();
            continue;
        }
        const std::string prompt = "Enter password for alice@localhost: ";
        EXPECT_TRUE(ptyWaitFor(child, prompt, 20)) << child.screen;
        ptyType(child, c.keys);
        ChildEnd end = ptyWait(child, 30);
        EXPECT_EQ(end.exitCode, 0) << c.word << "\n" << child.screen;
        std::size_t at = child.screen.find(prompt);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            // The two extra characters are the line ends after the last key. Comparing exactly
            // this stretch catches a stray echo, for instance from a backspace on an empty entry.
            EXPECT_EQ(child.screen.substr(at + prompt.size(), c.echo.size() + 2), c.echo + "\n\n")
                << c.keys;
        }
        EXPECT_NE(popserverReceived(dir).find("pass " + c.password + "\r\n"), std::string::npos);
        stopServer();
        ::unlink((dir + "/received.bin").c_str());
    }
}

TEST_F(QuorbelTest, BreakAtThePromptGivesTheEchoBack) {
    // Ctrl+C, and Ctrl+\ as the break key.
    for (const char* key : {"\x03", "\x1c"}) {
        SCOPED_TRACE("key " + std::to_string(key[0]));
        PtyChild child;
        if (!ptyStart(child, receiveArgs("*"), clientEnv(), "")) {
            ADD_FAILURE() << "no terminal for quorbel";
            continue;
        }
        EXPECT_TRUE(ptyWaitFor(child, "Enter password for alice@localhost: ", 20)) << child.screen;
        ptyType(child, "ab");
        // The two asterisks show that quorbel has taken both keys and is reading with the
        // terminal's echo off. Asking for the echo state earlier could meet it before the switch.
        EXPECT_TRUE(ptyWaitFor(child, "**", 10));
        EXPECT_FALSE(ptyEchoOn(child));
        ptyType(child, key);
        EXPECT_TRUE(ptyWaitFor(child, kBreakMessage, 10)) << child.screen;
        // The break must restore the echo, or the user's shell would be left typing blind. It is
        // asked after the message has been seen and before the child is collected.
        EXPECT_TRUE(ptyEchoOn(child));
        ChildEnd end = ptyWait(child, 10);
        EXPECT_EQ(end.exitCode, 1) << "key " << static_cast<int>(key[0]);
    }
}

TEST_F(QuorbelTest, LockHeldElsewhereGivesUpAfterFiveTries) {
    startMaildrop();
    HSEM held = -1;
    ASSERT_EQ(DosCreateSem(0, &held, kLockName), 0);
    auto begun = std::chrono::steady_clock::now();
    // The banner awaited below is the sign that the command line has been dealt with. Reading the
    // process list before that could still find the password word.
    pid_t pid = start(receiveArgs("hunter2"));
    ASSERT_GT(pid, 0);
    // The password word was copied and masked: the process list does not show it.
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(dir + "/quorbel.out").find("every") != std::string::npos; }, 20));
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
    // Also guards the check above: an empty or unreadable cmdline would hold no password either,
    // but it would not hold the mail directory.
    EXPECT_NE(cmdline.find(mailDir), std::string::npos) << "the other words stay";

    ProcessResult r = waitProcess(pid, 30);
    auto waited = std::chrono::steady_clock::now() - begun;
    // Released only after quorbel has ended, so the lock was never free during its tries.
    DosCloseSem(held);
    EXPECT_EQ(r.exitCode, 10);
    // The holder here is the test, which wrote no holder line into the lock file.
    EXPECT_EQ(readFile(dir + "/quorbel.err"),
              "Unable to obtain lock semaphore (rc = 183)\n"
              "   Another quorbel holds " +
                  dir +
                  "/run/quorbel.lock: it talks to a server for "
                  "this user. Wait until it has finished (a large message takes a while), then try "
                  "again\n");
    // Measured from before the start, and only a lower bound: it fails if quorbel gives up without
    // pausing between its tries, while a slow machine does no harm.
    EXPECT_GE(waited, std::chrono::milliseconds(7000)) << "five tries, each followed by a pause";
    EXPECT_EQ(popserverReceived(dir), "");
}

TEST_F(QuorbelTest, LockReleasedWithinTheTriesLetsTheRunGoOn) {
    startMaildrop();
    HSEM held = -1;
    ASSERT_EQ(DosCreateSem(0, &held, kLockName), 0);
    pid_t pid = start(receiveArgs());
    ASSERT_GT(pid, 0);
    // Two seconds are well inside the time quorbel keeps trying, at least seven by the test above,
    // so it should still be waiting when the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(sessions(), 0);
    DosCloseSem(held);
    ProcessResult r = waitProcess(pid, 30);
    EXPECT_EQ(r.exitCode, 0) << readFile(dir + "/quorbel.err");
    // The server writes its account of the session once it has seen the client go.
    EXPECT_TRUE(waitUntil([&] { return sessions() == 1; }, 10)) << popserverSessions(dir);
}

TEST_F(QuorbelTest, CyclingReceiverNeverHoldsTheLockWhilePausing) {
    startMaildrop();
    std::vector<std::string> argv = receiveArgs();
    argv.push_back("1");
    pid_t pid = start(argv);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return sessions() >= 1; }, 20));

    // Between cycles the lock is free: take it, and the next cycle has to wait for it.
    HSEM held = -1;
    // A cycle may be running at this moment and hold the lock, so taking it is tried again until a
    // pause comes. That it can be taken within 5 seconds is the proof that the pause leaves it
    // free.
    EXPECT_TRUE(waitUntil([&] { return DosCreateSem(0, &held, kLockName) == 0; }, 5));
    // Counted while the lock is held here, when no new dialogue can begin, so it is a fixed point
    // for the two checks that follow.
    int seen = sessions();
    // Long enough for two scans at a cycle of 1 second, and much shorter than the time after which
    // a waiting quorbel gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sessions(), seen) << "no dialogue while another process holds the lock";
    DosCloseSem(held);
    // The receiver must have survived the wait and take up its scans again once the lock is free.
    EXPECT_TRUE(waitUntil([&] { return sessions() > seen; }, 10));

    ::kill(pid, SIGTERM);
    // The output file is read only after the process has been collected, when nothing more can be
    // written to it.
    waitProcess(pid, 10);
    std::string out = readFile(dir + "/quorbel.out");
    EXPECT_NE(out.find("[ Startup Complete - New mail scan every 1 seconds ]\n\n"),
              std::string::npos);
    if (kTraced) {
        EXPECT_NE(trace().find("Cycle complete.\r\n"), std::string::npos);
    }
}

TEST_F(QuorbelTest, CycleTimeWhoseMillisecondsOverflowPausesInFull) {
    startMaildrop();
    // 4294968 s is 4294968000 ms, which cut to 32 bits would be a pause of 704 ms.
    std::vector<std::string> argv = receiveArgs();
    argv.push_back("4294968");
    pid_t pid = start(argv);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return sessions() >= 1; }, 20));
    // A pause cut to 704 ms would allow about three more sessions in 2500 ms, so a count still at
    // 1 shows that the long pause is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sessions(), 1);
    ::kill(pid, SIGTERM);
    waitProcess(pid, 10);
    EXPECT_NE(readFile(dir + "/quorbel.out").find("every 4294968 seconds"), std::string::npos);
}

TEST_F(QuorbelTest, CyclingReceiverRunsIdleUntilTheUserBreaks) {
    startMaildrop();
    std::vector<std::string> argv = receiveArgs();
    argv.push_back("1");
    PtyChild child;
    ASSERT_TRUE(ptyStart(child, argv, clientEnv(), ""));
    // Two sessions mean that a full pause lies behind the receiver, so it has entered its cycle
    // before the scheduling class is asked.
    ASSERT_TRUE(waitUntil([&] { return sessions() >= 2; }, 20)) << popserverSessions(dir);
    EXPECT_EQ(::sched_getscheduler(child.pid), SCHED_IDLE);
    // Typed into the pseudo-terminal, Ctrl+C arrives as it would from a user. The break ends the
    // cycle with the same message and the same exit code 1 as at the prompt.
    ptyType(child, "\x03");
    EXPECT_TRUE(ptyWaitFor(child, kBreakMessage, 10)) << child.screen;
    ChildEnd end = ptyWait(child, 10);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_NE(child.screen.find("every 1 seconds"), std::string::npos);
}

} // namespace
