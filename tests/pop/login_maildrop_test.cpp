// tests/pop/login_maildrop_test.cpp — the login against the maildrop server: a cycling
// receiver whose login is refused for a passing reason ([IN-USE], [LOGIN-DELAY]) tries again
// at its next pass and files the mail, and keeps its logins as far apart as the server's
// LOGIN-DELAY asks, SIGUSR1 or not; the URL forms send UTF8 where CAPA lists it, the bare form
// never.
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TestCerts certs;
std::string certsDir;

std::string message(int n) {
    return "From: Ann <ann@example.org>\nSubject: Message " + std::to_string(n) +
           "\n\nA few words.\n";
}

// A maildrop server (pop3s on port 995, or plain POP3 on 110) and a receiver in a folder of
// the test's own.
class LoginMaildrop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("lcycerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        dir = makeTestDir("lcy");
        mailDir = dir + "/mail";
        for (const std::string& folder : {mailDir, dir + "/run", dir + "/drop"}) {
            ::mkdir(folder.c_str(), 0700);
        }
        traceOn(dir);
    }
    void TearDown() override {
        if (client > 0) {
            ::kill(client, SIGKILL);
            waitProcess(client, 10);
        }
        if (server > 0) {
            stopPopServer(server);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    void startMaildrop(std::vector<std::string> args, bool tls = true) {
        if (tls) {
            args.insert(args.begin(), {"--port", "995", "--cert", certs.server.cert, "--key",
                                       certs.server.key, "--tls-implicit"});
        }
        args.insert(args.begin(), {"--maildrop", dir + "/drop"});
        server = startPopServer(dir, args, networkEnv);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    void stopMaildrop() {
        stopPopServer(server);
        server = -1;
        ::unlink(popserverSocketFile(dir, 995).c_str());
        ::unlink(popserverSocketFile(dir, 110).c_str());
    }
    ProcessRun receiver(const std::string& cycle,
                        const std::string& serverWord = "pop3s://localhost") const {
        ProcessRun r;
        r.argv = {suiteProgram("quorbel")};
        if (serverWord.find("://") != std::string::npos) {
            r.argv.push_back("--ca-file=" + certs.caFile);
        }
        r.argv.insert(r.argv.end(),
                      {"-r", serverWord, "alice", "secret", mailDir, dir + "/mail.idx"});
        if (!cycle.empty()) {
            r.argv.push_back(cycle);
        }
        r.env = quorbelClientEnv(dir, clientPreloads);
        r.env.insert(r.env.end(), networkEnv.begin(), networkEnv.end());
        r.timeoutSeconds = 60;
        return r;
    }
    void startReceiver(const std::string& cycle,
                       const std::string& serverWord = "pop3s://localhost") {
        client =
            startProcess(receiver(cycle, serverWord), dir + "/quorbel.out", dir + "/quorbel.err");
        ASSERT_GT(client, 0);
    }
    int terminate() {
        ::kill(client, SIGTERM);
        ProcessResult r = waitProcess(client, 20);
        client = -1;
        return r.exitCode;
    }
    std::string err() const { return readFile(dir + "/quorbel.err"); }
    std::string out() const { return readFile(dir + "/quorbel.out"); }
    std::vector<std::string> sessions() const {
        std::vector<std::string> lines;
        std::string text = popserverSessions(dir);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            lines.push_back(text.substr(at, end - at));
        }
        return lines;
    }
    int filed() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(mailDir)) {
            n += e.path().filename().string()[0] != '.';
        }
        return n;
    }

    std::string dir, mailDir;
    std::vector<std::string> networkEnv;     // for the server and the receiver
    std::vector<std::string> clientPreloads; // for the receiver, ahead of socket_wrapper
    pid_t server = -1;
    pid_t client = -1;
};

// Another session holds the mailbox at the first pass (a phone checking at the same moment):
// the receiver says so, lives on, and files the mail at the next pass.
TEST_F(LoginMaildrop, InUseOnceThenTheNextPassFilesTheMail) {
    writeFile(dir + "/drop/01.txt", message(1));
    startMaildrop(
        {"--refuse-pass", "[IN-USE] Mailbox is locked by another POP3 session", "--faults-once"});
    startReceiver("1");
    ASSERT_TRUE(waitUntil([&] { return filed() == 1 && sessions().size() >= 2; }, 30)) << err();
    EXPECT_EQ(terminate(), 0) << err();

    EXPECT_TRUE(inOrder(err(), {"   PASS failed.\n",
                                "   The server answered: -ERR [IN-USE] Mailbox is locked",
                                "another session holds the mailbox",
                                "   This pass failed (status 101); the next pass in 1 seconds\n"}))
        << err();
    EXPECT_THAT(err(), Not(HasSubstr("Check the user name")));
    EXPECT_THAT(out(), HasSubstr("Message 1"));
    std::vector<std::string> s = sessions();
    EXPECT_EQ(s[0], "session 1: dropped");
    EXPECT_EQ(s[1], "session 2: quit, deleted 1");
}

