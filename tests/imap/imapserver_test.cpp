// tests/imap/imapserver_test.cpp — the scripted IMAP server's dialogue, logins, IDLE,
// STARTTLS and faults, driven by the raw client with a few exchanges each.
#include "tests/imap/imapevents.h"
#include "tests/support/imapserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOne = "Subject: one\r\n\r\nbody one\r\n"; // 01.txt as served: 26 octets
const std::string kTwo = "Subject: two\r\n\r\nsecond\r\n";   // 02.txt: 24 octets
// Compared octet for octet by the dialogue test, so the order of the words counts as much as the
// set. STARTTLS is missing because these sessions run on a server started without a certificate;
// with one it comes right after IMAP4rev1.
const std::string kCapsBefore =
    "IMAP4rev1 AUTH=PLAIN AUTH=LOGIN AUTH=XOAUTH2 AUTH=OAUTHBEARER SASL-IR LITERAL+ ENABLE "
    "UTF8=ACCEPT UIDPLUS IDLE";
// What the server offers once logged in: the AUTH= mechanisms and SASL-IR are gone, since they
// only serve a login.
const std::string kCapsAfter = "IMAP4rev1 LITERAL+ ENABLE UTF8=ACCEPT UIDPLUS IDLE";
// Uses up the tags a and b, so a script appended to it starts its own commands at another tag.
const std::string kLogin = "send a LOGIN alice secret\nsend b SELECT INBOX\n";
// The untagged flag lines that SELECT answers before the message counts, kept apart because the
// dialogue test compares the whole output.
const std::string kSelected =
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
    "permitted.\r\n";

// Fixture for a server process running on a maildrop of two messages. SetUp only writes the files;
// each test calls start() with its own options and then probe() once for each session. The server
// leaves its notes in `dir`, where the tests read them back.
class ImapServer : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("imapsrv");
        drop = dir + "/drop";
        fs::create_directories(drop);
        // Written with bare LF and served with CRLF, so the sizes in the replies exceed those on
        // disk by one octet for each line: 01.txt is 23 octets here and 26 in a FETCH.
        writeFile(drop + "/01.txt", "Subject: one\n\nbody one\n");
        writeFile(drop + "/02.txt", "Subject: two\n\nsecond\n");
    }
    // A test that has already waited for its server sets `server` back to -1, so a pid that has
    // been collected is not handed over again here.
    void TearDown() override { stopPopServer(server); }

    // Takes the arguments by value because the maildrop option is put in front of them. It returns
    // void because ASSERT_GT can only be used in such a function; on failure the server's error
    // output becomes the message.
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--maildrop", drop});
        server = startImapServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/imapserver.err");
    }

    // One session of the raw client running `script` (imapprobe's steps).
    ProcessResult probe(const std::string& script, const std::vector<std::string>& args = {}) {
        ProcessRun run;
        run.argv = {IMAPPROBE_PROGRAM};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.env = popserverEnv(dir);
        run.input = script;
        // Bounds a session in which the server stops answering, so that a hang ends as a failed
        // run.
        run.timeoutSeconds = 60;
        return runProcess(run);
    }

    std::string dir, drop;
    // -1 while no server belongs to the test.
    pid_t server = -1;
};

