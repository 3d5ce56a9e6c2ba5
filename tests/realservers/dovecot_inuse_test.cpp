// tests/realservers/dovecot_inuse_test.cpp — a cycling receiver against Dovecot that allows one
// POP3 session per user (pop3_lock_session): while another session holds the mailbox, the
// login is refused with [IN-USE]; the receiver lives through it and files the mail once the
// other session has left (root only).
#include "report/exitcodes.h"
#include "tests/realservers/dovecotserver.h"
#include "tests/realservers/mailbox.h"
#include "tests/support/filedmail.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;

// Two clients compete for one mailbox: a bash script that logs in and sits on it, and quorbel in
// its cycling mode. Files in the test directory carry the state between them and the test: the
// script's output shows that it is logged in, quorbel's stderr shows that a pass was refused, and
// a release file tells the script to quit. The order matters: were the receiver started before the
// script holds the mailbox, it could file the message without ever being refused.
class DovecotInUse : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("dviu");
        std::string why;
        std::filesystem::create_directories(dir + "/certs");
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        mailDir = dir + "/mail";
        std::filesystem::create_directories(mailDir);
        std::filesystem::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.extraConfig = "pop3_lock_session = yes\n";
        ASSERT_EQ(startDovecot(server, dir), "");
    }
    void TearDown() override {
        // Only a pid above 0 may be signalled: kill() with -1 would reach every process root can
        // signal. The clients are ended before the server they talk to.
        for (pid_t* pid : {&receiver, &holder}) {
            if (*pid > 0) {
                ::kill(*pid, SIGKILL);
                waitProcess(*pid, 10);
            }
        }
        stopDovecot(server);
    }

    DovecotServer server;
    TestCerts certs;
    std::string dir, mailDir;
    // -1 stands for no process to clean up; the test puts it back once it has reaped the process,
    // so TearDown can't hit a pid that has been reused.
    pid_t holder = -1;
    pid_t receiver = -1;
};

TEST_F(DovecotInUse, ReceiverFilesTheMailOnceTheOtherSessionLeaves) {
    MailboxMessage m = plainMessage(1);
    deliverToDovecot(server, m.text);

    // The other session: logged in over plain POP3 from the server's own address, which
    // Dovecot counts as secure, holding the mailbox until the test lets it go (a minute at most).
    std::string release = dir + "/release", holderOut = dir + "/holder.out";
    // Descriptor 3 is the connection. say sends one command with CR LF and echoes the one reply
    // line to it; the read after it takes the server's greeting, without which each reply would be
    // matched to the wrong command.
    std::string script = "exec 3<>/dev/tcp/127.0.0.1/110 || exit 1\n"
                         "say() { printf '%s\\r\\n' \"$1\" >&3; IFS= read -r line <&3; "
                         "echo \"$line\"; }\n"
                         "IFS= read -r line <&3; echo \"$line\"\n";
    script += std::string("say 'USER ") + kDovecotUser + "'\nsay 'PASS " + kDovecotPassword +
              "'\nfor i in $(seq 600); do [ -e " + release + " ] && break; sleep 0.1; done\n" +
              "say QUIT\n";
    ProcessRun other;
    other.argv = {"/bin/bash", "-c", script};
    holder = startInNamespace(server, other, holderOut, dir + "/holder.err");
    ASSERT_GT(holder, 0);
    // The whole reply text is looked for, as a bare +OK already comes with the greeting and would
    // not prove that the mailbox is held.
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(holderOut).find("+OK Logged in") != std::string::npos; }, 30))
        << readFile(holderOut) << readFile(server.logPath);

    ProcessRun run;
    // The last argument, 1, is the cycle time: with it quorbel goes on to further passes instead
    // of ending after the first.
    run.argv = {suiteProgram("quorbel"),
                "--ca-file=" + certs.caFile,
                "-r",
                "pop3s://localhost",
                kDovecotUser,
                kDovecotPassword,
                mailDir,
                mailDir + ".idx",
                "1"};
    run.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
    std::string errPath = dir + "/quorbel.err";
    receiver = startInNamespace(server, run, dir + "/quorbel.out", errPath);
    ASSERT_GT(receiver, 0);
    // Only after this line is it certain that a pass met the lock, so the two checks below show
    // that the refused login filed nothing and removed nothing.
    ASSERT_TRUE(
        waitUntil([&] { return readFile(errPath).find("(status 101)") != std::string::npos; }, 90))
        << readFile(errPath) << readFile(server.logPath);
    EXPECT_TRUE(readFiledMail(mailDir, mailDir + ".idx").messages.empty());
    EXPECT_EQ(dovecotMailbox(server).size(), 1u);

    // The script only tests that the file exists, so empty content will do; its loop looks every
    // 0.1 seconds and then sends QUIT.
    writeFile(release, "");
    waitProcess(holder, 30);
    holder = -1;
    EXPECT_THAT(readFile(holderOut), HasSubstr("+OK Logging out")) << readFile(holderOut);
    // Without --keep a filed message is removed from the server, so an empty mailbox shows that a
    // later pass went through; only then is the receiver told to end.
    ASSERT_TRUE(waitUntil([&] { return dovecotMailbox(server).empty(); }, 90))
        << readFile(errPath) << readFile(server.logPath);
    ::kill(receiver, SIGTERM);
    ProcessResult r = waitProcess(receiver, 30);
    receiver = -1;
    EXPECT_EQ(r.exitCode, 0) << readFile(errPath);

    std::string err = readFile(errPath);
    EXPECT_TRUE(inOrder(err, {"   PASS failed.\n", "   The server answered: -ERR [IN-USE]",
                              "another session holds the mailbox",
                              "This pass failed (status 101); the next pass in"}))
        << err;
    // Exactly one message: the refused passes left no partial or second copy beside it.
    FiledMail filed = readFiledMail(mailDir, mailDir + ".idx");
    ASSERT_EQ(filed.messages.size(), 1u);
    EXPECT_EQ(filed.messages[0].content, crlfText(m.text));
}

} // namespace
