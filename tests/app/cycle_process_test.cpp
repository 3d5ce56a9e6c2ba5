// The background receiver against the scripted POP server: a server that goes away and comes
// back, permanent failures, SIGUSR1 and SIGTERM (in every phase of a pass), --quiet, --check
// and --max-size.
#include "suitelimits.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/silentnames.h"
#include "tests/support/testcerts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TestCerts certs;
std::string certsDir;

const std::string kSmall = "From: Ann <ann@example.org>\n"
                           "Subject: Small one\n"
                           "\n"
                           "A few words.\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The most a receiver stopped by SIGTERM may take to end, seen from outside: the stop rules end
// it within 10 seconds (checked on when it says so), and its process's end on a loaded machine
// may add a few more; a wait that ignored SIGTERM would last until a time-out of a minute or
// more (the server's, the password command's sleep, the connect's retries).
constexpr double kEndedWithinSeconds = 20.0;

// What a receiver that SIGTERM stopped in the middle of a pass says, once.
const std::string kStoppedLine = "   Stopped by SIGTERM before the pass was done - what was not "
                                 "filed stays on the server for the next pass\n";

// A process that has ended: gone, or a zombie that its new parent has not reaped yet.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// Whether a socket of this network namespace is sending SYNs to 127.0.0.1:`port` (state
// SYN_SENT in /proc/net/tcp): a connect under way that nobody answers.
bool connectingTo(std::uint16_t port) {
    char remote[32];
    std::snprintf(remote, sizeof remote, " 0100007F:%04X 02 ", port);
    return readFile("/proc/net/tcp").find(remote) != std::string::npos;
}

std::string bigMessage(const std::string& subject) {
    std::string text = "From: Bob <bob@example.org>\nSubject: " + subject + "\n\n";
    while (text.size() < 20000) {
        text += std::string(70, 'x') + "\n";
    }
    return text;
}

// Each test: its own socket_wrapper network, trace, mail directory and lock folder; the
// server (maildrop mode, pop3s on port 995 with the test CA's certificate) when started.
class CycleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("cyclecerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        dir = makeTestDir("cy");
        mailDir = dir + "/mail";
        indexFile = dir + "/mail.idx";
        ::mkdir(mailDir.c_str(), 0700);
        ::mkdir((dir + "/run").c_str(), 0700);
        ::mkdir((dir + "/drop").c_str(), 0700);
        traceOn(dir);
    }
    void TearDown() override {
        if (client > 0) {
            ::kill(client, SIGKILL);
            waitProcess(client, 10);
        }
        stopServer();
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    std::vector<std::string> clientEnv() const { return quorbelClientEnv(dir, preloads); }
    // quorbel with `options` before -r, the pop3s form trusted by the test CA, and the rest.
    std::vector<std::string> urlArgs(const std::vector<std::string>& options,
                                     const std::string& cycle = "") const {
        std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-r", "pop3s://localhost", "alice", "secret", mailDir, indexFile});
        if (!cycle.empty()) {
            argv.push_back(cycle);
        }
        return argv;
    }
    void startMaildrop(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--maildrop", dir + "/drop", "--port", "995", "--cert",
                                   certs.server.cert, "--key", certs.server.key, "--tls-implicit"});
        server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    void stopServer() {
        if (server > 0) {
            stopPopServer(server);
            server = -1;
        }
        ::unlink(popserverSocketFile(dir, 995).c_str());
        ::unlink(popserverSocketFile(dir, 110).c_str());
    }
    ProcessResult run(const std::vector<std::string>& argv) {
        ProcessRun r;
        r.argv = argv;
        r.env = clientEnv();
        r.timeoutSeconds = 60;
        return runProcess(r);
    }
    void start(const std::vector<std::string>& argv) {
        ProcessRun r;
        r.argv = argv;
        r.env = clientEnv();
        client = startProcess(r, dir + "/quorbel.out", dir + "/quorbel.err");
        ASSERT_GT(client, 0);
    }
    // Ends the receiver with SIGTERM and returns its exit code.
    int terminate() { return terminateTimed().result.exitCode; }
    // Ends the receiver with SIGTERM: `said` times the line of a pass it stopped (kStoppedLine),
    // or `words` in the file at `path`, which the stop rules decide.
    StopTimes terminateTimed(const std::string& path = "", const std::string& words = "") {
        StopTimes stop = path.empty() ? stopProcess(client, dir + "/quorbel.err", kStoppedLine)
                                      : stopProcess(client, path, words);
        client = -1;
        return stop;
    }
    // An empty mail directory and maildrop, and a server that has heard nothing yet.
    void freshMailbox() {
        stopServer();
        removeTree(mailDir);
        removeTree(dir + "/drop");
        ::mkdir(mailDir.c_str(), 0700);
        ::mkdir((dir + "/drop").c_str(), 0700);
        for (const char* name : {"/received.bin", "/silent.txt", "/sessions.txt"}) {
            ::unlink((dir + name).c_str());
        }
        ::unlink(indexFile.c_str());
    }
    std::string out() const { return readFile(dir + "/quorbel.out"); }
    std::string err() const { return readFile(dir + "/quorbel.err"); }
    int sessions() const {
        std::string s = popserverSessions(dir);
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    // The messages filed (the hidden record files are not).
    int filed() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(mailDir)) {
            n += e.path().filename().string()[0] != '.';
        }
        return n;
    }
    int onServer() const {
        return static_cast<int>(
            std::distance(fs::directory_iterator(dir + "/drop"), fs::directory_iterator()));
    }

    std::string dir, mailDir, indexFile;
    std::vector<std::string> preloads; // for quorbel, ahead of socket_wrapper
    pid_t server = -1;
    pid_t client = -1;
};