// The whole path of a receiving client: login, SELECT, the UID list, the texts fetched without
// \Seen, the first flagged and expunged, LOGOUT. The expunged message's file is gone, the
// other stays.
TEST_F(ImapServer, ServesTheMailboxThroughADialogue) {
    // One session is all this server takes, after which it ends by itself; the wait for its exit
    // code further down relies on that.
    start({"--sessions", "1"});
    // The steps depend on their order. UID EXPUNGE removes only messages already flagged \Deleted,
    // so the STORE comes first, and the last FETCH comes after the expunge to show the
    // renumbering: UID 2 was message 2 and is now message 1.
    ProcessResult r = probe(kLogin + "send c UID SEARCH ALL\n"
                                     "send d UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[])\n"
                                     "send e UID STORE 1 +FLAGS.SILENT (\\Deleted)\n"
                                     "send f UID EXPUNGE 1\n"
                                     "send g UID FETCH 2 (FLAGS)\n"
                                     "send h LOGOUT\n");
    EXPECT_EQ(r.exitCode, 0) << r.err << imapserverSessions(dir);
    // The whole output is compared, so an extra line fails too. That is how .SILENT is checked: "e
    // OK" follows "d OK" with no untagged FETCH between them. The empty FLAGS () of UID 2 shows
    // that BODY.PEEK[] left \Seen unset, and UIDNEXT 3 is one above the highest UID, 2.
    EXPECT_EQ(r.out,
              "* OK [CAPABILITY " + kCapsBefore +
                  "] IMAP server ready.\r\n"
                  "a OK [CAPABILITY " +
                  kCapsAfter + "] Logged in\r\n" + kSelected +
                  "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1700000000] UIDs valid\r\n"
                  "* OK [UIDNEXT 3] Predicted next UID\r\nb OK [READ-WRITE] Select completed.\r\n"
                  "* SEARCH 1 2\r\nc OK Search completed.\r\n"
                  "* 1 FETCH (UID 1 RFC822.SIZE 26 BODY[] {26}\r\n" +
                  kOne +
                  ")\r\n"
                  "* 2 FETCH (UID 2 RFC822.SIZE 24 BODY[] {24}\r\n" +
                  kTwo +
                  ")\r\n"
                  "d OK Fetch completed.\r\ne OK Store completed.\r\n"
                  "* 1 EXPUNGE\r\nf OK Expunge completed.\r\n"
                  "* 1 FETCH (UID 2 FLAGS ())\r\ng OK Fetch completed.\r\n"
                  "* BYE Logging out\r\nh OK Logout completed.\r\n");
    // The same bytes read by the suite's own reader: the text arrives between body-start and
    // body-end, before the line that sums up the fetch, and its 26 octets agree with RFC822.SIZE.
    EXPECT_THAT(imapEventsText(r.out),
                HasSubstr("body-start 1 BODY[] 26 uid=1\nbody Subject: one\\x0D\\x0A\\x0D\\x0A"
                          "body one\\x0D\\x0A\nbody-end\nfetch 1 uid=1 size=26 BODY[]=26\n"));
    // Waiting for the exit first means the records and the folder are read after the server has
    // finished with them.
    EXPECT_EQ(waitPopServer(server, 20).exitCode, 0);
    server = -1;
    EXPECT_EQ(imapserverSessions(dir), "session 1: logout, expunged 1\n");
    EXPECT_EQ(imapserverLogins(dir), "session 1: LOGIN alice\n");
    EXPECT_EQ(folderNames(drop), std::vector<std::string>{"02.txt"});
}

