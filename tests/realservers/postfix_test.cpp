// tests/realservers/postfix_test.cpp — submission to a real Postfix: the message that arrives
// is the one sent, but for the server's trace fields, with Bcc gone and every recipient served;
// a refusal delivers nothing to anyone.
#include "tests/realservers/postfixserver.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// A message as a mail reader writes it: folded address lists with a quoted name holding a
// comma, a folded Bcc with a comment, an encoded-word subject, 8-bit text, and body lines that
// dot-stuffing must carry through (a lone dot among them).
const std::string kAddressFields = "From: Ann <ann@x.org>\n"
                                   "To: Bob <bob@y.org>,\n"
                                   " \"Cy, the Second\" <cy@z.org>\n";
const std::string kBccField = "Bcc: hid@w.org,\n"
                              "  (blind) hid@w.org\n";
const std::string kRestOfMessage = "Subject: =?UTF-8?Q?caf=C3=A9?= test\n"
                                   "Date: Thu, 24 Dec 2026 04:00:00 +0000\n"
                                   "Message-ID: <submit-1@x.org>\n"
                                   "MIME-Version: 1.0\n"
                                   "Content-Type: text/plain; charset=UTF-8\n"
                                   "Content-Transfer-Encoding: 8bit\n"
                                   "\n"
                                   ".leading dot\n"
                                   "..two dots\n"
                                   ".\n"
                                   "body caf\xc3\xa9\n";
const std::string kMessage = kAddressFields + kBccField + kRestOfMessage;

// kMessage without its Bcc field: what every recipient must find.
const std::string kDelivered = kAddressFields + kRestOfMessage;

const std::vector<std::string> kRecipients = {"bob@y.org", "cy@z.org", "hid@w.org"};

// The fields the server puts on top of a delivered message (RFC 5321 section 4.4 and the
// delivery agent's own), with their folded lines.
std::string withoutTraceFields(const std::string& text) {
    std::size_t pos = 0;
    for (;;) {
        bool trace = false;
        for (const char* name : {"Return-Path:", "X-Original-To:", "Delivered-To:", "Received:"}) {
            trace = trace || text.compare(pos, std::string(name).size(), name) == 0;
        }
        if (!trace) {
            return text.substr(pos);
        }
        do {
            pos = text.find('\n', pos) + 1;
        } while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'));
    }
}

TestCerts certs;
PostfixServer server;
std::string skipReason;
std::string testDir;

class PostfixSubmission : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        skipReason = postfixUnavailableReason();
        if (!skipReason.empty()) {
            return;
        }
        std::string dir = makeTestDir("postfix");
        testDir = dir;
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir, certs, why)) << why;
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.mailboxes = kRecipients;
        server.sizeLimit = 4096;
        std::string failure = startPostfix(server, dir);
        if (!failure.empty()) {
            stopPostfix(server);
            FAIL() << failure;
        }
    }
    static void TearDownTestSuite() {
        stopPostfix(server);
        // The folder holds the servers' logs: it stays for a look when something failed.
        if (!testDir.empty() && !::testing::UnitTest::GetInstance()->Failed()) {
            removeTree(testDir);
        }
    }

    void SetUp() override {
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
    }
};

ProcessResult submit(const std::vector<std::string>& options, const std::string& port,
                     const std::string& password, const std::string& message) {
    ProcessRun run;
    run.argv = {SUBMITDRIVER_PROGRAM, "--ca-file", certs.caFile};
    run.argv.insert(run.argv.end(), options.begin(), options.end());
    run.argv.insert(run.argv.end(), {port, kPostfixUser, password});
    run.input = message;
    return runInPostfixNamespace(server, run);
}

// quorbel as the mail reader starts it: the password from a command, "-" in its place.
ProcessResult quorbelSubmit(const std::string& serverWord, const std::string& message) {
    std::string command = testDir + "/password.sh";
    writeFile(command, std::string("#!/bin/sh\necho ") + kPostfixPassword + "\n");
    ::chmod(command.c_str(), 0700);
    std::filesystem::create_directories(testDir + "/run");
    ::chmod((testDir + "/run").c_str(), 0700);
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"),
                "--ca-file=" + certs.caFile,
                "--password-command=" + command,
                "-s",
                serverWord,
                kPostfixUser,
                "-"};
    run.env = {"XDG_RUNTIME_DIR=" + testDir + "/run"};
    run.input = message;
    return runInPostfixNamespace(server, run);
}

std::size_t deliveredSoFar(const std::string& address) {
    return postfixMailbox(server, address, 0, 0).size();
}

