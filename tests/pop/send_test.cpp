// tests/pop/send_test.cpp — quorbel -s against the scripted POP server, checked byte for byte.
#include "tests/support/forkrun.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the server receives before the message: the login and the XTND XMIT command.
const std::string kLoginAndXmit = "user alice\r\npass secret\r\nxtnd xmit\r\n";
// What follows the message when all goes well: the end line and QUIT.
const std::string kEndAndQuit = ".\r\nquit\r\n";

// The login with `password`, then `rest` from the server's answer to XTND XMIT on.
std::string scriptAfterXmit(const std::string& rest, const std::string& password = "secret") {
    return "send +OK ready\n"
           "expect user alice\\r\n"
           "send +OK\n"
           "expect pass " +
           password +
           "\\r\n"
           "send +OK logged in\n"
           "expect xtnd xmit\\r\n" +
           rest;
}

// From XTND XMIT on, a message that is accepted: the server reads it up to its end line.
const std::string kAcceptedAfterXmit = "send +OK send it\n"
                                       "expect-until .\\r\n"
                                       "send +OK accepted\n"
                                       "expect quit\\r\n"
                                       "send +OK bye\n"
                                       "close\n";

// The dialogue of a message that is accepted.
const std::string kAcceptingScript = scriptAfterXmit(kAcceptedAfterXmit);

struct SendRun {
    ProcessResult client;
    std::string received; // every byte the server received
    std::string script;   // "met\n" when the server's script was met
    std::string trace;    // the trace file, switched on before the run
};

// The trace file and the lock file of the test's own, so tests in parallel never meet.
std::vector<std::string> ownFiles(const std::string& dir) {
    return {"QUORBEL=" + dir + "/", "XDG_RUNTIME_DIR=" + dir};
}

std::vector<std::string> clientEnv(const std::string& dir) {
    std::vector<std::string> env = popserverEnv(dir);
    for (const std::string& e : ownFiles(dir)) {
        env.push_back(e);
    }
    return env;
}

// Runs `client` with `input` on standard input against `server`, a server of `dir` that ends
// by itself, and takes what both saw.
SendRun clientRun(const std::string& dir, ProcessRun client, const std::string& input,
                  pid_t server) {
    SendRun run;
    client.input = input;
    run.client = runProcess(client);
    waitPopServer(server, 30);
    run.received = popserverReceived(dir);
    run.script = popserverResult(dir);
    run.trace = traceText(dir);
    return run;
}

// Runs `quorbel -s localhost alice secret` with `input` on standard input against `script`.
SendRun runSend(const std::string& name, const std::string& script, const std::string& input) {
    std::string dir = makeTestDir(name);
    writeFile(dir + "/script.txt", script);
    traceOn(dir);
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    EXPECT_GT(server, 0) << "popserver did not start in " << dir;
    if (server <= 0) {
        return {};
    }
    ProcessRun client;
    client.argv = {suiteProgram("quorbel"), "-s", "localhost", "alice", "secret"};
    client.env = clientEnv(dir);
    return clientRun(dir, client, input, server);
}

// A network namespace with a real loopback, for lines longer than socket_wrapper passes in
// one send (it cuts every send at its MTU, 32768 bytes at most, which quorbel would rightly
// report as a short send). Needs root; empty `name` when it could not be made.
const char* const kIp = "/usr/sbin/ip";

bool runQuietly(const std::vector<std::string>& argv);

// Removed with the test's end however it ends, a failed assertion included.
struct LoopbackNamespace {
    std::string name;
    LoopbackNamespace() = default;
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
    ~LoopbackNamespace() {
        if (!name.empty()) {
            runQuietly({kIp, "netns", "del", name});
        }
    }
};

bool runQuietly(const std::vector<std::string>& argv) {
    ProcessRun run;
    run.argv = argv;
    run.timeoutSeconds = 20;
    return runProcess(run).exitCode == 0;
}

void makeLoopbackNamespace(LoopbackNamespace& ns, const std::string& tag) {
    if (::geteuid() != 0) {
        return;
    }
    std::string name = "qsend" + std::to_string(::getpid()) + tag;
    if (!runQuietly({kIp, "netns", "add", name})) {
        return;
    }
    if (!runQuietly({kIp, "netns", "exec", name, kIp, "link", "set", "lo", "up"})) {
        runQuietly({kIp, "netns", "del", name});
        return;
    }
    ns.name = name;
}