// The server lists LOGIN-DELAY 10. A receiver started just after another login is refused
// with [LOGIN-DELAY] and waits the ten seconds, not its cycle time of one; after a login it
// keeps ten seconds to the next, also when SIGUSR1 asks for a pass at once. The server
// refuses any login that comes sooner, and none is refused after the first. (Ten, so that a
// loaded machine's slow start still brings the receiver's first login within the delay.)
TEST_F(LoginMaildrop, LoginDelayKeepsLoginsApart) {
    writeFile(dir + "/drop/01.txt", message(1));
    startMaildrop({"--login-delay", "10"});
    ProcessResult single = runProcess(receiver(""));
    ASSERT_EQ(single.exitCode, 0) << single.err;

    writeFile(dir + "/drop/02.txt", message(2));
    startReceiver("1");
    ASSERT_TRUE(waitUntil([&] { return filed() == 2; }, 30)) << err();
    ::kill(client, SIGUSR1);
    writeFile(dir + "/drop/03.txt", message(3));
    ASSERT_TRUE(waitUntil([&] { return filed() == 3 && sessions().size() >= 4; }, 30)) << err();
    EXPECT_EQ(terminate(), 0) << err();

    EXPECT_TRUE(
        inOrder(err(), {"   PASS failed.\n", "-ERR [LOGIN-DELAY]", "one login every 10 seconds",
                        "   This pass failed (status 105); the next pass in 10 seconds\n"}))
        << err();
    EXPECT_EQ(err().find("status 105", err().find("status 105") + 1), std::string::npos) << err();
    std::vector<std::string> s = sessions();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], "session 1: quit, deleted 1");
    EXPECT_EQ(s[1], "session 2: dropped (login refused: LOGIN-DELAY)");
    EXPECT_EQ(s[2], "session 3: quit, deleted 1");
    EXPECT_EQ(s[3], "session 4: quit, deleted 1") << "SIGUSR1 came within the delay";
    for (std::size_t i = 4; i < s.size(); ++i) {
        EXPECT_THAT(s[i], Not(HasSubstr("LOGIN-DELAY")));
    }
#ifndef SUITE_NOTRACE
    EXPECT_THAT(traceText(dir), HasSubstr("as the server's LOGIN-DELAY asks"));
#endif
}

// A server that lists UTF8 (RFC 6856) gives a client that never sent it a notice in place of
// a message whose header holds raw UTF-8. The URL forms send UTF8 before the login and file
// the message as it is; a refused UTF8 is no failure; the bare form's dialogue stays as it
// was, without CAPA or UTF8 before the login.
TEST_F(LoginMaildrop, Utf8BeforeTheLoginWhereCapaListsIt) {
    const std::string raw = "From: J\xc3\xb6rg <joerg@example.org>\n"
                            "Subject: Gr\xc3\xbc\xc3\x9f"
                            "e aus K\xc3\xb6ln\n"
                            "\n"
                            "Bis bald.\n";
    const struct {
        const char* name;
        std::vector<std::string> serverArgs;
        std::string serverWord;
        bool utf8Sent;
        bool original; // the message as it is, else the server's notice
    } cases[] = {
        {"pop3s, UTF8 listed", {"--utf8"}, "pop3s://localhost", true, true},
        {"pop3 with STLS, UTF8 listed", {"--utf8"}, "pop3://localhost", true, true},
        {"pop3s, UTF8 refused", {"--refuse-utf8"}, "pop3s://localhost", true, false},
        {"pop3s, UTF8 not listed", {}, "pop3s://localhost", false, true},
        {"bare host, UTF8 listed", {"--utf8"}, "localhost", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/drop/01.txt", raw);
        std::vector<std::string> args = c.serverArgs;
        if (c.serverWord.rfind("pop3://", 0) == 0) {
            args.insert(args.end(), {"--cert", certs.server.cert, "--key", certs.server.key});
        }
        startMaildrop(args, c.serverWord.rfind("pop3s://", 0) == 0);
        ProcessResult r = runProcess(receiver("", c.serverWord));
        stopMaildrop();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");

        // After TLS, what the server read; the bare form's dialogue begins with USER.
        std::string received = popserverReceived(dir);
        std::size_t user = received.find("user alice\r\n");
        ASSERT_NE(user, std::string::npos) << received;
        EXPECT_EQ(received.find("UTF8\r\n") < user, c.utf8Sent) << received;
        if (!c.utf8Sent) {
            EXPECT_EQ(received.find("UTF8"), std::string::npos) << received;
        }
        if (c.serverWord == "localhost") {
            EXPECT_EQ(user, 0u) << received;
        }
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(mailDir)) {
            if (e.path().filename().string()[0] != '.') {
                files.push_back(readFile(e.path().string()));
            }
        }
        ASSERT_EQ(files.size(), 1u);
        if (c.original) {
            EXPECT_EQ(files[0], crlfText(raw));
        } else {
            EXPECT_THAT(files[0], HasSubstr("Cannot display Unicode content"));
        }
        removeTree(mailDir);
        ::mkdir(mailDir.c_str(), 0700);
        ::unlink((dir + "/received.bin").c_str());
    }
}