TEST_F(PostfixSubmission, ArrivesAsSentAtEveryRecipientOnBothPorts) {
    struct Case {
        const char* what;
        std::vector<std::string> options; // the driver's
        const char* port;                 // the driver's, or for quorbel its server word
        bool quorbel;
    };
    const Case cases[] = {
        {"587, STARTTLS, PLAIN", {}, "587", false},
        {"587, STARTTLS, LOGIN", {"--auth", "login"}, "587", false},
        {"465, TLS from the first byte", {"--implicit"}, "465", false},
        {"quorbel -s smtps://localhost", {}, "smtps://localhost", true},
        {"quorbel -s smtp://localhost", {}, "smtp://localhost", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> before;
        for (const std::string& r : kRecipients) {
            before.push_back(deliveredSoFar(r));
        }
        ProcessResult sent = c.quorbel ? quorbelSubmit(c.port, kMessage)
                                       : submit(c.options, c.port, kPostfixPassword, kMessage);
        ASSERT_EQ(sent.exitCode, 0) << sent.err << readFile(server.logPath);
        for (std::size_t i = 0; i < kRecipients.size(); ++i) {
            SCOPED_TRACE(kRecipients[i]);
            std::vector<std::string> box =
                postfixMailbox(server, kRecipients[i], before[i] + 1, 20);
            ASSERT_EQ(box.size(), before[i] + 1) << readFile(server.logPath);
            // Each run sends the same text, so every copy in the mailbox must show it.
            for (const std::string& text : box) {
                EXPECT_EQ(withoutTraceFields(text), kDelivered);
                EXPECT_THAT(text, HasSubstr("Delivered-To: " + kRecipients[i] + "\n"));
            }
        }
    }
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A message as a script writes it: no Date, no Message-ID, CR LF line ends and a Ctrl+Z in its
// text. It arrives with the Date and Message-ID quorbel gave it (the server adds none of its
// own), the Ctrl+Z kept, every other byte as it was.
TEST_F(PostfixSubmission, AMessageWithoutDateOrMessageIdArrivesWithOursAndEveryByte) {
    std::size_t before = deliveredSoFar("bob@y.org");
    ProcessResult sent = quorbelSubmit(
        "smtps://localhost",
        "From: ann@x.org\r\nTo: bob@y.org\r\nSubject: from a script\r\n\r\nbefore\x1a after\r\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.err << readFile(server.logPath);
    std::vector<std::string> box = postfixMailbox(server, "bob@y.org", before + 1, 20);
    ASSERT_EQ(box.size(), before + 1) << readFile(server.logPath);
    // The folder lists its files in no order: the message is found by its subject.
    std::vector<std::string> ours;
    for (const std::string& delivered : box) {
        if (delivered.find("Subject: from a script\n") != std::string::npos) {
            ours.push_back(withoutTraceFields(delivered));
        }
    }
    ASSERT_EQ(ours.size(), 1u);
    const std::string& text = ours.front();
    EXPECT_THAT(text,
                ::testing::MatchesRegex("From: ann@x.org\nTo: bob@y.org\nSubject: from a script\n"
                                        "Date: [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                                        "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\n"
                                        "Message-ID: <[0-9]+\\.[0-9]+\\.[0-9a-f]{32}@x\\.org>\n"
                                        "\nbefore\x1a after\n"));
    EXPECT_EQ(countOf(text, "Message-ID:"), 1u);
    EXPECT_EQ(countOf(text, "Date:"), 1u);
}

TEST_F(PostfixSubmission, RefusalsDeliverNothingToAnyone) {
    // More than the server's 4096 bytes, in lines SMTP carries unchanged.
    std::string sizeFiller;
    for (int i = 0; i < 50; ++i) {
        sizeFiller += std::string(99, 'x') + "\n";
    }
    struct Case {
        const char* what;
        std::string message;
        std::string password;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {"one unknown recipient among known ones",
         "From: ann@x.org\nTo: bob@y.org, nobody@y.org\nCc: cy@z.org\n\nhello\n", kPostfixPassword,
         122, "refused the recipient <nobody@y.org>: 550 5.1.1"},
        {"wrong password", "From: ann@x.org\nTo: bob@y.org\n\nhello\n", "wrong", 103,
         "refused the login (AUTH PLAIN): 535 5.7.8"},
        {"larger than the server's SIZE", "From: ann@x.org\nTo: bob@y.org\n\n" + sizeFiller,
         kPostfixPassword, 123, "more than the 4096 bytes the server takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> before;
        for (const std::string& r : kRecipients) {
            before.push_back(deliveredSoFar(r));
        }
        ProcessResult sent = submit({}, "587", c.password, c.message);
        EXPECT_EQ(sent.exitCode, c.exitCode) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr(c.error));
        for (std::size_t i = 0; i < kRecipients.size(); ++i) {
            EXPECT_EQ(postfixMailbox(server, kRecipients[i], 0, i == 0 ? 3 : 0).size(), before[i])
                << kRecipients[i];
        }
    }
}

} // namespace
