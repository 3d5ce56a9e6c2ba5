// tests/smtp/dialogue_test.cpp — the submission dialogue against the scripted server: one
// script per case, each checking the exit code and the bytes the server received.
#include "sasl/authcodec.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the submission client as a process of its own against a scripted server and compares exit
// code, messages, trace and received bytes with what each case states. A DialogueCase pairs a
// message with a short-form script; runCase starts the server, runs the client and gathers the
// results into a CaseRun, which checkCase then judges. Scripts are joined from shared pieces that
// depend on one another, so a change to kMessage also changes the sizes and texts expected
// elsewhere. The last test shows that messages refused beforehand lead to no connection.
TestCerts certs;
// Filled together with `certs` by SetUpTestSuite. The table that reads `certs.otherCa` therefore
// stands inside its test; at namespace scope it would be built before the paths exist.
std::string certsDir;

// A script in short form: "S text" is sent with CR LF, "C text" is the client's line as it must
// arrive (CR LF ended), every other line is a step of the scripted server as it stands.
std::string script(const std::string& shortForm) {
    std::istringstream in(shortForm);
    std::string out;
    // A final LF adds no empty step, so pieces can be joined freely as long as each ends in LF.
    // One that did not would run into the first step of the next.
    for (std::string line; std::getline(in, line);) {
        // `rfind` with position 0 tests the prefix alone and does not search the line. Steps such
        // as `expect-any` or `send-raw` match neither prefix and pass through whole.
        if (line.rfind("S ", 0) == 0) {
            out += "send " + line.substr(2) + "\n";
        } else if (line.rfind("C ", 0) == 0) {
            // The CR is written as the two characters backslash and r, since steps stand one to a
            // line and spell control bytes as escapes: `C QUIT` becomes `expect QUIT\r`. A client
            // that ended its line with a bare LF would not match.
            out += "expect " + line.substr(2) + "\\r\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// Greeting, EHLO in clear, STARTTLS, TLS, and the second EHLO read (its answer is the case's).
const std::string kUpToTls = "S 220 smtp.test ESMTP ready\n"
                             "expect-any\n"
                             "S 250-smtp.test greets you\n"
                             "S 250-PIPELINING\n"
                             "S 250-STARTTLS\n"
                             "S 250 SIZE 100000\n"
                             "C STARTTLS\n"
                             "S 220 2.0.0 Ready to start TLS\n"
                             "tls-start\n"
                             "expect-any\n";

// Answers the EHLO inside TLS, the second one after STARTTLS or the only one with implicit TLS,
// hence no STARTTLS in it. PLAIN stands beside three other mechanisms, so a case that wants one of
// those has to ask for it by option. The limit of 100000 is far above the 153 bytes of kMessage.
const std::string kEhloAll = "S 250-smtp.test\n"
                             "S 250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\n"
                             "S 250-SIZE 100000\n"
                             "S 250-8BITMIME\n"
                             "S 250-SMTPUTF8\n"
                             "S 250 ENHANCEDSTATUSCODES\n";

// Fits only the user alice with Client's default secret. A case with another secret has to write
// its own login lines, as the test of long initial responses does.
const std::string kPlainLogin = "C AUTH PLAIN AGCosOOtRXHhM2JgsP==\n"
                                "S 235 2.7.0 Authentication successful\n";

// A Date and a Message-ID of the message's own, so nothing is added to what goes out.
const std::string kStamped = "Date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <1@x.org>\n";

// Goes out as 153 bytes, the number expected in SIZE=: header lines of 23, 15, 19, 13, 38 and 23
// bytes with their CR LF, 2 for the empty line, then 14 and 6 for the body. The Bcc line is
// dropped and not counted, nor is the dot added by stuffing. kStamped has to be defined above
// this, since the strings are built in the order they stand.
const std::string kMessage = "From: Ann <ann@x.org>\n"
                             "To: bob@y.org\n"
                             "Cc: Cy <cy@z.org>\n"
                             "Bcc: hid@w.org\n"
                             "Subject: hi\n" +
                             kStamped +
                             "\n"
                             ".leading dot\n"
                             "body\n";

// kMessage as it must arrive after DATA: no Bcc, CR LF, the dot stuffed, the end line.
const std::string kSentText = "From: Ann <ann@x.org>\r\nTo: bob@y.org\r\nCc: Cy <cy@z.org>\r\n"
                              "Subject: hi\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                              "Message-ID: <1@x.org>\r\n\r\n..leading dot\r\nbody\r\n.\r\n";

const std::string kEnvelope = "C MAIL FROM:<ann@x.org> SIZE=153\n"
                              "S 250 2.1.0 Ok\n"
                              "C RCPT TO:<bob@y.org>\n"
                              "S 250 2.1.5 Ok\n"
                              "C RCPT TO:<cy@z.org>\n"
                              "S 251 2.1.5 User not local; will forward\n"
                              "C RCPT TO:<hid@w.org>\n"
                              "S 250 2.1.5 Ok\n";

// `expect-until` names only the end line, so what comes before it is checked afterwards, by
// looking for kSentText among the received bytes. The <CR><LF> in the 354 line is plain text of
// the reply.
const std::string kDataAccepted = "C DATA\n"
                                  "S 354 End data with <CR><LF>.<CR><LF>\n"
                                  "expect-until .\\r\n"
                                  "S 250 2.0.0 Ok: queued as 1234\n"
                                  "C QUIT\n"
                                  "S 221 2.0.0 Bye\n"
                                  "close\n";

// For refusals between MAIL FROM and the message text: the client has to drop the open transaction
// with RSET before it says QUIT.
const std::string kRefusedEnd = "C RSET\n"
                                "S 250 2.0.0 Ok\n"
                                "C QUIT\n"
                                "S 221 2.0.0 Bye\n"
                                "close\n";

// For endings with no transaction open: a refusal before MAIL FROM, or one that answers the end
// line and so has closed the transaction itself.
const std::string kQuitEnd = "C QUIT\n"
                             "S 221 2.0.0 Bye\n"
                             "close\n";

// One run as data: what the client is given, how the server behaves and what must come of it. The
// tables fill it by position, so a field added in the middle shifts the values of every entry.
struct DialogueCase {
    const char* what;
    std::vector<std::string> options; // the driver's, before PORT USER SECRET
    std::string message;
    std::string script;
    int exitCode;
    // Looked for in the recorded bytes, which under TLS are the decrypted ones, so a case can ask
    // for AUTH PLAIN although it travelled encrypted. When empty, the script's own `expect` steps
    // still hold.
    std::vector<std::string> received; // must arrive, in this order
    // Pieces that may stand nowhere in the session, not only after the refusal. `AUTH` in this
    // list shows that no login was tried, and `MAIL` that no transaction was begun.
    std::vector<std::string> notReceived;
    std::string error; // part of standard error; empty: not checked
};

class SubmitDialogue : public ::testing::Test {
  protected:
    // Makes the certificates once for all tests of the fixture, because runCase only reads them.
    // The folder goes when the last of these tests has ended.
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("submitcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }
};

// What a run left behind, read into strings. checkCase may delete the folder, so tests that look
// at `received` or `trace` after it work on these copies.
struct CaseRun {
    std::string dir;
    ProcessResult driver;
    std::string result;
    std::string received;
    std::string trace;
};

// How the case's client is run: the submit driver on port 587 (or 465 with TLS from the first
// byte), or quorbel itself with a server word.
struct Client {
    // Reaches the server alone, as `--tls-implicit`. The client learns of it in another way: the
    // driver from `--implicit` in the case's options, quorbel from an `smtps` word.
    bool implicitTls = false;
    std::string serverWord; // empty: the driver; else quorbel -s with this word
    // Given to the server and, when the driver runs, to the client as well. With a `serverWord`
    // that word alone tells quorbel where to connect, so the port it writes or implies has to be
    // this one.
    int port = 587;
    std::string secret = "secret";
};

// Starts the server, feeds the message to the client's standard input and collects the results
// once both are done. Judging is left to checkCase, so a test can add checks of its own. Tests
// that run several cases number `name`, which gives each run its own folder name.
CaseRun runCase(const std::string& name, const DialogueCase& c, const Client& client = {}) {
    CaseRun run;
    std::string dir = makeTestDir(name);
    run.dir = dir;
    writeFile(dir + "/script.txt", script(c.script));
    traceOn(dir); // the trace is written only to a file that is there
    std::vector<std::string> serverArgs = {"--script",  dir + "/script.txt",
                                           "--timeout", "20",
                                           "--port",    std::to_string(client.port),
                                           "--cert",    certs.server.cert,
                                           "--key",     certs.server.key};
    if (client.implicitTls) {
        serverArgs.push_back("--tls-implicit");
    }
    pid_t server = startPopServer(dir, serverArgs);
    // EXPECT with an early return stands in for ASSERT, which googletest allows only in functions
    // that return void. The run handed back then has an empty `result`, so checkCase fails as well
    // and the folder stays.
    EXPECT_GT(server, 0);
    if (server <= 0) {
        return run;
    }
    ProcessRun process;
    process.env = popserverEnv(dir);
    if (client.serverWord.empty()) {
        process.argv = {SUBMITDRIVER_PROGRAM, "--ca-file", certs.caFile, "--trace",
                        traceFilePath(dir)};
        // The case's options come behind the common ones so that they can override them. The case
        // of the untrusted certificate relies on this: it passes a second `--ca-file` and expects
        // the later one to hold.
        process.argv.insert(process.argv.end(), c.options.begin(), c.options.end());
        process.argv.insert(process.argv.end(),
                            {std::to_string(client.port), "alice", client.secret});
    } else {
        process.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        process.argv.insert(process.argv.end(), c.options.begin(), c.options.end());
        process.argv.insert(process.argv.end(), {"-s", client.serverWord, "alice", client.secret});
        // No trace option is passed to quorbel; this variable names the folder in which traceOn
        // has prepared the file, so traceText finds the trace in the same place for both programs.
        process.env.push_back("QUORBEL=" + dir);
    }
    process.cwd = dir;
    process.input = c.message;
    run.driver = runProcess(process);
    // The server is waited for before its files are read; read earlier, they could lack the
    // client's last lines or the result. The limit of 30 lies above the server's own `--timeout`
    // of 20, so a stuck script can run out by itself first.
    waitPopServer(server, 30);
    run.result = popserverResult(dir);
    run.received = popserverReceived(dir);
    run.trace = traceText(dir);
    return run;
}

// EXPECT does not stop at the first mismatch, so one failed case shows exit code, script result
// and received bytes together, which is often needed to see at which step the dialogue went wrong.
void checkCase(const DialogueCase& c, const CaseRun& run) {
    EXPECT_EQ(run.driver.exitCode, c.exitCode) << run.driver.err;
    // The server's own verdict on its script. It catches a client that ends with the right code
    // but spoke other lines, or spoke them in another order.
    EXPECT_EQ(run.result, "met\n") << run.received;
    EXPECT_TRUE(inOrder(run.received, c.received)) << run.received;
    for (const std::string& part : c.notReceived) {
        EXPECT_THAT(run.received, Not(HasSubstr(part)));
    }
    if (!c.error.empty()) {
        EXPECT_THAT(run.driver.err, HasSubstr(c.error));
    }
    if (c.exitCode == 0) {
        EXPECT_EQ(run.driver.err, ""); // a message sent is sent without a word
    }
    // A case's folder stays for a look only while something failed.
    if (!::testing::Test::HasFailure()) {
        // HasFailure speaks of the running test, not of this case: once one entry of a table has
        // failed, the folders of all later entries stay too.
        removeTree(run.dir);
    }
}

// Each entry bends the dialogue at one point, and the exit code tells which step ended it: 16 to
// 18 around STARTTLS, 103 for a refused login, 121 and 122 for sender and recipient, 126 for DATA
// or the text, 206 for a malformed reply. 132 means that the end line went out but no valid answer
// came back; the client must then report a possible delivery and send no QUIT.
TEST_F(SubmitDialogue, EachCaseEndsWithItsCodeAndTheServerGetsWhatItShould) {
    // Sizes are exact. The limit of 152 is one byte short of kMessage. The 8-bit message comes to
    // 98: 89 for its four header lines, 2 for the empty line and 7 for a body line whose last
    // letter takes two bytes. The Ctrl+Z message comes to 112, as 89 + 2 + 15 + 6. The AUTH= case
    // ends on the size limit only after its login, which shows that the mechanism names were
    // understood.
    const DialogueCase cases[] = {
        {"message sent: STARTTLS, PLAIN by default, multi-line replies, every recipient",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope + kDataAccepted,
         0,
         {"STARTTLS\r\n", "AUTH PLAIN", "MAIL FROM:<ann@x.org> SIZE=153\r\n",
          "RCPT TO:<hid@w.org>\r\n", "DATA\r\n" + kSentText, "QUIT\r\n"},
         {"Bcc", "BODY=8BITMIME", "SMTPUTF8"},
         ""},
        {"STARTTLS not offered",
         {},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 250-smtp.test\nS 250 AUTH PLAIN\n" + kQuitEnd,
         16,
         {"EHLO ", "QUIT\r\n"},
         {"AUTH", "MAIL"},
         "does not offer STARTTLS"},
        {"STARTTLS refused",
         {},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 250-smtp.test\nS 250 STARTTLS\nC STARTTLS\n"
         "S 454 4.7.0 TLS not available due to temporary reason\n" +
             kQuitEnd,
         16,
         {"STARTTLS\r\n", "QUIT\r\n"},
         {"AUTH", "MAIL"},
         "454 4.7.0 TLS not available"},
        {"bytes behind the STARTTLS answer",
         {},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 250-smtp.test\nS 250 STARTTLS\nC STARTTLS\n"
         "send-raw 220 Go ahead\\r\\n250 injected\\r\\n\nexpect-close\n",
         17,
         {"STARTTLS\r\n"},
         {"AUTH", "MAIL", "QUIT"},
         "sent more behind its STARTTLS answer"},
        {"LOGIN when the server offers no PLAIN",
         {},
         kMessage,
         kUpToTls +
             "S 250-smtp.test\nS 250 AUTH LOGIN CRAM-MD5\nC AUTH LOGIN\nS 334 VXNlcm5hbWU6\n"
             "C YWxpY2U=\nS 334 UGFzc3dvcmQ6\nC c2VjcmV0\nS 235 2.7.0 Ok\n"
             "C MAIL FROM:<ann@x.org>\nS 250 Ok\nC RCPT TO:<bob@y.org>\nS 250 Ok\n"
             "C RCPT TO:<cy@z.org>\nS 250 Ok\nC RCPT TO:<hid@w.org>\nS 250 Ok\n" +
             kDataAccepted,
         0,
         {"AUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\n", "DATA\r\n" + kSentText},
         {},
         ""},
        {"XOAUTH2 asked for",
         {"--auth", "xoauth2"},
         kMessage,
         kUpToTls + kEhloAll +
             "C AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBzZWNyZXQBAQ==\nS 235 2.7.0 Ok\n" +
             kEnvelope + kDataAccepted,
         0,
         {"AUTH XOAUTH2 ", "DATA\r\n" + kSentText},
         {},
         ""},
        {"OAUTHBEARER token refused: the error challenge is answered, then the run ends",
         {"--auth", "oauthbearer"},
         kMessage,
         kUpToTls + kEhloAll +
             "C AUTH OAUTHBEARER bixhPWFsaWNlLAFhdXRoPUJlYXJlciBzZWNyZXQBAQ==\n"
             "S 334 eyJzdGF0dXMiOiI0MDEifQ==\nC AQ==\nS 535 5.7.8 Authentication failed\n" +
             kQuitEnd,
         103,
         {"AUTH OAUTHBEARER ", "AQ==\r\n", "QUIT\r\n"},
         {"MAIL"},
         "535 5.7.8 Authentication failed"},
        {"password refused",
         {},
         kMessage,
         kUpToTls + kEhloAll +
             "C AUTH PLAIN AGCosOOtRXHhM2JgsP==\n"
             "S 535-5.7.8 Username and Password not accepted.\n"
             "S 535 5.7.8 Learn more at the help page\n" +
             kQuitEnd,
         103,
         {"AUTH PLAIN", "QUIT\r\n"},
         {"MAIL"},
         "535 5.7.8 Username and Password not accepted. 5.7.8 Learn more"},
        {"no login mechanism in common",
         {},
         kMessage,
         kUpToTls + "S 250-smtp.test\nS 250 AUTH CRAM-MD5 GSSAPI\n" + kQuitEnd,
         26,
         {"QUIT\r\n"},
         {"AUTH", "MAIL"},
         "it offers: CRAM-MD5 GSSAPI"},
        {"sender refused",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin +
             "C MAIL FROM:<ann@x.org> SIZE=153\nS 553 5.7.1 Sender address rejected: not owned "
             "by user alice\n" +
             kRefusedEnd,
         121,
         {"MAIL FROM", "RSET\r\n", "QUIT\r\n"},
         {"RCPT", "DATA"},
         "refused the sender <ann@x.org>: 553 5.7.1 Sender address rejected"},
        {"one recipient refused: every one is asked, nothing is sent",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin +
             "C MAIL FROM:<ann@x.org> SIZE=153\nS 250 Ok\nC RCPT TO:<bob@y.org>\nS 250 Ok\n"
             "C RCPT TO:<cy@z.org>\nS 550 5.1.1 <cy@z.org>: Recipient address rejected\n"
             "C RCPT TO:<hid@w.org>\nS 250 Ok\n" +
             kRefusedEnd,
         122,
         {"RCPT TO:<cy@z.org>", "RCPT TO:<hid@w.org>", "RSET\r\n", "QUIT\r\n"},
         {"DATA"},
         "refused the recipient <cy@z.org>: 550 5.1.1"},
        {"message over the SIZE limit",
         {},
         kMessage,
         kUpToTls + "S 250-smtp.test\nS 250-AUTH PLAIN\nS 250 SIZE 152\n" + kPlainLogin + kQuitEnd,
         123,
         {"AUTH PLAIN", "QUIT\r\n"},
         {"MAIL"},
         "153 bytes, more than the 152 bytes"},
        {"the AUTH= form of servers older than RFC 4954, names in any case",
         {},
         kMessage,
         kUpToTls + "S 250-smtp.test\nS 250-AUTH=login  plain\nS 250 SIZE 152\n" + kPlainLogin +
             kQuitEnd,
         123,
         {"AUTH PLAIN", "QUIT\r\n"},
         {"MAIL"},
         "153 bytes, more than the 152 bytes"},
        {"size refused at MAIL FROM",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin +
             "C MAIL FROM:<ann@x.org> SIZE=153\nS 552 5.3.4 Message size exceeds fixed limit\n" +
             kRefusedEnd,
         123,
         {"MAIL FROM", "RSET\r\n"},
         {"RCPT"},
         "552 5.3.4"},
        {"8-bit message without 8BITMIME",
         {},
         "From: a@x.org\nTo: b@y.org\n\ncaf\xc3\xa9\n",
         kUpToTls + "S 250-smtp.test\nS 250 AUTH PLAIN\n" + kPlainLogin + kQuitEnd,
         124,
         {"QUIT\r\n"},
         {"MAIL"},
         "no 8BITMIME"},
        {"8-bit message with 8BITMIME",
         {},
         "From: a@x.org\nTo: b@y.org\n" + kStamped + "\ncaf\xc3\xa9\n",
         kUpToTls + kEhloAll + kPlainLogin +
             "C MAIL FROM:<a@x.org> SIZE=98 BODY=8BITMIME\nS 250 Ok\nC RCPT TO:<b@y.org>\n"
             "S 250 Ok\n" +
             kDataAccepted,
         0,
         {"DATA\r\nFrom: a@x.org\r\nTo: b@y.org\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
          "Message-ID: <1@x.org>\r\n\r\ncaf\xc3\xa9\r\n.\r\n"},
         {},
         ""},
        {"UTF-8 address without SMTPUTF8",
         {},
         "From: a@x.org\nTo: j\xc3\xb6rg@y.org\n\nx\n",
         kUpToTls + "S 250-smtp.test\nS 250-8BITMIME\nS 250 AUTH PLAIN\n" + kPlainLogin + kQuitEnd,
         125,
         {"QUIT\r\n"},
         {"MAIL"},
         "<j\xc3\xb6rg@y.org> is not ASCII"},
        {"DATA refused",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 554 5.5.1 Error: no valid recipients\n" + kRefusedEnd,
         126,
         {"DATA\r\n", "RSET\r\n"},
         {"Subject"},
         "refused DATA: 554 5.5.1"},
        {"message refused after its end line",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 354 Go ahead\nexpect-until .\\r\nS 554 5.7.1 Message rejected as spam\n" +
             kQuitEnd,
         126,
         {"DATA\r\n" + kSentText, "QUIT\r\n"},
         {"RSET"},
         "refused the message: 554 5.7.1"},
        {"connection cut after the end line: the message may have been delivered",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 354 Go ahead\nexpect-until .\\r\nclose\n",
         132,
         {"DATA\r\n" + kSentText},
         {"QUIT"},
         "The message may have been delivered"},
        {"a reply after the end line that is no SMTP reply: it may have been delivered too",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 354 Go ahead\nexpect-until .\\r\nS +OK what\nexpect-close\n",
         132,
         {"DATA\r\n" + kSentText},
         {"QUIT"},
         "The message may have been delivered"},
        {"no answer to QUIT: sent, after a short wait rather than the whole time-out",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 354 Go ahead\nexpect-until .\\r\nS 250 2.0.0 Ok: queued\nC QUIT\nsilent\n",
         0,
         {"DATA\r\n" + kSentText, "QUIT\r\n"},
         {},
         ""},
        {"connection cut while QUIT waits for its answer: sent, and nothing said",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope +
             "C DATA\nS 354 Go ahead\nexpect-until .\\r\nS 250 2.0.0 Ok: queued\nC QUIT\nclose\n",
         0,
         {"DATA\r\n" + kSentText, "QUIT\r\n"},
         {},
         ""},
        {"standard input is bytes: a Ctrl+Z is data, CR LF ends a line as LF does",
         {},
         "From: a@x.org\r\nTo: b@y.org\r\n" + kStamped + "\r\nbefore\x1a after\r\nlast\n",
         kUpToTls + kEhloAll + kPlainLogin +
             "C MAIL FROM:<a@x.org> SIZE=112\nS 250 Ok\nC RCPT TO:<b@y.org>\nS 250 Ok\n" +
             kDataAccepted,
         0,
         {"DATA\r\nFrom: a@x.org\r\nTo: b@y.org\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
          "Message-ID: <1@x.org>\r\n\r\nbefore\x1a after\r\nlast\r\n.\r\n"},
         {},
         ""},
        {"certificate not trusted at STARTTLS",
         {"--ca-file", certs.otherCa},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 250-smtp.test\nS 250 STARTTLS\nC STARTTLS\n"
         "S 220 Go ahead\ntls-refused\n",
         18,
         {"STARTTLS\r\n"},
         {"AUTH", "MAIL"},
         "The certificate of localhost is not trusted"},
        {"greeting refused",
         {},
         kMessage,
         "S 554 5.3.2 No service for you\n" + kQuitEnd,
         120,
         {"QUIT\r\n"},
         {"EHLO"},
         "refused the session: 554 5.3.2"},
        {"EHLO refused",
         {},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 550 5.7.1 Go away\n" + kQuitEnd,
         120,
         {"EHLO ", "QUIT\r\n"},
         {"STARTTLS"},
         "refused EHLO"},
        {"a reply that is no SMTP reply",
         {},
         kMessage,
         "S +OK POP3 server ready\nexpect-close\n",
         206,
         {},
         {"EHLO"},
         "not an SMTP reply"},
        {"continuation lines of another code",
         {},
         kMessage,
         "S 220 smtp.test ESMTP\nexpect-any\nS 250-smtp.test\nS 354 STARTTLS\nexpect-close\n",
         206,
         {"EHLO "},
         {"STARTTLS"},
         "not an SMTP reply"},
    };
    int n = 0;
    for (const DialogueCase& c : cases) {
        // Adds the case's words to every failure raised in this turn of the loop. The checks sit
        // in checkCase, so without it a failure would name the same line for every entry.
        SCOPED_TRACE(c.what);
        // The run is an argument and so is complete before the checks begin. They are all
        // non-fatal, and a failed entry does not keep the later ones from running.
        checkCase(c, runCase("submit" + std::to_string(n++), c));
    }
}

TEST_F(SubmitDialogue, ImplicitTlsSpeaksFromTheFirstByte) {
    // There is no `tls-start` step and just one EHLO, since the greeting already comes through
    // TLS. STARTTLS is listed as not received because a client must not ask for TLS again inside
    // it.
    DialogueCase c{"smtps",
                   {"--implicit"},
                   kMessage,
                   "S 220 smtp.test ESMTP ready\nexpect-any\n" + kEhloAll + kPlainLogin +
                       kEnvelope + kDataAccepted,
                   0,
                   {"EHLO ", "AUTH PLAIN", "DATA\r\n" + kSentText, "QUIT\r\n"},
                   {"STARTTLS"},
                   ""};
    // Both sides have to be told: the first field here makes the server start with TLS, and
    // `--implicit` in the options makes the driver do so. With only one of them, one side would
    // wait for clear text while the other spoke TLS.
    checkCase(c, runCase("submitimplicit", c, Client{true, "", 465}));
}

TEST_F(SubmitDialogue, EhloNameIsQualifiedOrAnAddressLiteral) {
    // The EHLO answer is a single line that offers nothing, so the client leaves with 16 for want
    // of STARTTLS. No more is needed, as only the first line received matters here.
    DialogueCase c{
        "ehlo", {}, kMessage, "S 220 smtp.test\nexpect-any\nS 250 smtp.test\n" + kQuitEnd,
        16,     {}, {},       ""};
    CaseRun run = runCase("submitehlo", c);
    checkCase(c, run);
    EXPECT_THAT(run.received.substr(0, run.received.find('\n') + 1),
                MatchesRegex("EHLO (\\[127\\.0\\.0\\.1\\]|[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+)\r\n"));
}

TEST_F(SubmitDialogue, TraceMasksTheLoginAndHoldsNoMessageText) {
    // Both logins are needed because they carry the password differently: PLAIN in one response on
    // the command line, LOGIN in a line of its own that follows a challenge. LOGIN has to be asked
    // for, since the client takes PLAIN when both are offered.
    const DialogueCase cases[] = {
        {"PLAIN",
         {},
         kMessage,
         kUpToTls + kEhloAll + kPlainLogin + kEnvelope + kDataAccepted,
         0,
         {},
         {},
         ""},
        {"LOGIN",
         {"--auth", "login"},
         kMessage,
         kUpToTls + kEhloAll +
             "C AUTH LOGIN\nS 334 VXNlcm5hbWU6\nC YWxpY2U=\nS 334 UGFzc3dvcmQ6\nC c2VjcmV0\n"
             "S 235 2.7.0 Ok\n" +
             kEnvelope + kDataAccepted,
         0,
         {},
         {},
         ""},
    };
    int n = 0;
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.what);
        CaseRun run = runCase("submittrace" + std::to_string(n++), c);
        checkCase(c, run);
        // Asks for a line that must be there, because the checks below would pass on an empty
        // trace as well. It is demanded only where dbgBuiltIn is true. The 9 lines are six of the
        // header without Bcc, the empty one and two of the body.
        if (dbgBuiltIn) {
            EXPECT_THAT(run.trace, HasSubstr("Sending the message text: 153 bytes in 9 lines"));
        }
        // Forms in which something could leak: the responses that the two scripts expect from the
        // client, the secret as typed, and one piece each of the message's body and header.
        for (const char* secret :
             {"AGCosOOtRXHhM2JgsP==", "c2VjcmV0", "secret", "leading dot", "Subject: hi"}) {
            EXPECT_THAT(run.trace, Not(HasSubstr(secret)));
        }
    }
}

// An array rather than a pointer, so `sizeof` sees past the NUL inside. Taking sizeof - 1 gives
// all 31 bytes and leaves out only the terminating NUL; a string made from a plain pointer would
// end at `x`.
const char kWithNul[] = "From: a@x.org\nTo: b@y.org\n\nx\0y\n";

// Puts the real program in the driver's place, with the same scripts and checks, to show that its
// server words and options lead to the same dialogue and exit codes.
TEST_F(SubmitDialogue, QuorbelSendsThroughTheSubmissionForms) {
    struct Case {
        DialogueCase dialogue;
        Client client;
    };
    // Each word has to agree with the port and the kind of TLS given behind it. Both schemes come
    // once with the port written and once without, which tests the defaults 465 and 587. The
    // `--timeout=1` of the last entry keeps the silent server from holding up the test.
    const Case cases[] = {
        {{"smtps:// with its port",
          {},
          kMessage,
          "S 220 smtp.test ESMTP ready\nexpect-any\n" + kEhloAll + kPlainLogin + kEnvelope +
              kDataAccepted,
          0,
          {"EHLO ", "AUTH PLAIN", "DATA\r\n" + kSentText, "QUIT\r\n"},
          {"STARTTLS"},
          ""},
         {true, "smtps://localhost:465", 465}},
        {{"smtp:// on its default port 587",
          {},
          kMessage,
          kUpToTls + kEhloAll + kPlainLogin + kEnvelope + kDataAccepted,
          0,
          {"STARTTLS\r\n", "AUTH PLAIN", "DATA\r\n" + kSentText, "QUIT\r\n"},
          {},
          ""},
         {false, "smtp://localhost", 587}},
        {{"a login asked for with --auth",
          {"--auth=login"},
          kMessage,
          kUpToTls + kEhloAll +
              "C AUTH LOGIN\nS 334 VXNlcm5hbWU6\nC YWxpY2U=\nS 334 UGFzc3dvcmQ6\nC c2VjcmV0\n"
              "S 535 5.7.8 No\n" +
              kQuitEnd,
          103,
          {"AUTH LOGIN\r\n", "QUIT\r\n"},
          {"MAIL"},
          "refused the login (AUTH LOGIN): 535 5.7.8 No"},
         {false, "smtp://localhost:587", 587}},
        {{"no answer to the end line within the time-out: it may have been delivered",
          {"--timeout=1"},
          kMessage,
          "S 220 smtp.test ESMTP ready\nexpect-any\n" + kEhloAll + kPlainLogin + kEnvelope +
              "C DATA\nS 354 Go ahead\nexpect-until .\\r\nsilent\n",
          132,
          {"DATA\r\n" + kSentText},
          {"QUIT"},
          "The message may have been delivered: its end was sent, but the server's answer "
          "never came"},
         {true, "smtps://localhost", 465}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialogue.what);
        CaseRun run = runCase("submitquorbel" + std::to_string(n++), c.dialogue, c.client);
        checkCase(c.dialogue, run);
        EXPECT_EQ(run.driver.out, ""); // send mode shows nothing but a prompt
        EXPECT_THAT(run.trace, Not(HasSubstr("c2VjcmV0")));
    }
}

// RFC 4954 section 4: an initial response that would make AUTH longer than the 512 octets of a
// command line goes as the answer to the server's empty challenge; one that fits goes with it.
TEST_F(SubmitDialogue, AnInitialResponseBeyondTheCommandLineAnswersTheChallenge) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string secret;
        // Computed in the table from the same secret that the client is given, so a change to one
        // has to be made to the other.
        std::string response; // base64, as the server must receive it
        // True when command, response and CR LF together stay within 512 octets. One password
        // character more than the longest that fits makes 373 bytes, which base64 rounds up to 500
        // characters, and 11 + 500 + 2 = 513 is one too many.
        bool initial;         // with the command
    };
    // Far beyond the limit once encoded. In the table the text around it is split after `\x01`,
    // because a hex escape takes in every hex digit that follows and would swallow the `a` of
    // `auth`.
    const std::string token(1500, 't');
    // PLAIN: "AUTH PLAIN " and CR LF leave 499 octets, of which base64 fills 496 with 372 bytes:
    // NUL, "alice", NUL and 365 of the password.
    const Case cases[] = {
        {"PLAIN: 509 octets go as one line",
         {},
         std::string(365, 'p'),
         base64Encode(std::string("\0alice\0", 7) + std::string(365, 'p')),
         true},
        {"PLAIN: 513 octets go apart",
         {},
         std::string(366, 'p'),
         base64Encode(std::string("\0alice\0", 7) + std::string(366, 'p')),
         false},
        {"XOAUTH2 with a token of 1500 bytes",
         {"--auth", "xoauth2"},
         token,
         base64Encode("user=alice\x01"
                      "auth=Bearer " +
                      token + "\x01\x01"),
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mechanism follows from the options alone: none means PLAIN, any others XOAUTH2. An
        // entry for a third mechanism would need a case of its own here.
        std::string name = c.options.empty() ? "PLAIN" : "XOAUTH2";
        // A response that fits is expected on the command's own line. Otherwise the bare command
        // comes first, the server sends a 334 with nothing behind it, and the response is the next
        // line. A client that chose the wrong form would miss the script's first `expect`.
        std::string login = c.initial ? "C AUTH " + name + " " + c.response + "\n"
                                      : "C AUTH " + name + "\nS 334 \nC " + c.response + "\n";
        DialogueCase dialogue{
            c.what,   c.options,
            kMessage, kUpToTls + kEhloAll + login + "S 235 2.7.0 Ok\n" + kEnvelope + kDataAccepted,
            0,        {"AUTH " + name, c.response + "\r\n", "DATA\r\n" + kSentText},
            {},       ""};
        Client client;
        // Has to be the secret from which `response` was computed, in place of the default that
        // kPlainLogin stands for.
        client.secret = c.secret;
        CaseRun run = runCase("submitauthline" + std::to_string(n++), dialogue, client);
        checkCase(dialogue, run);
        EXPECT_THAT(run.trace, Not(HasSubstr(c.response)));
    }
}

// A message without Date and Message-ID gets both at the end of its header, the id in the
// sender's domain; every other byte goes as it was.
TEST_F(SubmitDialogue, MissingDateAndMessageIdAreAdded) {
    // MAIL FROM is taken with `expect-any` instead of a fixed SIZE=, because the digits in the
    // added Message-ID may vary in number. For the same reason `received` fixes the text only up
    // to `Date: ` and leaves the rest to the pattern below.
    DialogueCase c{"stamped",
                   {},
                   "From: Ann <ann@x.org>\nTo: bob@y.org\nSubject: hi\n\nbody\n",
                   kUpToTls + kEhloAll + kPlainLogin +
                       "expect-any\nS 250 Ok\nC RCPT TO:<bob@y.org>\nS 250 Ok\n" + kDataAccepted,
                   0,
                   {"DATA\r\nFrom: Ann <ann@x.org>\r\nTo: bob@y.org\r\nSubject: hi\r\nDate: "},
                   {},
                   ""};
    CaseRun run = runCase("submitstamp", c);
    checkCase(c, run);
    std::size_t data = run.received.find("DATA\r\n");
    // Has to be fatal: `substr` from npos would throw and hide the received bytes printed here.
    ASSERT_NE(data, std::string::npos) << run.received;
    // The pattern must match to the very end of what was received. It so proves that Date comes
    // before Message-ID, that both follow the fields already there and stand before the empty
    // line, and that nothing but QUIT comes after the text.
    EXPECT_THAT(run.received.substr(data),
                MatchesRegex("DATA\r\nFrom: Ann <ann@x.org>\r\nTo: bob@y.org\r\nSubject: hi\r\n"
                             "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} "
                             "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\r\n"
                             "Message-ID: <[0-9]+\\.[0-9]+\\.[0-9a-f]{32}@x\\.org>\r\n"
                             "\r\nbody\r\n\\.\r\nQUIT\r\n"));
}

// A body of several blocks, read from a pipe in whatever pieces it gives, goes out whole: CR LF
// ended, every dot at a line start stuffed, one of them where the second block begins.
TEST_F(SubmitDialogue, ABodyOfSeveralBlocksGoesOutWhole) {
    std::string head = "From: a@x.org\r\nTo: b@y.org\r\n" + kStamped + "\r\n";
    std::string message = head;
    std::string sent = "From: a@x.org\r\nTo: b@y.org\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                       "Message-ID: <1@x.org>\r\n\r\n";
    // Kept apart from `sent` because SIZE= counts the text without the stuffed dots. It starts at
    // 91 for the header and its empty line, gains 65 for each of 40000 lines and 28 for the last,
    // and ends at 2600119.
    unsigned long long size = sent.size();
    // Lines of 64 bytes with their LF: line 16384 of the body begins the second block.
    for (std::size_t line = 0; line < 40000; ++line) {
        std::string text = (line % 128 == 0 ? "." : "") + std::to_string(line) + " ";
        // Pads each line to 63 bytes, however many digits its number has; the place where a block
        // begins depends on this.
        text.resize(63, 'x');
        // Input endings alternate between CR LF and a bare LF, while `sent` gets CR LF each time,
        // so both must come out alike.
        message += text + (line % 2 == 0 ? "\r\n" : "\n");
        // Doubles the dot in what must arrive but not in `size`.
        sent += (text[0] == '.' ? "." : "") + text + "\r\n";
        size += text.size() + 2;
    }
    // Has no line end, so the client must add CR LF itself; without it the closing dot would
    // become part of this line and the server would wait on.
    message += ".last line without its end";
    sent += "..last line without its end\r\n";
    // 26 characters, with the line's own dot but not the stuffed one, and 2 for the CR LF that the
    // client adds.
    size += 28;
    // Needs an EHLO answer of its own, since the limit of 100000 in kEhloAll would refuse a
    // message of this size. The lists stay empty and checkCase is not used, because it would put
    // the whole received text into its failure messages.
    DialogueCase c{"blocks",
                   {},
                   message,
                   kUpToTls + "S 250-smtp.test\nS 250-AUTH PLAIN\nS 250 SIZE 10000000\n" +
                       kPlainLogin + "C MAIL FROM:<a@x.org> SIZE=" + std::to_string(size) +
                       "\nS 250 Ok\nC RCPT TO:<b@y.org>\nS 250 Ok\n" + kDataAccepted,
                   0,
                   {},
                   {},
                   ""};
    CaseRun run = runCase("submitblocks", c);
    EXPECT_EQ(run.driver.exitCode, 0) << run.driver.err;
    EXPECT_EQ(run.result, "met\n");
    std::size_t data = run.received.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos);
    // Compared whole, but not printed whole: a mismatch names where it begins.
    std::string got = run.received.substr(data + 6, sent.size() + 3);
    // `got` begins 6 bytes on, behind `DATA` and its CR LF, and is cut 3 bytes longer than `sent`
    // to take in the end line. The loop checks both lengths, as the text may have come short; when
    // all is well it stops at `sent.size()`.
    std::size_t differs = 0;
    while (differs < got.size() && differs < sent.size() && got[differs] == sent[differs]) {
        ++differs;
    }
    EXPECT_EQ(got, sent + ".\r\n") << "first difference at byte " << differs << " of the text";
    if (!HasFailure()) {
        removeTree(run.dir);
    }
}