// The bare form says once, on standard error, that the password goes out readable when the
// host is not this machine's own, and names the form that protects it; a loopback host and
// the URL forms say nothing of it. pop.test is 10.53.57.1 here, in socket_wrapper's network.
TEST_F(LoginMaildrop, ClearPasswordToAnotherHostIsSaidOnce) {
    const std::vector<std::string> offLoopback = {"SOCKET_WRAPPER_IPV4_NETWORK=10.53.57.0"};
    const std::string warning = "Warning: the password goes to pop.test without TLS, readable on "
                                "the way - give the server as pop3s://pop.test to protect it\n";
    clientPreloads = {LOGIN_MAPPEDHOST_LIBRARY};
    const struct {
        const char* name;
        bool off; // the server off loopback
        std::string serverWord;
        bool send;
        bool warned;
    } cases[] = {
        {"bare host off loopback, receiving", true, "pop.test", false, true},
        {"bare host off loopback, sending", true, "pop.test", true, true},
        {"bare host on loopback", false, "localhost", false, false},
        {"pop3s:// off loopback", true, "pop3s://pop.test", false, false},
        {"pop3:// off loopback", true, "pop3://pop.test", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        networkEnv = c.off ? offLoopback : std::vector<std::string>{};
        writeFile(dir + "/drop/01.txt", message(1));
        std::vector<std::string> args;
        if (c.off) {
            args = {"--listen", "10.53.57.1"};
        }
        bool implicitTls = c.serverWord.rfind("pop3s://", 0) == 0;
        if (c.serverWord.rfind("pop3://", 0) == 0) {
            args.insert(args.end(), {"--cert", certs.server.cert, "--key", certs.server.key});
        }
        startMaildrop(args, implicitTls);
        ProcessRun run = receiver("", c.serverWord);
        if (c.send) {
            auto mode = std::find(run.argv.begin(), run.argv.end(), "-r");
            *mode = "-s";
            run.argv.erase(mode + 4, run.argv.end()); // no mail directory, no index
            run.input = message(2);
        }
        ProcessResult r = runProcess(run);
        stopMaildrop();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, c.warned ? warning : "");
        EXPECT_EQ(c.send ? fileExists(dir + "/outbox/xmit-001.txt") : filed() == 1, true)
            << popserverSessions(dir);
        removeTree(mailDir);
        removeTree(dir + "/outbox");
        ::mkdir(mailDir.c_str(), 0700);
    }

    // A cycling receiver says it once, not at every pass.
    ::unlink((dir + "/sessions.txt").c_str());
    networkEnv = offLoopback;
    startMaildrop({"--listen", "10.53.57.1"}, false);
    startReceiver("1", "pop.test");
    ASSERT_TRUE(waitUntil([&] { return sessions().size() >= 3; }, 30)) << err();
    EXPECT_EQ(terminate(), 0) << err();
    EXPECT_EQ(err(), warning);
#ifndef SUITE_NOTRACE
    EXPECT_THAT(traceText(dir), HasSubstr(warning.substr(0, warning.size() - 1) + "\r\n"));
#endif
}

} // namespace
