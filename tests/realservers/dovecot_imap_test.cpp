// Dovecot with IMAP (TLS required, IDLE, UIDPLUS): a login over imaps by the raw TLS client,
// and the server's real answers read by the suite's IMAP response reader.
#include "tests/imap/imapevents.h"
#include "tests/realservers/dovecotserver.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFirst = "From: a@example.org\nSubject: first\n\nbody one\n";
constexpr const char* kSecond = "From: b@example.org\nSubject: second\n\n.dot line\n";

// The bytes of the TLS driver's "received" line: \r and \n written out again as they came.
std::string receivedBytes(const std::string& out) {
    std::size_t at = out.find("received ");
    std::string shown =
        at == std::string::npos ? "" : out.substr(at + 9, out.find('\n', at) - at - 9);
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\\' && i + 1 < shown.size() &&
            (shown[i + 1] == 'r' || shown[i + 1] == 'n')) {
            bytes += shown[++i] == 'r' ? '\r' : '\n';
        } else {
            bytes += shown[i];
        }
    }
    return bytes;
}

constexpr const char* kTlsHost = "pop.test"; // a name of the test certificate

class DovecotImap : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotImapUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("dvi");
        std::string why;
        std::filesystem::create_directories(dir + "/certs");
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.imap = true;
        // Not the client's own address, which the server would count as secure.
        server.address = "127.0.0.2";
        server.hostsLine = std::string("127.0.0.2 ") + kTlsHost;
        ASSERT_EQ(startDovecot(server, dir), "");
    }
    void TearDown() override { stopDovecot(server); }

    DovecotServer server;
    TestCerts certs;
    std::string dir;
};

// Over imaps the login is taken and the mailbox seen: its two messages with their UIDVALIDITY,
// their UIDs and sizes, and the texts byte for byte; the responses parse whole, BODY.PEEK[]
// leaves the messages unseen (UID SEARCH UNSEEN finds both), and IDLE and UIDPLUS are offered. On
// 143 the server asks for STARTTLS before any login.
TEST_F(DovecotImap, LogsInOverImapsAndSeesTheMailbox) {
    deliverToDovecot(server, kFirst);
    deliverToDovecot(server, kSecond);
    ProcessRun run;
    run.argv = {TLSDRIVER_PROGRAM, kTlsHost,       "993",  "--ca-file",
                certs.caFile,      "--timeout-ms", "20000"};
    for (std::string line : {std::string("a LOGIN ") + kDovecotUser + " " + kDovecotPassword,
                             std::string("b SELECT INBOX"),
                             std::string("c UID FETCH 1:* (UID RFC822.SIZE FLAGS BODY.PEEK[])"),
                             std::string("d UID SEARCH UNSEEN"), std::string("e CAPABILITY"),
                             std::string("f LOGOUT")}) {
        run.argv.insert(run.argv.end(), {"--send", line});
    }
    run.timeoutSeconds = 60;
    ProcessResult r = runInNamespace(server, run);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out << readFile(server.logPath);
    EXPECT_THAT(r.out, HasSubstr("start none\n"));
    std::string events = imapEventsText(receivedBytes(r.out));
    EXPECT_THAT(events, Not(HasSubstr("failed"))) << events;
    EXPECT_THAT(events, Not(HasSubstr("more\n"))) << events;
    std::string first = crlfText(kFirst), second = crlfText(kSecond);
    EXPECT_TRUE(inOrder(
        events, {"tagged a OK [capability CAPABILITY (", "exists 2\n",
                 "status OK [uidValidity UIDVALIDITY ", "tagged b OK [readWrite READ-WRITE]",
                 "body-start 1 BODY[] " + std::to_string(first.size()) + " uid=1\n",
                 "body From: a@example.org\\x0D\\x0ASubject: first\\x0D\\x0A",
                 "fetch 1 uid=1 size=" + std::to_string(first.size()) + " flags=(",
                 "body-start 2 BODY[] " + std::to_string(second.size()) + " uid=2\n",
                 "fetch 2 uid=2 size=" + std::to_string(second.size()) + " flags=(", "status BYE",
                 "tagged f OK"}))
        << events << readFile(server.logPath);
    // The server runs pipelined commands side by side: their tagged answers may come in
    // another order than the commands went (RFC 9051 section 5.5), so each is only there.
    for (const char* answer : {"search 1 2\n", "tagged c OK", "tagged d OK", "tagged e OK"}) {
        EXPECT_THAT(events, HasSubstr(answer));
    }
    for (const std::string& fetched :
         {"fetch 1 uid=1 size=" + std::to_string(first.size()) + " flags=(\\Recent) BODY[]=",
          "fetch 2 uid=2 size=" + std::to_string(second.size()) + " flags=(\\Recent) BODY[]="}) {
        EXPECT_THAT(events, HasSubstr(fetched)); // no \Seen
    }
    EXPECT_THAT(events, HasSubstr(" IDLE ")) << events;
    EXPECT_THAT(events, HasSubstr(" UIDPLUS ")) << events;
    // The texts as delivered, CR LF on the wire.
    std::string bytes = receivedBytes(r.out);
    EXPECT_THAT(bytes, HasSubstr("}\r\n" + first + ")"));
    EXPECT_THAT(bytes, HasSubstr("}\r\n" + second + ")"));

    ProcessRun plain;
    plain.argv = {"/bin/bash", "-c",
                  "exec 3<>/dev/tcp/" + server.address +
                      "/143 && read -r line <&3 && echo \"$line\""};
    plain.timeoutSeconds = 20;
    std::string greeting = runInNamespace(server, plain).out;
    EXPECT_THAT(greeting, HasSubstr(" STARTTLS "));
    EXPECT_THAT(greeting, HasSubstr(" LOGINDISABLED"));
}

} // namespace
