// Dovecot that requires TLS: STLS on 110 and TLS from the first byte on 995 through the TLS
// client sessions, and the plain login it refuses to a client that is not on its own address.
#include "tests/dovecot/dovecotserver.h"
#include "tests/dovecot/filedmail.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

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
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.address = "127.0.0.2";
        server.hostsLine = std::string("127.0.0.2 ") + kTlsHost;
        ASSERT_EQ(startDovecot(server, dir), "");
        deliverToDovecot(server, kMessage);
    }
    void TearDown() override { stopDovecot(server); }

    // The TLS driver's login through the line transport (see tests/tls/tlsdriver.cpp).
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
    std::string mailDir = dir + "/mail", indexPath = dir + "/mail.idx";
    std::filesystem::create_directories(mailDir);
    std::filesystem::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    writeFile(dir + "/quorbel.dbg", "");
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "-r",    kTlsHost, kDovecotUser,
                kDovecotPassword,        mailDir, indexPath};
    run.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
    run.timeoutSeconds = 60;
    ProcessResult r = runInNamespace(server, run);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 100) << r.err; // kExitUser
    EXPECT_THAT(r.err, HasSubstr("USER failed"));
    EXPECT_THAT(readFile(dir + "/quorbel.dbg"),
                HasSubstr("Plaintext authentication disallowed on non-secure"));
    EXPECT_THAT(readFile(dir + "/quorbel.dbg"), Not(HasSubstr(kDovecotPassword)));
    EXPECT_TRUE(readFiledMail(mailDir, indexPath).messages.empty());
    EXPECT_EQ(dovecotMailbox(server).size(), 1u);
}

} // namespace