void removeLoopbackNamespace(LoopbackNamespace& ns) {
    if (!ns.name.empty()) {
        runQuietly({kIp, "netns", "del", ns.name});
        ns.name.clear();
    }
}

// True once the process `pid` has a socket listening on 127.0.0.1:110 in its namespace.
bool listensOnPop(pid_t pid) {
    std::string table = readFile("/proc/" + std::to_string(pid) + "/net/tcp");
    // Local address 127.0.0.1:110 in the kernel's hexadecimal form, state 0A (listen).
    std::size_t at = table.find(" 0100007F:006E 00000000:0000 0A ");
    return at != std::string::npos;
}

// runSend inside `ns`, over the namespace's own loopback instead of socket_wrapper.
SendRun runSendOnLoopback(const LoopbackNamespace& ns, const std::string& name,
                          const std::string& script, const std::string& input) {
    std::string dir = makeTestDir(name);
    writeFile(dir + "/script.txt", script);
    traceOn(dir);
    ProcessRun server;
    // "ip netns exec" replaces itself with the server, so the pid is the server's own.
    server.argv = {kIp,
                   "netns",
                   "exec",
                   ns.name,
                   popserverProgram(),
                   "--dir",
                   dir,
                   "--script",
                   dir + "/script.txt",
                   "--timeout",
                   "20"};
    pid_t pid = startProcess(server, dir + "/popserver.out", dir + "/popserver.err");
    EXPECT_GT(pid, 0);
    if (pid <= 0) {
        return {};
    }
    for (int tries = 0; tries < 1000 && !listensOnPop(pid); ++tries) {
        ::usleep(10000);
    }
    EXPECT_TRUE(listensOnPop(pid)) << readFile(dir + "/popserver.err");
    ProcessRun client;
    client.argv = {kIp,  "netns",     "exec",  ns.name, suiteProgram("quorbel"),
                   "-s", "localhost", "alice", "secret"};
    client.env = ownFiles(dir);
    return clientRun(dir, client, input, pid);
}