TEST_F(CycleTest, ServerThatGoesAwayAndComesBack) {
    // No server yet: each pass fails to connect, and the waits grow from the cycle time.
    start(urlArgs({}, "1"));
    ASSERT_TRUE(
        waitUntil([&] { return err().find("next pass in 2 seconds") != std::string::npos; }, 20))
        << err();
    std::string before = err();
    EXPECT_NE(before.find("   This pass failed (status 14); the next pass in 1 seconds\n"),
              std::string::npos)
        << before;
    EXPECT_LT(before.find("in 1 seconds"), before.find("in 2 seconds"));

    // The server comes back with mail: the receiver, still alive, files it.
    writeFile(dir + "/drop/01.txt", kSmall);
    startMaildrop();
    ASSERT_TRUE(waitUntil([&] { return filed() == 1 && onServer() == 0; }, 30)) << err();

    // A pass that went well brings the cycle time back: the next failure waits 1 second again.
    stopServer();
    ASSERT_TRUE(waitUntil([&] { return occurrences(err(), "next pass in 1 seconds") == 2; }, 20))
        << err();
    EXPECT_EQ(terminate(), 0) << err();
    EXPECT_NE(out().find("Small one"), std::string::npos) << out();
}

// The name server goes away after the first pass: later passes keep the addresses found.
TEST_F(CycleTest, LookupThatFailsLaterKeepsTheAddressesFoundBefore) {
    writeFile(dir + "/drop/01.txt", kSmall);
    startMaildrop();
    preloads = {QUORBEL_ONELOOKUP_LIBRARY};
    start(urlArgs({}, "3600"));
    ASSERT_TRUE(waitUntil([&] { return filed() == 1 && sessions() == 1; }, 20)) << err();
    writeFile(dir + "/drop/02.txt", kSmall);
    ::kill(client, SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return filed() == 2 && sessions() == 2; }, 20)) << err();
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(err(), "");
#ifndef SUITE_NOTRACE
    EXPECT_NE(traceText(dir).find("the addresses found before are used"), std::string::npos);
#endif
}

