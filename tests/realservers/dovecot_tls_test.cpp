// Dovecot that requires TLS: STLS on 110 and TLS from the first byte on 995, through the TLS
// client sessions and quorbel's URL forms, and the plain login it refuses to a client that is
// not on its own address.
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

constexpr const char* kMessage = "From: a@example.org\nSubject: over TLS\n\nbody line\n";
constexpr const char* kTlsHost = "pop.test"; // 127.0.0.2 in the namespace's hosts file

class DovecotTls : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("dvt");
        std::string why;
        std::filesystem::create_directories(dir + "/certs");
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
    }
    void TearDown() override { stopDovecot(server); }

    // Starts the server on `address` with the test certificate; pop.test names 127.0.0.2.
    void start(const std::string& address) {
        stopDovecot(server);
        server = DovecotServer{};
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.address = address;
        server.hostsLine = std::string("127.0.0.2 ") + kTlsHost;
        ASSERT_EQ(startDovecot(server, dir), "");
    }

    // quorbel -r SERVER in the namespace, tracing into the test folder, with a mail directory
    // and index of its own under `name`.
    ProcessResult receive(const std::string& name, const std::vector<std::string>& options,
                          const std::string& serverWord) {
        std::string mailDir = dir + "/" + name, indexPath = mailDir + ".idx";
        std::filesystem::create_directories(mailDir);
        std::filesystem::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        traceOn(dir);
        ProcessRun run;
        run.argv = {suiteProgram("quorbel")};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.insert(run.argv.end(),
                        {"-r", serverWord, kDovecotUser, kDovecotPassword, mailDir, indexPath});
        run.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
        run.timeoutSeconds = 280;
        return runInNamespace(server, run);
    }

    // The TLS driver's login through the line transport (see tests/app/tlsdriver.cpp).
    ProcessResult driverLogin(const std::string& port, bool stls) {
        ProcessRun run;
        run.argv = {TLSDRIVER_PROGRAM, kTlsHost,     port,           "--transport",
                    "--ca-file",       certs.caFile, "--timeout-ms", "20000"};
        if (stls) {
            run.argv.push_back("--stls");
        }
        for (std::string line :
             {std::string("USER ") + kDovecotUser, std::string("PASS ") + kDovecotPassword,
              std::string("LIST"), std::string("QUIT")}) {
            run.argv.insert(run.argv.end(), {"--send", line});
        }
        run.timeoutSeconds = 60;
        return runInNamespace(server, run);
    }

    DovecotServer server;
    TestCerts certs;
    std::string dir;
};

// Both TLS forms carry the login the server refuses in clear, the certificate checked against
// the test CA and the host name.
TEST_F(DovecotTls, StlsAndImplicitTlsCarryTheLogin) {
    start("127.0.0.2");
    deliverToDovecot(server, kMessage);
    const struct {
        const char* name;
        const char* port;
        bool stls;
    } cases[] = {{"STLS on 110", "110", true}, {"TLS on 995", "995", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = driverLogin(c.port, c.stls);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (c.stls) {
            EXPECT_THAT(r.out, HasSubstr("plain +OK Begin TLS negotiation now.\n"));
        }
        EXPECT_THAT(r.out, HasSubstr("start none\n"));
        EXPECT_THAT(r.out, HasSubstr("line +OK Logged in.\n")) << readFile(server.logPath);
        EXPECT_THAT(
            r.out, HasSubstr("line 1 " + std::to_string(crlfText(kMessage).size()) + "\nline .\n"));
        EXPECT_THAT(r.out, HasSubstr("line +OK Logging out.\n"));
    }
}

// A client that is not on the server's own address logs in only over TLS: the plain login of
// the bare server word is refused at USER, and the run ends at once with its exit code, having
// filed nothing and left the message on the server.
TEST_F(DovecotTls, PlainLoginFromAnotherAddressIsRefused) {
    start("127.0.0.2");
    deliverToDovecot(server, kMessage);
    std::string mailDir = dir + "/mail", indexPath = dir + "/mail.idx";
    ProcessResult r = receive("mail", {}, kTlsHost);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 100) << r.err; // kExitUser
    EXPECT_THAT(r.err, HasSubstr("USER failed"));
    if (dbgBuiltIn) {
        EXPECT_THAT(traceText(dir), HasSubstr("Plaintext authentication disallowed on non-secure"));
    }
    EXPECT_THAT(traceText(dir), Not(HasSubstr(kDovecotPassword)));
    EXPECT_TRUE(readFiledMail(mailDir, indexPath).messages.empty());
    EXPECT_EQ(dovecotMailbox(server).size(), 1u);
}

// The URL forms file every message byte for byte, on the server's own address and from
// another one alike.
TEST_F(DovecotTls, UrlFormsFileEveryMessage) {
    const std::string trust = "--ca-file=" + certs.caFile;
    const struct {
        const char* address;
        std::string serverWord;
        std::vector<std::string> options;
    } cases[] = {
        {"127.0.0.1", "pop3s://localhost", {trust}},
        {"127.0.0.1", "pop3://localhost", {trust}},
        {"127.0.0.2", std::string("pop3s://") + kTlsHost, {trust}},
        {"127.0.0.2", std::string("pop3://") + kTlsHost + ":110", {trust, "--timeout=60"}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverWord + " on " + c.address);
        start(c.address);
        std::vector<MailboxMessage> box = {plainMessage(1), plainMessage(2)};
        if (number == 0) {
            box = realisticMailbox(); // once: dot lines, long lines, 8-bit bytes, 5 MB
        }
        for (const MailboxMessage& m : box) {
            deliverToDovecot(server, m.text);
        }
        std::string name = "mail" + std::to_string(number++);
        ProcessResult r = receive(name, c.options, c.serverWord);

        EXPECT_EQ(r.exitCode, 0) << r.err << readFile(server.logPath);
        FiledMail filed = readFiledMail(dir + "/" + name, dir + "/" + name + ".idx");
        EXPECT_EQ(filed.messages.size(), box.size());
        for (const MailboxMessage& m : box) {
            int copies = 0;
            for (const FiledMessage& f : filed.messages) {
                copies += f.content == crlfText(m.text) && f.indexLines.size() == 1;
            }
            EXPECT_EQ(copies, 1) << "message \"" << m.subject << "\"";
        }
        EXPECT_TRUE(dovecotMailbox(server).empty()) << "the server still holds messages";
        std::string trace = traceText(dir);
        if (dbgBuiltIn) {
            EXPECT_THAT(trace, HasSubstr("TLS: TLSv1.3, cipher "));
        }
        EXPECT_THAT(trace, Not(HasSubstr(kDovecotPassword)));
    }
}

} // namespace
