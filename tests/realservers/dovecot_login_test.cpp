// tests/realservers/dovecot_login_test.cpp — SASL PLAIN against a real POP3 server: Dovecot with
// TLS required, reached as pop3s:// from an address other than its own (root only).
#include "report/exitcodes.h"
#include "tests/realservers/dovecotserver.h"
#include "tests/realservers/mailbox.h"
#include "tests/support/filedmail.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row of a table runs quorbel once with --auth=plain against the same server, then compares
// its exit code, stderr, filed mail, the server's mailbox and the trace. A row delivers a message
// of its own and gets its own mail directory and index. The rows still share the mailbox, so their
// order counts: the successful login must empty it before the refused one can expect to find just
// its own message there.
constexpr const char* kHost = "pop.test"; // 127.0.0.2 in the namespace's hosts file

class DovecotLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("dvlogin");
        std::string why;
        std::filesystem::create_directories(dir + "/certs");
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.address = "127.0.0.2";
        server.hostsLine = std::string("127.0.0.2 ") + kHost;
        ASSERT_EQ(startDovecot(server, dir), "");
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so stopDovecot must also cope
    // with a server that was never started.
    void TearDown() override { stopDovecot(server); }

    DovecotServer server;
    TestCerts certs;
    std::string dir;
};

TEST_F(DovecotLogin, SaslPlainLogsInAndAWrongPasswordIsRefusedWithTheServersReply) {
    // Empty errParts demand an empty stderr; otherwise the parts must appear in the order given.
    const struct {
        const char* name;
        std::string password;
        int exit;
        std::vector<std::string> errParts;
    } cases[] = {
        {"right password", kDovecotPassword, kExitOk, {}},
        {"wrong password",
         "not-the-password",
         kExitAuth,
         {"   AUTH PLAIN failed.\n", "The server answered: -ERR [AUTH] Authentication failed.",
          "Check the user name and the password."}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailboxMessage m = plainMessage(number + 1);
        deliverToDovecot(server, m.text);
        // number moves on here, after its use above: the first row delivers message 1 and files
        // into mail0, the second delivers message 2 and files into mail1.
        std::string mailDir = dir + "/mail" + std::to_string(number++);
        std::filesystem::create_directories(mailDir);
        std::filesystem::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        traceOn(dir);
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"),
                    "--ca-file=" + certs.caFile,
                    "--auth=plain",
                    "-r",
                    std::string("pop3s://") + kHost,
                    kDovecotUser,
                    c.password,
                    mailDir,
                    mailDir + ".idx"};
        run.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
        run.timeoutSeconds = 120;
        ProcessResult r = runInNamespace(server, run);

        EXPECT_EQ(r.exitCode, c.exit) << r.err << readFile(server.logPath);
        if (c.errParts.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(inOrder(r.err, c.errParts)) << r.err;
        }
        FiledMail filed = readFiledMail(mailDir, mailDir + ".idx");
        std::string trace = traceText(dir);
        if (c.exit == kExitOk) {
            // Fatal on a wrong count, as the next line reads the first element.
            ASSERT_EQ(filed.messages.size(), 1u);
            EXPECT_EQ(filed.messages[0].content, crlfText(m.text));
            EXPECT_TRUE(dovecotMailbox(server).empty());
            if (dbgBuiltIn) {
                // The quote right after PLAIN matters: the command goes out alone, with no
                // credentials on its line.
                EXPECT_THAT(trace, HasSubstr("Sending: \"AUTH PLAIN\""));
            }
        } else {
            EXPECT_TRUE(filed.messages.empty());
            // The refused login leaves the message where it was; the count is 1, not 2, because
            // the row before removed its own.
            EXPECT_EQ(dovecotMailbox(server).size(), 1u);
        }
        // Checked for both rows: a refused password must stay out of the trace as well.
        EXPECT_THAT(trace, Not(HasSubstr(c.password)));
    }
}

} // namespace