TEST_F(CycleTest, PermanentFailuresAndTheBareFormEndTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> serverArgs; // nullopt-like: empty with `noServer`
        bool noServer;
        int exitCode;
    };
    std::vector<std::string> untrusted{suiteProgram("quorbel"),
                                       "-r",
                                       "pop3s://localhost",
                                       "alice",
                                       "secret",
                                       mailDir,
                                       indexFile,
                                       "1"};
    std::vector<std::string> bare{
        suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", mailDir, indexFile, "1"};
    const Case cases[] = {
        {"password refused", urlArgs({}, "1"), {"--pass", "other"}, false, 102},
        {"certificate not trusted", untrusted, {}, false, 18},
        {"bare form, no server", bare, {}, true, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/drop/01.txt", kSmall);
        if (!c.noServer) {
            startMaildrop(c.serverArgs);
        }
        ProcessResult r = run(c.argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err.find("next pass"), std::string::npos) << r.err;
        EXPECT_EQ(filed(), 0);
        EXPECT_EQ(onServer(), 1);
        stopServer();
    }
}

TEST_F(CycleTest, Usr1WakesAPassAndQuietShowsOnlyPassesWithMail) {
    startMaildrop();
    start(urlArgs({"--quiet"}, "3600"));
    ASSERT_TRUE(waitUntil([&] { return sessions() == 1; }, 20)) << err();
    // The first pass brought nothing: no banner, no date line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(out(), "");

    // Two messages: pipelined, filed as one group.
    writeFile(dir + "/drop/01.txt", kSmall);
    writeFile(dir + "/drop/02.txt", kSmall);
    ::kill(client, SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return sessions() == 2 && filed() == 2; }, 20)) << err();
    ::kill(client, SIGUSR1); // a pass with nothing: still no line
    ASSERT_TRUE(waitUntil([&] { return sessions() == 3; }, 20)) << err();
    EXPECT_EQ(terminate(), 0) << "SIGUSR1 never ends the receiver; SIGTERM ends it with 0";

    std::string shown = out();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3) << shown;
    EXPECT_NE(shown.find(" 20"), std::string::npos) << "the date line of the pass: " << shown;
    EXPECT_EQ(occurrences(shown, "Small one"), 2u) << shown;
    EXPECT_EQ(shown.find("   ["), shown.find('\n') + 1) << "the date line comes first";
    EXPECT_EQ(err(), "");
}