// What submitPrepare refuses ends the run before any connection. The scripted server listens on
// the submission port all along; once every client has run, a probe connects, and the server
// must find the probe its first client.
TEST(SubmitPrepare, MessagesThatCannotBeSentNeverConnect) {
    // `message` is a std::string and not a character pointer, so that one entry can hold a NUL
    // byte in the middle.
    struct Case {
        const char* what;
        std::string message;
        int exitCode;
        std::string error;
    };
    const Case cases[] = {
        {"no recipient", "From: a@x.org\nSubject: x\n\nbody\n", 127,
         "names no recipient in its To, Cc or Bcc fields - nothing was sent"},
        {"no sender", "To: b@y.org\n\nbody\n", 128, "has no From address - nothing was sent"},
        {"NUL byte", std::string(kWithNul, sizeof kWithNul - 1), 106, "NUL byte"},
        {"line longer than SMTP carries",
         "From: a@x.org\nTo: b@y.org\n\n" + std::string(998, 'k') + "\n" + std::string(999, 'l') +
             "\n",
         129, "Line 5 of the message has 999 characters, more than the 998"},
        // Standard input is bytes: a CR that ends no line would reach the server, where
        // "\r.\r" ends the text early and lets what follows pass as commands.
        {"bare CR: the smuggling form", "From: a@x.org\nTo: b@y.org\n\nx\r.\rMAIL FROM:<e@v>\n",
         131, "Line 4 of the message holds a carriage return (CR) that does not end the line"},
        {"bare CR in the header", "From: a@x.org\r\nTo: b@y.org\rCc: c@z.org\r\n\r\n", 131,
         "Line 2 of the message holds a carriage return"},
        {"CR before a CR LF", "From: a@x.org\nTo: b@y.org\n\nx\r\r\n", 131, "Line 4"},
        {"CR at the very end", "From: a@x.org\nTo: b@y.org\n\nx\r", 131, "Line 4"},
        {"a Ctrl+Z inside To is no end of the message",
         "From: a@x.org\nTo: b@y.org\x1a, c@z.org\n\n", 127, "The To field cannot be read"},
        {"an address before a colon", "From: a@x.org\nTo: b@y.org team: c@z.org;\n\n", 127,
         "The To field cannot be read: \"b@y.org team\" is followed by \":\""},
        {"parameters in a recipient's literal",
         "From: a@x.org\nTo: b@[127.0.0.1> NOTIFY=NEVER]\n\n", 130,
         "The To field holds the address <b@[127.0.0.1> NOTIFY=NEVER]>, which SMTP cannot carry"},
        {"a TAB in a quoted local part, shown through the terminal filter",
         "From: a@x.org\nTo: \"b\tc\"@y.org\n\n", 130,
         "<\"b?c\"@y.org>, which SMTP cannot carry as it is written: its quoted local part holds a "
         "TAB"},
        // RFC 5321 section 4.5.3.1: what a server may refuse is refused here, before it.
        {"a local part beyond 64 octets",
         "From: a@x.org\nTo: b@y.org\nCc: " + std::string(65, 'c') + "@y.org\n\n", 133,
         "The Cc field holds the address <" + std::string(65, 'c') +
             "@y.org>, whose local part is 65 octets long, more than the 64 an SMTP server must "
             "take (RFC 5321 section 4.5.3.1.1) - nothing was sent; correct the address"},
        {"a domain beyond 255 octets, in a Bcc",
         "From: a@x.org\nTo: b@y.org\nBcc: h@" + std::string(252, 'd') + ".org\n\n", 133,
         "The Bcc field holds the address <h@" + std::string(252, 'd') +
             ".org>, whose domain is 256 octets long, more than the 255"},
        {"MAIL FROM beyond 512 octets",
         "From: " + std::string(500, 'f') + "@x.org\nTo: b@y.org\n\n", 133,
         "of the From field makes the MAIL FROM command"},
    };
    // Both programs must refuse alike, so each message goes through the two of them. Neither is
    // given a CA file and the server has no certificate, because no connection is meant to come
    // about.
    const std::vector<std::string> clients[] = {
        {SUBMITDRIVER_PROGRAM, "587", "alice", "secret"},
        {suiteProgram("quorbel"), "-s", "smtp://localhost", "alice", "secret"},
    };
    std::string dir = makeTestDir("submitprepare");
    // Written without script(), so `expect PROBE` asks for no CR: the probe's line ends in a bare
    // LF.
    writeFile(dir + "/script.txt", "send 220 probe\nexpect PROBE\nclose\n");
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--port", "587"});
    // Fatal, because without a listening server a client that did try to connect would leave
    // nothing in the record to show it.
    ASSERT_GT(server, 0);
    for (const std::vector<std::string>& client : clients) {
        for (const Case& c : cases) {
            // Names program and message both, since every message is run twice.
            SCOPED_TRACE(client[0] + ": " + c.what);
            ProcessRun process;
            process.argv = client;
            process.env = popserverEnv(dir);
            process.cwd = dir;
            process.input = c.message;
            ProcessResult result = runProcess(process);
            EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
            EXPECT_THAT(result.err, HasSubstr(c.error));
        }
    }
    // Takes the part of the first client. Had one of the others connected, the script would have
    // been played to it, and the line expected here would not have been the first to arrive.
    ProcessRun probe;
    probe.argv = {POPPROBE_PROGRAM, "--port", "587"};
    probe.env = popserverEnv(dir);
    probe.input = "PROBE\n";
    EXPECT_EQ(runProcess(probe).exitCode, 0);
    waitPopServer(server, 30);
    EXPECT_EQ(popserverResult(dir), "met\n");
    // Compared whole rather than searched, so even one byte from an earlier client would fail the
    // test.
    EXPECT_EQ(popserverReceived(dir), "PROBE\n");
    if (!HasFailure()) {
        removeTree(dir);
    }
}

} // namespace