// Every login the server takes, each in a session of its own, and what it notes of each.
TEST_F(ImapServer, TakesEachLoginAndRefusesWrongOnes) {
    // Where a script has `until +`, the client waits for the server's challenge before it sends
    // the next line. In the literal case {5} counts "alice" and needs that wait, while {6+} counts
    // "secret" and is sent in one go with the text after it; the doubled backslashes leave \r\n
    // for the probe to turn into a line end.
    const struct {
        const char* name;
        std::string script;
        std::string answer; // the last line the client receives before LOGOUT's
        // What follows "session N: " in the login record. "ir" marks a response sent on the
        // AUTHENTICATE line itself; it is absent after a challenge and for the LOGIN command.
        std::string noted;
    } cases[] = {
        {"PLAIN with an initial response", "send a AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "AUTHENTICATE PLAIN ir alice"},
        {"PLAIN after a challenge",
         "send a AUTHENTICATE PLAIN\nuntil +\nsend AGFsaWNlAHNlY3JldA==\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "AUTHENTICATE PLAIN alice"},
        {"PLAIN refused", "send a AUTHENTICATE PLAIN AGFsaWNlAHdyb25n\n",
         "a NO [AUTHENTICATIONFAILED] Authentication failed.", "AUTHENTICATE PLAIN ir refused"},
        {"PLAIN cancelled", "send a AUTHENTICATE PLAIN\nuntil +\nsend *\n",
         "a NO [AUTHENTICATIONFAILED] Authentication failed.", "AUTHENTICATE PLAIN refused"},
        {"LOGIN's two challenges",
         "send a AUTHENTICATE LOGIN\nuntil + VXNlcm5hbWU6\nsend YWxpY2U=\nuntil + "
         "UGFzc3dvcmQ6\nsend c2VjcmV0\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "AUTHENTICATE LOGIN alice"},
        {"XOAUTH2",
         "send a AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBpbWFwLXRva2VuLTEBAQ==\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "AUTHENTICATE XOAUTH2 ir alice"},
        {"XOAUTH2 with a wrong token: the error challenge first",
         "send a AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB3cm9uZwEB\n"
         "until + eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\nsend \n",
         "a NO [AUTHENTICATIONFAILED] Authentication failed.", "AUTHENTICATE XOAUTH2 ir refused"},
        {"OAUTHBEARER",
         "send a AUTHENTICATE OAUTHBEARER bixhPWFsaWNlLAFob3N0PWxvY2FsaG9zdAFwb3J0PTE0MwFhdXRoP"
         "UJlYXJlciBpbWFwLXRva2VuLTEBAQ==\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "AUTHENTICATE OAUTHBEARER ir alice"},
        {"LOGIN with a literal and a non-synchronizing literal",
         "send a LOGIN {5}\nuntil + Ready\nsend alice {6+}\\r\\nsecret\n",
         "a OK [CAPABILITY " + kCapsAfter + "] Logged in", "LOGIN alice"},
        {"LOGIN with quoted strings, refused", "send a LOGIN \"alice\" \"secreT\"\n",
         "a NO [AUTHENTICATIONFAILED] Authentication failed.", "LOGIN refused"},
    };
    // The number of sessions follows the table, so a new case needs no change here.
    start({"--sessions", std::to_string(std::size(cases))});
    std::string noted;
    int session = 0;
    // One server takes all the cases, so session numbers follow the order of the table and the
    // expected record grows by a line for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = probe(c.script + "send z LOGOUT\n");
        EXPECT_EQ(r.exitCode, 0) << r.err << imapserverSessions(dir);
        // The leading CRLF makes the answer match as a whole line, not as the tail of a longer
        // one, and the fixed ending shows that LOGOUT still works after a refused login.
        EXPECT_THAT(r.out, EndsWith("\r\n" + c.answer +
                                    "\r\n* BYE Logging out\r\nz OK Logout completed.\r\n"));
        noted += "session " + std::to_string(++session) + ": " + c.noted + "\n";
    }
    // Compared once at the end, as the record holds the lines of every session.
    EXPECT_EQ(imapserverLogins(dir), noted);
}

// A message dropped into the folder while the client idles is announced at once, and can be
// fetched after DONE.
TEST_F(ImapServer, IdleAnnouncesAMessageDeliveredMeanwhile) {
    start({"--sessions", "1"});
    // Each `until` fixes the order. The file is delivered only after "+ idling", so SELECT cannot
    // have counted it already, and DONE waits for "* 3 EXISTS", so the announcement must come
    // during the IDLE and not after it.
    ProcessResult r = probe(kLogin +
                            "until b OK\nsend i IDLE\nuntil + idling\n"
                            "deliver " +
                            drop +
                            "/03.txt Subject: three\\n\\nnew\\n\n"
                            "until * 3 EXISTS\nsend DONE\nuntil i OK\n"
                            "send f UID FETCH 3 (UID BODY.PEEK[])\nsend z LOGOUT\n");
    EXPECT_EQ(r.exitCode, 0) << r.err << imapserverSessions(dir);
    // The new file takes the next UID, 3. Its text is 20 octets on disk with four line ends, but
    // the literal says 23: 16 for the subject line, 2 for the empty one and 5 for "new", each with
    // CRLF.
    EXPECT_TRUE(
        inOrder(r.out, {"+ idling\r\n", "* 3 EXISTS\r\n", "i OK Idle completed.\r\n",
                        "* 3 FETCH (UID 3 BODY[] {23}\r\nSubject: three\r\n\r\nnew\r\n)\r\n",
                        "f OK Fetch completed.\r\n"}))
        << r.out;
}

// STARTTLS, then the login inside TLS: the password never crosses in clear; the second
// capability list no longer offers STARTTLS. TLS from the first byte serves the same.
TEST_F(ImapServer, StartsTlsBeforeTheLogin) {
    TestCerts certs;
    std::string why;
    fs::create_directories(dir + "/certs");
    // Asserted before start(), which needs the certificate and key files to exist.
    ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
    start({"--sessions", "2", "--cert", certs.server.cert, "--key", certs.server.key});
    // The client has to read "b OK" before its `starttls` step, because the handshake begins right
    // after that line. The CAPABILITY is asked once on each side of it so that the two lists can
    // be compared.
    ProcessResult r = probe("send a CAPABILITY\nuntil a OK\nsend b STARTTLS\nuntil b OK\n"
                            "starttls\nsend c CAPABILITY\nsend d LOGIN alice secret\n"
                            "send z LOGOUT\n",
                            {"--ca-file", certs.caFile});
    EXPECT_EQ(r.exitCode, 0) << r.err << imapserverSessions(dir);
    EXPECT_TRUE(
        inOrder(r.out, {"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN",
                        "b OK Begin TLS negotiation now.\r\n", "* CAPABILITY IMAP4rev1 AUTH=PLAIN",
                        "d OK [CAPABILITY", "z OK Logout completed.\r\n"}))
        << r.out;
    // These two belong together: the first shows that the server did receive the password, without
    // which its absence from the bytes on the wire would prove nothing.
    EXPECT_THAT(readFile(dir + "/received.bin"), HasSubstr("d LOGIN alice secret\r\n"));
    EXPECT_THAT(readFile(dir + "/wire.bin"), Not(HasSubstr("secret")));
    EXPECT_EQ(readFile(dir + "/tls.txt"), "sni localhost\n");
    // start() overwrites `server`, so the first process has to be stopped before the second one
    // begins.
    stopPopServer(server);

    start({"--sessions", "1", "--cert", certs.server.cert, "--key", certs.server.key,
           "--tls-implicit", "--port", "993"});
    r = probe("send a LOGIN alice secret\nsend z LOGOUT\n",
              {"--tls", "--ca-file", certs.caFile, "--port", "993"});
    EXPECT_EQ(r.exitCode, 0) << r.err << imapserverSessions(dir);
    // With TLS from the first byte the greeting itself is already inside it, so its list goes
    // straight from IMAP4rev1 to AUTH=PLAIN.
    EXPECT_TRUE(inOrder(r.out, {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN", "a OK [CAPABILITY",
                                "z OK Logout completed.\r\n"}))
        << r.out;
}

// Each fault shows in what the client receives and in the session's record.
TEST_F(ImapServer, MisbehavesAsAsked) {
    const std::string fetchAll = kLogin + "send c UID FETCH 1:* (UID BODY.PEEK[])\nsend z LOGOUT\n";
    // The first message complete and undamaged, for faults that must leave it alone.
    const std::string fetched = "* 1 FETCH (UID 1 BODY[] {26}\r\n" + kOne + ")\r\n";
    // In several cases the refusal is shown by what follows it: with SELECT refused the fetch
    // finds no mailbox, and with LOGIN refused the SELECT finds no login. The case without IDLE
    // looks for "UIDPLUS IDLE" as absent because the BAD reply itself contains the word IDLE. In
    // the \Seen case UID 1 was only peeked at, so SEARCH UNSEEN still returns it and not UID 2.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string script;
        std::vector<std::string> seen; // in this order
        // Text that must not occur anywhere in the output; empty means there is nothing to check.
        std::string notSeen;
        // The session's record after "session 1: ": a logout with its count of expunged messages,
        // or the word for the fault that ended it.
        std::string outcome;
    } cases[] = {
        {"no UIDPLUS",
         {"--no-uidplus"},
         kLogin + "send c UID EXPUNGE 1\nsend z LOGOUT\n",
         {"Logged in", "c BAD Error in IMAP command UID-EXPUNGE: Unknown command.\r\n"},
         "UIDPLUS",
         "logout, expunged 0"},
        {"no IDLE",
         {"--no-idle"},
         kLogin + "send c IDLE\nsend z LOGOUT\n",
         {"c BAD Error in IMAP command IDLE: Unknown command.\r\n"},
         "UIDPLUS IDLE",
         "logout, expunged 0"},
        {"BYE instead of the fetch",
         {"--bye-at", "UID-FETCH"},
         fetchAll,
         {"b OK [READ-WRITE]", "* BYE Server shutting down.\r\n"},
         "FETCH (",
         "bye"},
        {"SELECT refused",
         {"--no-at", "SELECT"},
         fetchAll,
         {"b NO [UNAVAILABLE] SELECT refused.\r\n",
          "c BAD Error in IMAP command: No mailbox selected.\r\n"},
         "EXISTS",
         "logout, expunged 0"},
        {"LOGIN refused as bad",
         {"--bad-at", "LOGIN"},
         fetchAll,
         {"a BAD LOGIN refused.\r\n", "b BAD Error in IMAP command: Not logged in.\r\n"},
         "",
         "logout, expunged 0"},
        {"cut at the fetch",
         {"--cut-at", "UID-FETCH"},
         fetchAll,
         {"b OK [READ-WRITE]"},
         "FETCH (",
         "cut"},
        {"cut at the greeting", {"--cut-at", "GREETING"}, fetchAll, {}, "* OK", "cut"},
        {"cut in the second text",
         {"--cut-in-text", "2"},
         fetchAll,
         {fetched, "* 2 FETCH (UID 2 BODY[] {24}\r\nSubject: t"},
         "Fetch completed",
         "cut"},
        {"silent at the fetch",
         {"--silent-at", "UID-FETCH"},
         fetchAll,
         {"b OK [READ-WRITE]"},
         "FETCH (",
         "silenced"},
        {"untagged noise",
         {"--untagged-noise"},
         fetchAll,
         {"* OK Still here\r\na OK", "* OK Still here\r\n* 2 EXISTS\r\nb OK",
          "* OK Still here\r\n* 2 EXISTS\r\n* 1 FETCH", "* OK Still here\r\n* 2 EXISTS\r\nc OK"},
         "",
         "logout, expunged 0"},
        {"UID after the text",
         {"--uid-last"},
         fetchAll,
         {"* 1 FETCH (BODY[] {26}\r\n" + kOne + " UID 1)\r\n"},
         "",
         "logout, expunged 0"},
        {"literals split at every byte",
         {"--split-literals"},
         fetchAll,
         {fetched, "c OK Fetch completed.\r\n"},
         "",
         "logout, expunged 0"},
        {"flagged deleted by another client",
         {"--deleted", "02.txt"},
         kLogin + "send c UID SEARCH DELETED\nsend d UID FETCH 2 (FLAGS)\nsend z LOGOUT\n",
         {"* SEARCH 2\r\n", "* 2 FETCH (UID 2 FLAGS (\\Deleted))\r\n"},
         "",
         "logout, expunged 0"},
        {"BODY[] sets \\Seen, BODY.PEEK[] does not",
         {},
         kLogin + "send c UID FETCH 1 (BODY.PEEK[])\nsend d UID FETCH 2 (BODY[])\n"
                  "send e UID SEARCH UNSEEN\nsend z LOGOUT\n",
         {"* 2 FETCH (UID 2 BODY[] {24}\r\n" + kTwo + " FLAGS (\\Seen))\r\n", "* SEARCH 1\r\n"},
         "",
         "logout, expunged 0"},
        {"EXAMINE is read-only",
         {},
         "send a LOGIN alice secret\nsend b EXAMINE INBOX\nsend c UID STORE 1 +FLAGS (\\Deleted)\n"
         "send z LOGOUT\n",
         {"b OK [READ-ONLY] Examine completed.\r\n", "c NO [READ-ONLY] Mailbox is read-only.\r\n"},
         "",
         "logout, expunged 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again by hand for each case, so that both messages are in place and the record
        // starts at session 1; the options differ too, hence a server for each.
        SetUp();
        start(c.args);
        // The exit code is left unchecked, since many of these faults end the session before the
        // script does.
        ProcessResult r = probe(c.script);
        std::vector<std::string> seen = c.seen;
        EXPECT_TRUE(inOrder(r.out, seen)) << r.out;
        // Whatever the fault, what did come is IMAP as the suite's reader reads it.
        EXPECT_THAT(imapEventsText(r.out), Not(HasSubstr("failed"))) << r.out;
        // An empty string is found in any text, so without this test such a case would always
        // fail.
        if (!c.notSeen.empty()) {
            EXPECT_THAT(r.out, Not(HasSubstr(c.notSeen)));
        }
        // The client can be done before the server has written its record, so this polls for up to
        // 20 seconds instead of reading once.
        EXPECT_TRUE(waitUntil([&] { return !imapserverSessions(dir).empty(); }, 20));
        EXPECT_EQ(imapserverSessions(dir), "session 1: " + c.outcome + "\n");
        // Stopped inside the loop because the next start() replaces the pid; the -1 leaves nothing
        // for TearDown after the last case.
        stopPopServer(server);
        server = -1;
    }
}

// A new UIDVALIDITY from the second session on: the message that stays has UID 1 again, and
// a fault of --faults-once comes in the first session only.
TEST_F(ImapServer, ChangesUidValidityAndKeepsFaultsToTheFirstSession) {
    // The BYE is tied to CAPABILITY because the first and third scripts both send it: the same
    // command has to fail in one session and succeed in the other.
    start({"--sessions", "3", "--change-uidvalidity", "2", "--bye-at", "CAPABILITY",
           "--faults-once"});
    // The range 1:* covers both messages, yet only UID 1 carries \Deleted, so one is expunged and
    // 02.txt stays as message 1 with UID 2.
    std::string script = kLogin +
                         "send c UID STORE 1 +FLAGS.SILENT (\\Deleted)\nsend d UID EXPUNGE 1:*\n"
                         "send e UID FETCH 1:* (UID BODY.PEEK[])\nsend f CAPABILITY\n"
                         "send z LOGOUT\n";
    ProcessResult first = probe(script);
    EXPECT_TRUE(inOrder(first.out, {"[UIDVALIDITY 1700000000]", "* 1 EXPUNGE\r\n",
                                    "* 1 FETCH (UID 2 BODY[] {24}", "* BYE Server shutting"}))
        << first.out;
    // The same file under a new UIDVALIDITY: its text is still that of 02.txt, but UID 2 has
    // become UID 1 and UIDNEXT is 2. A client that kept the old UIDs would now take it for the
    // message expunged before.
    ProcessResult second =
        probe(kLogin + "send e UID FETCH 1:* (UID BODY.PEEK[])\nsend z LOGOUT\n");
    EXPECT_TRUE(inOrder(second.out, {"* 1 EXISTS\r\n", "[UIDVALIDITY 1700000001]", "[UIDNEXT 2]",
                                     "* 1 FETCH (UID 1 BODY[] {24}\r\n" + kTwo}))
        << second.out;
    // CAPABILITY is answered this time, and UIDVALIDITY stays at 1700000001: it changed once, at
    // session 2, and does not rise with each session.
    ProcessResult third = probe(kLogin + "send f CAPABILITY\nsend z LOGOUT\n");
    EXPECT_TRUE(inOrder(third.out, {"[UIDVALIDITY 1700000001]", "* CAPABILITY IMAP4rev1",
                                    "z OK Logout completed."}))
        << third.out;
    EXPECT_EQ(waitPopServer(server, 20).exitCode, 0);
    server = -1;
    // The first session is noted as "bye" although it expunged a message, because the server ended
    // it before the LOGOUT was answered. The later ones count only their own expunges, hence 0.
    EXPECT_EQ(imapserverSessions(dir),
              "session 1: bye\nsession 2: logout, expunged 0\nsession 3: logout, expunged 0\n");
}

} // namespace