// SIGTERM while message 1 of 2 arrives, or while its DELE waits for an answer, and the server
// goes on within the grace: message 1 is filed and deleted, message 2 is never asked for,
// QUIT makes the DELE take effect, and the exit code is 0.
TEST_F(CycleTest, SigtermMidPassFinishesTheMessageAndQuits) {
    struct Case {
        const char* name;
        std::string text;     // the RETR answer after its status line
        std::string deleWait; // steps between the DELE and its answer
        std::string stopAt;   // SIGTERM once the server has heard this
    };
    const Case cases[] = {
        {"the text half-way",
         "send-raw From: Ann <ann@example.org>\\r\\n\n"
         "wait 1500\n"
         "send-raw Subject: Cut short\\r\\n\\r\\nThe whole text.\\r\\n.\\r\\n\n",
         "", "retr 1"},
        {"the text whole, its DELE answered late",
         "send-raw From: Ann <ann@example.org>\\r\\nSubject: Cut short\\r\\n\\r\\n"
         "The whole text.\\r\\n.\\r\\n\n",
         "wait 2000\n", "dele 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshMailbox();
        writeFile(dir + "/script.txt", "send +OK ready\n"
                                       "expect user alice\\r\n"
                                       "send +OK\n"
                                       "expect pass secret\\r\n"
                                       "send +OK\n"
                                       "expect stat\\r\n"
                                       "send +OK 2 200\n"
                                       "expect uidl\\r\n"
                                       "send -ERR no ids here\n"
                                       "expect CAPA\\r\n"
                                       "send -ERR no capabilities\n"
                                       "expect retr 1\\r\n"
                                       "send +OK message follows\n" +
                                           c.text + "expect dele 1\\r\n" + c.deleWait +
                                           "send +OK deleted\n"
                                           "expect quit\\r\n"
                                           "send +OK bye\n"
                                           "expect-close\n");
        server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
        start({suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", mailDir, indexFile,
               "60"});
        ASSERT_TRUE(waitUntil(
            [&] { return popserverReceived(dir).find(c.stopAt) != std::string::npos; }, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // what came is read
        StopTimes stop = terminateTimed();
        EXPECT_EQ(stop.result.exitCode, 0) << err();
        EXPECT_LT(stop.said, 10.0);
        EXPECT_LT(stop.ended, kEndedWithinSeconds);
        waitPopServer(server, 30);
        server = -1;
        EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
        EXPECT_EQ(popserverReceived(dir).find("retr 2"), std::string::npos);
        EXPECT_EQ(filed(), 1);
        EXPECT_NE(out().find("Cut short"), std::string::npos) << out();
        EXPECT_EQ(err(), "");
    }
}

// SIGTERM while a server says nothing, in each phase of a pass: the receiver ends with 0 within
// 10 seconds, at once where nothing is at stake and after the grace where a text is under way;
// it says so once, files nothing that did not come whole, deletes nothing, and the next pass
// (the server answering again) takes up what was left, filing nothing twice.
TEST_F(CycleTest, SigtermEndsAPassWhoseServerFellSilent) {
    struct Case {
        const char* name;
        std::vector<std::string> fault; // of the first session
        int messages;
        int filedByTheStop; // received whole before the silence: filed, not deleted
        int delesSent;
        bool atOnce; // nothing was at stake: no grace
    };
    const Case cases[] = {
        {"in the TLS handshake", {"--silent-at", "handshake"}, 1, 0, 0, true},
        {"before the greeting", {"--silent-at", "greeting"}, 1, 0, 0, true},
        {"after CAPA", {"--silent-at", "capa"}, 1, 0, 0, true},
        {"after PASS", {"--silent-at", "pass"}, 1, 0, 0, true},
        {"after STAT", {"--silent-at", "stat"}, 1, 0, 0, true},
        // Message 1 came whole, message 2 stops half-way: 1 is filed (the record keeps it), 2
        // is not, and neither gets a DELE.
        {"in the middle of a text", {"--silent-in-retr", "2"}, 2, 1, 0, false},
        {"after a DELE", {"--silent-at", "dele"}, 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshMailbox();
        for (int i = 1; i <= c.messages; ++i) {
            writeFile(dir + "/drop/0" + std::to_string(i) + ".txt",
                      "From: Ann <ann@example.org>\nSubject: Number " + std::to_string(i) +
                          "\n\nline 1\nline 2\nline 3\nline 4\n");
        }
        std::vector<std::string> serverArgs{"--faults-once"};
        serverArgs.insert(serverArgs.end(), c.fault.begin(), c.fault.end());
        startMaildrop(serverArgs);
        start(urlArgs({}, "60"));
        ASSERT_TRUE(waitUntil([&] { return popserverSilenced(dir) == "session 1: silent\n"; }, 20))
            << err();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it waits by now
        StopTimes stop = terminateTimed();
        EXPECT_EQ(stop.result.exitCode, 0) << err();
        EXPECT_LT(stop.said, 10.0);
        EXPECT_LT(stop.ended, kEndedWithinSeconds);
        if (c.atOnce) {
            EXPECT_LT(stop.said, kStopGraceMs / 1000.0) << "nothing was at stake";
        }
        EXPECT_EQ(err(), kStoppedLine);
        EXPECT_EQ(filed(), c.filedByTheStop);
        EXPECT_EQ(onServer(), c.messages);
        std::string heard = popserverReceived(dir);
        EXPECT_EQ(occurrences(heard, "dele"), static_cast<std::size_t>(c.delesSent)) << heard;
        EXPECT_EQ(heard.find("quit"), std::string::npos) << heard;

        // The next pass: everything filed once, and deleted.
        ProcessResult r = run(urlArgs({}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(filed(), c.messages);
        EXPECT_EQ(onServer(), 0);
        std::string index = readFile(indexFile);
        EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), c.messages) << index;
        for (int i = 1; i <= c.messages; ++i) {
            EXPECT_EQ(occurrences(index, "Number " + std::to_string(i)), 1u) << index;
        }
    }
}

// A password command that sleeps: SIGTERM ends it and everything it started, waits for it, and
// ends the run with 0 without a word about the command; no connection is made.
TEST_F(CycleTest, SigtermEndsASleepingPasswordCommandAndItsGroup) {
    writeFile(dir + "/drop/01.txt", kSmall);
    startMaildrop();
    const std::string helperFile = dir + "/helper.pid";
    start({suiteProgram("quorbel"), "--ca-file=" + certs.caFile,
           "--password-command=sleep 60 & echo $! >" + helperFile + "; wait", "-r",
           "pop3s://localhost", "alice", "-", mailDir, indexFile, "60"});
    ASSERT_TRUE(waitUntil([&] { return readFile(helperFile).find('\n') != std::string::npos; }, 20))
        << err();
    pid_t helper = static_cast<pid_t>(std::stol(readFile(helperFile)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopTimes stop = terminateTimed();
    EXPECT_EQ(stop.result.exitCode, 0) << err();
    EXPECT_LT(stop.said, kStopGraceMs / 1000.0);
    EXPECT_LT(stop.ended, kEndedWithinSeconds);
    EXPECT_EQ(err(), kStoppedLine);
    EXPECT_TRUE(waitUntil([&] { return processGone(helper); }, 10))
        << "the command's process group is killed with it";
    EXPECT_EQ(popserverReceived(dir), "");
    EXPECT_EQ(onServer(), 1);
}

// A connect that is never answered (the listener's backlog is full, so the kernel drops the
// SYN and the client keeps trying): SIGTERM ends it at once. Over the real loopback, which
// socket_wrapper cannot make wait.
TEST_F(CycleTest, SigtermEndsAConnectThatIsNeverAnswered) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ProcessRun r;
    r.argv = {suiteProgram("quorbel"),
              "-r",
              "pop3://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
              "alice",
              "secret",
              mailDir,
              indexFile,
              "60"};
    r.env = {"XDG_RUNTIME_DIR=" + dir + "/run", "QUORBEL=" + dir};
    client = startProcess(r, dir + "/quorbel.out", dir + "/quorbel.err");
    ASSERT_GT(client, 0);
    // SIGTERM before the pass began would end the run without a word: it is sent once the
    // connect is under way, however slowly the program started.
    EXPECT_TRUE(waitUntil([&] { return connectingTo(ntohs(address.sin_port)); }, 20)) << err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(err(), "") << "still connecting";
    StopTimes stop = terminateTimed();
    EXPECT_EQ(stop.result.exitCode, 0) << err();
    EXPECT_LT(stop.said, kStopGraceMs / 1000.0);
    EXPECT_LT(stop.ended, kEndedWithinSeconds);
    EXPECT_EQ(err(), kStoppedLine);
    ::close(filler);
    ::close(listener);
}

// SIGTERM while the lookup of the server's name waits for a name server that fell silent: at
// start-up (the first pass's lookup) or before a later pass, the receiver ends at once with 0,
// says so once for a pass that began, and files and deletes nothing.
TEST_F(CycleTest, SigtermEndsALookupWhoseNameServerFellSilent) {
    SilentNameServer names;
    std::string why;
    if (!names.start(dir, why)) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char* name;
        bool firstPass; // the first lookup is answered, a later one waits
        std::string err;
    };
    const Case cases[] = {
        {"at start-up", false, ""},
        {"before a later pass", true, kStoppedLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshMailbox();
        traceOn(dir);
        names.known(c.firstPass);
        names.forget();
        writeFile(dir + "/drop/01.txt", kSmall);
        startMaildrop();
        start({suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r", "pop3s://pop.test",
               "alice", "secret", mailDir, indexFile, "3600"});
        if (c.firstPass) {
            ASSERT_TRUE(waitUntil([&] { return filed() == 1 && sessions() == 1; }, 20)) << err();
            names.known(false);
            writeFile(dir + "/drop/02.txt", kSmall);
            ::kill(client, SIGUSR1);
        }
        ASSERT_TRUE(names.asked(20000)) << "the lookup asks the name server";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // At start-up the run ends without a word: where there is a trace, its line is timed.
#ifndef SUITE_NOTRACE
        StopTimes stop =
            terminateTimed(traceFilePath(dir), "Host lookup of pop.test stopped by SIGTERM");
#else
        StopTimes stop = terminateTimed();
#endif
        EXPECT_EQ(stop.result.exitCode, 0) << err();
        EXPECT_LT(stop.said, kStopGraceMs / 1000.0) << "nothing was at stake";
        EXPECT_LT(stop.ended, kEndedWithinSeconds);
        EXPECT_EQ(err(), c.err);
        EXPECT_EQ(filed(), c.firstPass ? 1 : 0);
        EXPECT_EQ(onServer(), 1);
        EXPECT_EQ(sessions(), c.firstPass ? 1 : 0);
#ifndef SUITE_NOTRACE
        EXPECT_NE(traceText(dir).find("Host lookup of pop.test stopped by SIGTERM"),
                  std::string::npos)
            << traceText(dir);
#endif
    }
}

// The index file held by the mail reader (it may not be opened for appending) while a pipelined
// pass files 100 messages in groups: SIGTERM in the pause after a failed open ends the pauses
// once the grace is over, and the receiver with 0. A reader that lets go within the grace still
// gets every filed message its index line; one that keeps the file costs the lines, said once
// with the advice to rebuild the index. Nothing is lost: what was not filed stays on the server,
// and the next pass files it, each message once.
TEST_F(CycleTest, SigtermWhileTheIndexIsHeldDuringFiling) {
    constexpr int kMessages = 100;
    struct Case {
        const char* name;
        int letGoMs; // after the SIGTERM the reader lets go of the index; -1: never
    };
    const Case cases[] = {
        {"the reader lets go within the grace", 1000},
        {"the reader keeps the index", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshMailbox();
        writeFile(indexFile, "");
        startMaildrop();
        start(urlArgs({}, "3600"));
        ASSERT_TRUE(waitUntil([&] { return sessions() == 1; }, 20)) << err();
        for (int i = 1; i <= kMessages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/%03d.txt", i);
            writeFile(dir + "/drop" + name, "From: Ann <ann@example.org>\nSubject: Number " +
                                                std::to_string(i) + "\n\nA few words.\n");
        }
        ASSERT_EQ(::chmod(indexFile.c_str(), 0444), 0);
        ::kill(client, SIGUSR1);
        ASSERT_TRUE(waitUntil([&] { return filed() >= static_cast<int>(kFolderSyncGroup); }, 20))
            << err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // in the first pause
        auto sent = std::chrono::steady_clock::now();
        auto since = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        };
        ::kill(client, SIGTERM);
        if (c.letGoMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.letGoMs));
            ::chmod(indexFile.c_str(), 0644);
        }
        // When each group gives up on the index (its line on standard error), in seconds after
        // the SIGTERM. Once the grace is over the tries are made at once: the groups filed after
        // it give up one after the other, without the 4.5 seconds of pauses (three tries, 1.5
        // seconds apart) that the group before the stop waits through. Times, not a bound on the
        // whole stop: a loaded machine stretches the filing itself by seconds.
        std::vector<double> gaveUp;
        while (!processGone(client) && since() < 60) {
            std::size_t said = occurrences(err(), "   Unable to append to index file ");
            while (gaveUp.size() < said) {
                gaveUp.push_back(since());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ProcessResult r = waitProcess(client, 30);
        double seconds = since();
        client = -1;
        EXPECT_EQ(r.exitCode, 0) << err();
        EXPECT_LT(seconds, kEndedWithinSeconds);
        for (std::size_t i = 2; i < gaveUp.size(); ++i) {
            EXPECT_LT(gaveUp[i] - gaveUp[i - 1], 4.0)
                << "group " << i + 1 << " waited between its tries after the grace";
        }
        std::string shown = err();
        std::string index = readFile(indexFile);
        int lines = static_cast<int>(std::count(index.begin(), index.end(), '\n'));
        if (c.letGoMs >= 0) {
            EXPECT_EQ(lines, filed()) << shown;
            EXPECT_EQ(shown.find("rebuild the index"), std::string::npos) << shown;
        } else {
            EXPECT_EQ(lines, 0);
            EXPECT_EQ(occurrences(shown, "Index lines could not be written to " + indexFile +
                                             " - the messages are filed; rebuild the index "
                                             "with brundel\n"),
                      1u)
                << shown;
        }
        EXPECT_LE(occurrences(shown, kStoppedLine), 1u) << shown;

        // The next pass files what stayed on the server; every message is filed once.
        ::chmod(indexFile.c_str(), 0644);
        ProcessResult next = run(urlArgs({}));
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(onServer(), 0);
        std::vector<int> copies(kMessages + 1, 0);
        for (const auto& e : fs::directory_iterator(mailDir)) {
            std::string text = readFile(e.path().string());
            std::size_t at = text.find("Subject: Number ");
            if (e.path().filename().string()[0] != '.' && at != std::string::npos) {
                ++copies[static_cast<std::size_t>(std::stoi(text.substr(at + 16)))];
            }
        }
        for (int i = 1; i <= kMessages; ++i) {
            EXPECT_EQ(copies[static_cast<std::size_t>(i)], 1) << "message " << i;
        }
    }
}

TEST_F(CycleTest, CheckCountsWithoutTouchingAnything) {
    startMaildrop();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
        std::string out;
    };
    // Case by case the maildrop grows; sizes count CR LF line ends.
    ProcessResult r = run(urlArgs({"--check"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "No new mail\n");

    writeFile(dir + "/drop/01.txt", kSmall);
    writeFile(dir + "/drop/02.txt", bigMessage("Large one"));
    std::uint64_t small = crlfText(kSmall).size();
    std::uint64_t big = crlfText(bigMessage("Large one")).size();
    const Case cases[] = {
        {"two new", {"--check"}, 0, "2 new messages, " + std::to_string(small + big) + " bytes\n"},
        {"quiet", {"--check", "--quiet"}, 0, ""},
        {"the large one not counted",
         {"--check", "--max-size=1000"},
         0,
         "1 new message, " + std::to_string(small) + " bytes\n"},
        {"none within the limit", {"--check", "--max-size=10", "--quiet"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = run(urlArgs(c.options));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(filed(), 0);
    EXPECT_EQ(onServer(), 2);
    for (const auto& e : fs::directory_iterator(mailDir)) {
        EXPECT_EQ(e.path().filename(), ".quorbel.lock") << "no record is written";
    }
    EXPECT_EQ(popserverReceived(dir).find("retr"), std::string::npos);
    EXPECT_EQ(popserverReceived(dir).find("dele"), std::string::npos);

    // With --keep only the ids not yet filed count.
    r = run(urlArgs({"--keep", "--max-size=1000"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(), 1);
    r = run(urlArgs({"--keep", "--check"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1 new message, " + std::to_string(big) + " bytes\n");
    r = run(urlArgs({"--keep", "--check", "--max-size=1000"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "No new mail\n");

    // --check makes one count: a cycle time is a usage error.
    r = run(urlArgs({"--check"}, "60"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--check"), std::string::npos) << r.err;
}

TEST_F(CycleTest, MaxSizeLeavesLargeMessagesAndNamesEachOnce) {
    writeFile(dir + "/drop/01.txt", kSmall);
    writeFile(dir + "/drop/02.txt", bigMessage("Large \x1b[31mone"));
    startMaildrop();
    ProcessResult r = run(urlArgs({"--max-size=1000"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string size = std::to_string(crlfText(bigMessage("Large \x1b[31mone")).size());
    std::string named = "   Message 2 of " + size +
                        " bytes is larger than --max-size=1000, left on the server: from "
                        "bob@example.org, subject \"Large ?[31mone\"\n";
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    EXPECT_EQ(filed(), 1);
    EXPECT_EQ(onServer(), 1);
    std::string bigFile;
    for (const auto& e : fs::directory_iterator(mailDir)) {
        if (e.path().extension() == ".big") {
            bigFile = e.path().string();
        }
    }
    ASSERT_FALSE(bigFile.empty());
    struct stat st {};
    ASSERT_EQ(::stat(bigFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Later passes stay silent about it, and leave it where it is.
    r = run(urlArgs({"--max-size=1000"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("larger than"), std::string::npos) << r.out;
    EXPECT_EQ(onServer(), 1);

    // Raised limit: it is fetched, and its id leaves the file.
    r = run(urlArgs({"--max-size=100000"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(), 2);
    EXPECT_EQ(onServer(), 0);
    EXPECT_EQ(readFile(bigFile), "quorbel messages named as too large 1\n");

    // A file others may write is refused before anything is fetched.
    writeFile(dir + "/drop/03.txt", kSmall);
    ::chmod(bigFile.c_str(), 0666);
    r = run(urlArgs({"--max-size=1000"}));
    EXPECT_EQ(r.exitCode, 45) << r.err;
    EXPECT_NE(r.err.find(bigFile), std::string::npos) << r.err;
    EXPECT_EQ(onServer(), 1);
}

// What --check and --max-size need of the server, refused: nothing is fetched, QUIT is said.
TEST_F(CycleTest, RefusedListAndUidlEndThePassWithTheirCodes) {
    const std::string upToStat = "send +OK ready\n"
                                 "expect user alice\\r\n"
                                 "send +OK\n"
                                 "expect pass secret\\r\n"
                                 "send +OK\n"
                                 "expect stat\\r\n"
                                 "send +OK 1 100\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string script; // after STAT
        int exitCode;
        const char* errHas;
    };
    const Case cases[] = {
        {"check, LIST refused",
         {"--check"},
         "expect list\\r\nsend -ERR no list\n",
         46,
         "LIST failed"},
        {"max-size, LIST refused",
         {"--max-size=10"},
         "expect uidl\\r\nsend -ERR no ids\nexpect list\\r\nsend -ERR no list\n",
         46,
         "LIST failed"},
        {"check, LIST of another count",
         {"--check"},
         "expect list\\r\nsend +OK\nsend 1 50\nsend 2 50\nsend .\n",
         46,
         "LIST line \"2 50\" cannot be used"},
        {"check --keep, no UIDL",
         {"--check", "--keep"},
         "expect list\\r\nsend +OK\nsend 1 100\nsend .\nexpect uidl\\r\nsend -ERR no\n",
         34,
         "--keep cannot tell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/script.txt",
                  upToStat + c.script + "expect quit\\r\nsend +OK bye\nexpect-close\n");
        server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
        std::vector<std::string> argv{suiteProgram("quorbel")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-r", "localhost", "alice", "secret", mailDir, indexFile});
        ProcessResult r = run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        waitPopServer(server, 30);
        server = -1;
        EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
        EXPECT_EQ(filed(), 0);
        stopServer();
        ::unlink((dir + "/received.bin").c_str());
    }
}

TEST_F(CycleTest, MaxSizeWithoutUidlNamesEveryPass) {
    writeFile(dir + "/drop/01.txt", bigMessage("Large one"));
    startMaildrop({"--no-uidl", "--no-top"});
    for (int pass = 0; pass < 2; ++pass) {
        ProcessResult r = run(urlArgs({"--max-size=1000"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("left on the server: (the server refuses TOP: sender and subject "
                             "unknown)"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(onServer(), 1);
    EXPECT_EQ(filed(), 0);
}

} // namespace