// In a forked child: quorbel -s localhost alice `password` with the environment `env`. Returns
// only when it could not be started.
int execSend(const std::string& program, const std::vector<std::string>& env,
             const char* password) {
    for (const std::string& e : env) {
        std::string name = e.substr(0, e.find('='));
        ::setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const char* word : {program.c_str(), "-s", "localhost", "alice", password}) {
        args.push_back(const_cast<char*>(word));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
}

TEST(SendDialogue, SmallMessageGoesOutWholeBetweenLoginAndQuit) {
    SendRun run = runSend("dialogue", kAcceptingScript, "Subject: hi\n\nHello there\n");

    EXPECT_EQ(run.received, "user alice\r\npass secret\r\nxtnd xmit\r\n"
                            "Subject: hi\r\n\r\nHello there\r\n.\r\nquit\r\n");
    EXPECT_EQ(run.script, "met\n");
    EXPECT_EQ(run.client.exitCode, 0);
    EXPECT_EQ(run.client.out, "") << "send mode without a prompt writes nothing to stdout";
    EXPECT_EQ(run.client.err, "");
    if constexpr (dbgBuiltIn) {
        EXPECT_TRUE(
            inOrder(run.trace, {"Now sending message\r\n", "Sending: \"xtnd xmit\"\r\n",
                                "Received: \"+OK send it\"\r\n", "Received: \"+OK accepted\"\r\n",
                                "Message transmitted\r\n", "Sending: \"quit\"\r\n"}))
            << run.trace;
    } else {
        EXPECT_EQ(run.trace, "");
    }
}

struct InputCase {
    const char* name;
    std::string input;
    std::string sent; // the message lines as the server receives them
};

// The message went out as `sent` between the login and QUIT, and the run ended well, silent.
void expectSentWhole(const SendRun& run, const std::string& sent) {
    EXPECT_EQ(run.received, kLoginAndXmit + sent + kEndAndQuit);
    EXPECT_EQ(run.script, "met\n");
    EXPECT_EQ(run.client.exitCode, 0);
    EXPECT_EQ(run.client.out, "");
    EXPECT_EQ(run.client.err, "");
}

TEST(SendDialogue, InputLinesGoOutEndedByCrLfAndDotStuffed) {
    const std::vector<InputCase> cases = {
        {"empty input sends the end line at once", "", ""},
        {"a lone dot gets a second dot", "a\n.\nb\n", "a\r\n..\r\nb\r\n"},
        {"a line beginning with a dot gets one more", ".profile is attached\n..\n",
         "..profile is attached\r\n...\r\n"},
        {"a dot inside a line is left alone", "a.b .\n", "a.b .\r\n"},
        {"CR LF and LF alone both end a line", "one\r\ntwo\nthree\r\n", "one\r\ntwo\r\nthree\r\n"},
        {"empty lines go out as CR LF alone", "\n\r\nend\n", "\r\n\r\nend\r\n"},
        {"a CR inside a line is kept", "a\rb\n\r\r\n", "a\rb\r\n\r\r\n"},
        {"a last line without a line end is sent", "first\nlast", "first\r\nlast\r\n"},
        {"a last line of a dot without a line end is stuffed", "first\n.", "first\r\n..\r\n"},
        {"Ctrl+Z in a line ends the message there", "kept\nhalf\x1Agone\nalso gone\n",
         "kept\r\nhalf\r\n"},
        {"Ctrl+Z at a line start ends the message there", "kept\n\x1A.\nrest\n", "kept\r\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InputCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SendRun run = runSend("input" + std::to_string(i), kAcceptingScript, c.input);
        expectSentWhole(run, c.sent);
    }
}

TEST(SendDialogue, LongLinesGoOutWholeInOneSend) {
    LoopbackNamespace ns;
    makeLoopbackNamespace(ns, "long");
    if (ns.name.empty()) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    const std::string longLine(100000, 'x');
    const std::vector<InputCase> cases = {
        {"a 100000-character line", "short\n" + longLine + "\nnext\n",
         "short\r\n" + longLine + "\r\nnext\r\n"},
        {"a 100000-character dot line without a line end", "." + longLine,
         ".." + longLine + "\r\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InputCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SendRun run = runSendOnLoopback(ns, "long" + std::to_string(i), kAcceptingScript, c.input);
        expectSentWhole(run, c.sent);
    }
    removeLoopbackNamespace(ns);
}

// The server that takes the message apart again: every line that began with a dot arrives as
// the sender wrote it, and the message is not cut short at a lone dot.
TEST(SendDialogue, ServerStoresTheMessageAsWritten) {
    std::string dir = makeTestDir("roundtrip");
    std::string maildrop = dir + "/maildrop";
    std::string outbox = dir + "/outbox";
    std::filesystem::create_directories(maildrop);
    traceOn(dir);
    pid_t server = startPopServer(
        dir, {"--maildrop", maildrop, "--store", outbox, "--sessions", "1", "--timeout", "20"});
    ASSERT_GT(server, 0);
    ProcessRun client;
    client.argv = {suiteProgram("quorbel"), "-s", "localhost", "alice", "secret"};
    client.env = clientEnv(dir);
    client.input = "To: bob\n\n.profile is attached\n.\n..\nstill here\nno line end";
    ProcessResult result = runProcess(client);
    waitPopServer(server, 30);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outbox + "/xmit-001.txt"),
              "To: bob\r\n\r\n.profile is attached\r\n.\r\n..\r\nstill here\r\nno line end\r\n");
    EXPECT_EQ(popserverSessions(dir), "session 1: quit, deleted 0\n");
}

struct RefusalCase {
    const char* name;
    std::string afterXmit; // the server's part from its answer to XTND XMIT on
    std::string input;
    int exitCode;
    std::string err;
    std::string traced;   // the failure's trace line
    std::string received; // everything the server got
};

// After "XMIT failed." the server's reply, through the terminal filter, and the way that works.
const std::string kXmitHint = "   It does not take mail through POP: send through its submission "
                              "service with the server word smtp://HOST or smtps://HOST instead\n";

TEST(SendFailure, RefusedCommandEndsWithoutQuitOrSuccess) {
    const std::vector<RefusalCase> cases = {
        {"XTND XMIT refused: nothing of the message is sent",
         "send -ERR unknown command\x1b[2J\nexpect-close\n", "Subject: x\n\nbody\n", 104,
         "   XMIT failed.\n   The server answered: -ERR unknown command?[2J\n" + kXmitHint,
         "   XMIT failed (rc=104).\r\n", kLoginAndXmit},
        {"message refused after its end line",
         "send +OK send it\nexpect-until .\\r\nsend -ERR no recipients\nexpect-close\n",
         "Subject: x\n\nbody\n", 106, "   Message Transmission failed.\n",
         "   Message Transmission failed (rc=106).\r\n",
         kLoginAndXmit + "Subject: x\r\n\r\nbody\r\n.\r\n"},
        {"a reply that is not '+' counts as refused", "send OK go ahead\nexpect-close\n", "body\n",
         104, "   XMIT failed.\n   The server answered: OK go ahead\n" + kXmitHint,
         "   XMIT failed (rc=104).\r\n", kLoginAndXmit},
        // The one shape rule of every reply: "+OK" alone or before a blank.
        {"a reply that only begins with '+' counts as refused",
         "send +OKAY go ahead\nexpect-close\n", "body\n", 104,
         "   XMIT failed.\n   The server answered: +OKAY go ahead\n" + kXmitHint,
         "   XMIT failed (rc=104).\r\n", kLoginAndXmit},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefusalCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SendRun run = runSend("refused" + std::to_string(i), scriptAfterXmit(c.afterXmit), c.input);
        EXPECT_EQ(run.client.exitCode, c.exitCode);
        EXPECT_EQ(run.client.err, c.err);
        EXPECT_EQ(run.client.out, "");
        EXPECT_EQ(run.received, c.received);
        EXPECT_EQ(run.script, "met\n");
        if constexpr (dbgBuiltIn) {
            EXPECT_NE(run.trace.find(c.traced), std::string::npos) << run.trace;
        }
        EXPECT_EQ(run.trace.find("Message transmitted"), std::string::npos);
    }
}

// A NUL byte would end the line early and lose the rest of it without a word: the message is
// not finished with its end line, so the server drops it, and the run fails.
TEST(SendFailure, MessageWithANulByteIsNotSentCut) {
    SendRun run = runSend("nul", scriptAfterXmit("send +OK send it\nexpect-close\n"),
                          std::string("Subject: x\n\nbefore\nhalf\0gone\nafter\n", 35));
    EXPECT_EQ(run.client.exitCode, 106);
    EXPECT_EQ(run.client.err, "   Message holds a NUL byte and cannot be sent\n");
    EXPECT_EQ(run.client.out, "");
    EXPECT_EQ(run.received, kLoginAndXmit + "Subject: x\r\n\r\nbefore\r\n");
    EXPECT_EQ(run.script, "met\n");
    EXPECT_EQ(run.trace.find("Message transmitted"), std::string::npos);
    if constexpr (dbgBuiltIn) {
        EXPECT_NE(run.trace.find("   Message holds a NUL byte and cannot be sent\r\n"),
                  std::string::npos);
    }
}

TEST(SendFailure, ConnectionCutWhileSendingIsNeverASuccess) {
    // Two megabytes in lines of 100: far more than the socket buffers hold, so the cut finds
    // quorbel still sending.
    std::string bulk;
    for (int i = 0; i < 20000; ++i) {
        bulk += std::string(99, 'm') + "\n";
    }
    struct CutCase {
        const char* name;
        std::string afterXmit;
        std::string input;
    };
    const std::vector<CutCase> cases = {
        {"cut in the middle of the message", "send +OK send it\nexpect-any\nclose\n", bulk},
        {"cut before the verdict on the message", "send +OK send it\nexpect-until .\\r\nclose\n",
         "Subject: x\n\nbody\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CutCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SendRun run = runSend("cut" + std::to_string(i), scriptAfterXmit(c.afterXmit), c.input);
        const int code = run.client.exitCode;
        EXPECT_TRUE(code == 201 || code == 202) << "exit code " << code;
        if (code == 201) {
            // The end line may have gone out: whether the message arrived is unknown.
            EXPECT_EQ(run.client.err.rfind("   \a\aConnection reset during popGetLine\n", 0), 0u)
                << run.client.err;
            EXPECT_NE(run.client.err.find("The message may have been delivered"), std::string::npos)
                << run.client.err;
        } else {
            EXPECT_EQ(run.client.err.rfind("   \a\aError ", 0), 0u) << run.client.err;
            EXPECT_NE(run.client.err.find(" sending to POP socket : "), std::string::npos)
                << run.client.err;
        }
        EXPECT_EQ(run.client.out, "");
        EXPECT_EQ(run.trace.find("Message transmitted"), std::string::npos);
        EXPECT_EQ(run.received.find("quit\r\n"), std::string::npos);
    }
}

// Standard input that fails to read (a directory here) has lost part of the message: the end
// line is never sent, so the server drops what it got, and the run does not end as a success.
TEST(SendFailure, UnreadableInputIsNeverSentAsAWholeMessage) {
    std::string dir = makeTestDir("unreadable");
    writeFile(dir + "/script.txt", scriptAfterXmit("send +OK send it\nexpect-close\n"));
    traceOn(dir);
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0);
    const std::string program = suiteProgram("quorbel");
    const std::vector<std::string> env = clientEnv(dir);
    const std::string errFile = dir + "/err.txt";
    std::string reported;
    ChildEnd end = runForked(
        [&](int) {
            int input = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (input < 0 || err < 0 || ::dup2(input, 0) < 0 || ::dup2(err, 2) < 0) {
                return 126;
            }
            return execSend(program, env, "secret");
        },
        reported);
    waitPopServer(server, 30);

    EXPECT_EQ(end.exitCode, 106);
    EXPECT_EQ(readFile(errFile),
              "   Unable to read the message from standard input : Is a directory\n");
    EXPECT_EQ(popserverReceived(dir), kLoginAndXmit);
    EXPECT_EQ(popserverResult(dir), "met\n");
    std::string trace = traceText(dir);
    EXPECT_EQ(trace.find("Message transmitted"), std::string::npos);
    if constexpr (dbgBuiltIn) {
        EXPECT_NE(trace.find("   Unable to read the message from standard input : "),
                  std::string::npos);
    }
}

// The mail reader starts quorbel with "*" for the password: the password is typed at the
// terminal while standard input carries the message.
TEST(SendPrompt, PasswordFromTerminalMessageFromStandardInput) {
    std::string dir = makeTestDir("prompt");
    std::string script = scriptAfterXmit(kAcceptedAfterXmit, "s3cret");
    writeFile(dir + "/script.txt", script);
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0);

    int message[2];
    ASSERT_EQ(::pipe(message), 0);
    const std::string text = "Subject: typed\n\nsecret-free body\n";
    ASSERT_EQ(::write(message[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(message[1]);

    const std::string program = suiteProgram("quorbel");
    const std::vector<std::string> env = clientEnv(dir);
    PtyChild child;
    ASSERT_TRUE(ptyFork(child, [&]() {
        ::dup2(message[0], 0);
        ::close(message[0]);
        ::signal(SIGINT, SIG_DFL);
        return execSend(program, env, "*");
    }));
    ::close(message[0]);

    const std::string prompt = "Enter password for alice@localhost: ";
    EXPECT_TRUE(ptyWaitFor(child, prompt, 20)) << child.screen;
    ptyType(child, "s3cret\r");
    ChildEnd end = ptyWait(child, 30);
    waitPopServer(server, 30);

    EXPECT_EQ(end.exitCode, 0) << child.screen;
    EXPECT_EQ(popserverReceived(dir), "user alice\r\npass s3cret\r\nxtnd xmit\r\n"
                                      "Subject: typed\r\n\r\nsecret-free body\r\n.\r\nquit\r\n");
    EXPECT_EQ(popserverResult(dir), "met\n");
    // The screen shows the prompt and one asterisk per character, never the message.
    std::size_t at = child.screen.find(prompt);
    ASSERT_NE(at, std::string::npos) << child.screen;
    EXPECT_EQ(child.screen.substr(at + prompt.size()), "******\r\n\r\n");
}

} // namespace
