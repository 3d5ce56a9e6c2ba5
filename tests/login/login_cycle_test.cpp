// tests/login/login_cycle_test.cpp — a cycling receiver whose login the server refuses for a
// passing reason ([IN-USE], [LOGIN-DELAY]) tries again at its next pass and files the mail,
// and keeps its logins as far apart as the server's LOGIN-DELAY asks, SIGUSR1 or not.
#include "tests/popserver/popserver_support.h"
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

// A maildrop server (pop3s on port 995) and a receiver in a folder of the test's own.
class LoginCycle : public ::testing::Test {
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

    void startMaildrop(std::vector<std::string> args) {
        args.insert(args.begin(), {"--maildrop", dir + "/drop", "--port", "995", "--cert",
                                   certs.server.cert, "--key", certs.server.key, "--tls-implicit"});
        server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    ProcessRun receiver(const std::string& cycle) const {
        ProcessRun r;
        r.argv = {suiteProgram("quorbel"),
                  "--ca-file=" + certs.caFile,
                  "-r",
                  "pop3s://localhost",
                  "alice",
                  "secret",
                  mailDir,
                  dir + "/mail.idx"};
        if (!cycle.empty()) {
            r.argv.push_back(cycle);
        }
        r.env = quorbelClientEnv(dir);
        r.timeoutSeconds = 60;
        return r;
    }
    void startReceiver(const std::string& cycle) {
        client = startProcess(receiver(cycle), dir + "/quorbel.out", dir + "/quorbel.err");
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
    pid_t server = -1;
    pid_t client = -1;
};

// Another session holds the mailbox at the first pass (a phone checking at the same moment):
// the receiver says so, lives on, and files the mail at the next pass.
TEST_F(LoginCycle, InUseOnceThenTheNextPassFilesTheMail) {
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

// The server lists LOGIN-DELAY 3. A receiver started just after another login is refused
// with [LOGIN-DELAY] and waits the three seconds, not its cycle time of one; after a login it
// keeps three seconds to the next, also when SIGUSR1 asks for a pass at once. The server
// refuses any login that comes sooner, and none is refused after the first.
TEST_F(LoginCycle, LoginDelayKeepsLoginsApart) {
    writeFile(dir + "/drop/01.txt", message(1));
    startMaildrop({"--login-delay", "3"});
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
        inOrder(err(), {"   PASS failed.\n", "-ERR [LOGIN-DELAY]", "one login every 3 seconds",
                        "   This pass failed (status 105); the next pass in 3 seconds\n"}))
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

} // namespace
