// The IMAP client over a scripted stream: what it sends for each login and step, the responses
// it takes in any split and with untagged data in between, and each failure it ends with.
#include "imap/imapclient.h"
#include "imap/imapmailbox.h"
#include "imap/imapsession.h"
#include "imap/imapuidset.h"
#include "net/lineconnection.h"
#include "tests/net/scriptedstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGreeting =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2 ENABLE UTF8=ACCEPT] ready\r\n";
constexpr const char* kSelected = "* 2 EXISTS\r\n"
                                  "* OK [UIDVALIDITY 77] UIDs valid\r\n"
                                  "* OK [UIDNEXT 9] next\r\n";

// A client over a scripted stream: the server's bytes fixed in advance, cut every `cut` bytes
// (1: at every byte), what the client sends recorded.
struct Scripted {
    explicit Scripted(const std::string& wire, std::size_t cut = 0) {
        conn = std::make_unique<LineConnection>();
        conn->timeoutMs = 2000;
        stream.chunks = chunked(wire, cut);
        attachScriptedStream(*conn, stream);
        client.conn = conn.get();
    }
    bool start(ServerSecurity security = ServerSecurity::implicit,
               AuthMechanism mechanism = AuthMechanism::automatic, bool token = false,
               const std::string& password = "secret") {
        ServerSettings server;
        server.word.protocol = ServerProtocol::imap;
        server.word.security = security;
        server.word.urlForm = true;
        server.host = "imap.test";
        ImapLoginSettings login;
        login.user = "alice";
        login.mechanism = mechanism;
        login.tokenLogin = token;
        return imapStart(client, *conn, server, login, Secret(password));
    }
    std::unique_ptr<LineConnection> conn;
    ScriptedStream stream;
    ImapClient client;
};

struct LoginCase {
    const char* name;
    std::string wire; // the server's side
    AuthMechanism mechanism;
    bool token;
    std::string password;
    std::string sent; // the client's side, exactly
};

// Each login as the server offers it: the initial response where SASL-IR is offered, the
// challenges answered where not, LOGIN with a quoted password or a synchronizing literal, the
// capabilities asked anew when the login's answer does not tell them, ENABLE where offered.
TEST(ImapClientLogin, SendsWhatEachLoginNeeds) {
    const std::vector<LoginCase> cases = {
        {"plain with SASL-IR in one line", std::string(kGreeting) +
                                               "q1 OK [CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT] "
                                               "in\r\n* ENABLED UTF8=ACCEPT\r\nq2 OK\r\n",
         AuthMechanism::automatic, false, "secret",
         "q1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\nq2 ENABLE UTF8=ACCEPT\r\n"},
        {"plain without SASL-IR answers the challenge",
         "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n+ \r\nq1 OK in\r\n* CAPABILITY "
         "IMAP4rev1 IDLE\r\nq2 OK\r\n",
         AuthMechanism::automatic, false, "secret",
         "q1 AUTHENTICATE PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\nq2 CAPABILITY\r\n"},
        {"LOGIN where AUTH=PLAIN is missing, capabilities asked first",
         "* OK hi\r\n* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5\r\nq1 OK\r\nq2 OK [CAPABILITY "
         "IMAP4rev1] in\r\n",
         AuthMechanism::automatic, false, "pa\"ss",
         "q1 CAPABILITY\r\nq2 LOGIN alice \"pa\\\"ss\"\r\n"},
        {"LOGIN with a password beyond ASCII: a literal after the server's \"+\"",
         "* OK [CAPABILITY IMAP4rev1] hi\r\n+ go\r\nq1 OK [CAPABILITY IMAP4rev1] in\r\n",
         AuthMechanism::user, false, "p\xC3\xA4ss", "q1 LOGIN alice {5}\r\np\xC3\xA4ss\r\n"},
        {"AUTHENTICATE LOGIN answers two challenges",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=LOGIN] hi\r\n+ VXNlcm5hbWU6\r\n+ "
         "UGFzc3dvcmQ6\r\nq1 OK [CAPABILITY IMAP4rev1] in\r\n",
         AuthMechanism::login, false, "secret",
         "q1 AUTHENTICATE LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\n"},
        {"--oauth2 takes OAUTHBEARER where offered",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER] hi\r\nq1 OK "
         "[CAPABILITY IMAP4rev1] in\r\n",
         AuthMechanism::automatic, true, "tok",
         "q1 AUTHENTICATE OAUTHBEARER bixhPWFsaWNlLAFhdXRoPUJlYXJlciB0b2sBAQ==\r\n"},
    };
    for (const LoginCase& c : cases) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}}) {
            Scripted s(c.wire, cut);
            EXPECT_TRUE(s.start(ServerSecurity::implicit, c.mechanism, c.token, c.password))
                << c.name << ": " << s.client.failure.words;
            EXPECT_EQ(s.stream.sent, c.sent) << c.name;
            EXPECT_EQ(s.client.state, ImapState::authenticated) << c.name;
        }
    }
}

struct FailureCase {
    const char* name;
    std::string wire;
    ServerSecurity security;
    bool token;
    ImapFailure kind;
    std::string sent; // exactly what went out before the failure
    std::string words;
};

// Each way the start fails, with what was sent before it: nothing but CAPABILITY where TLS
// cannot be had, the refusal with its server's reason, a greeting that is no greeting.
TEST(ImapClientLogin, FailsWithWordsOfItsOwn) {
    const std::vector<FailureCase> cases = {
        {"imap:// without STARTTLS", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n",
         ServerSecurity::stls, false, ImapFailure::tlsNotOffered, "", "STARTTLS"},
        {"imap:// and PREAUTH in the clear", "* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n",
         ServerSecurity::stls, false, ImapFailure::tlsNotOffered, "", "PREAUTH"},
        {"STARTTLS refused", "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\nq1 BAD no\r\n",
         ServerSecurity::stls, false, ImapFailure::tlsNotOffered, "q1 STARTTLS\r\n",
         "refused STARTTLS"},
        {"greeting BYE", "* BYE too busy\r\n", ServerSecurity::implicit, false,
         ImapFailure::bye, "", "too busy"},
        {"greeting NO", "* NO go away\r\n", ServerSecurity::implicit, false,
         ImapFailure::malformed, "", "greeting"},
        {"greeting not IMAP", "+OK POP3 ready\r\n", ServerSecurity::implicit, false,
         ImapFailure::malformed, "", "greeting"},
        {"LOGINDISABLED, no PLAIN", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=GSSAPI] x\r\n",
         ServerSecurity::implicit, false, ImapFailure::noLogin, "", "GSSAPI"},
        {"no OAuth2 mechanism", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] x\r\n",
         ServerSecurity::implicit, true, ImapFailure::noLogin, "", "no OAuth2 login"},
        {"login refused", "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] x\r\nq1 NO "
                          "[AUTHENTICATIONFAILED] Authentication failed.\r\n",
         ServerSecurity::implicit, false, ImapFailure::refused,
         "q1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n", "AUTHENTICATE PLAIN"},
        {"token refused after the error challenge",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] x\r\n+ "
         "eyJzdGF0dXMiOiI0MDEifQ==\r\nq1 NO [AUTHENTICATIONFAILED] no\r\n",
         ServerSecurity::implicit, true, ImapFailure::refused,
         "q1 AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciBzZWNyZXQBAQ==\r\n\r\n",
         "{\"status\":\"401\"}"},
        {"cut before the greeting ends", "* OK [CAPAB", ServerSecurity::implicit, false,
         ImapFailure::net, "", ""},
        {"a tagged answer to nothing sent", "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] "
                                            "x\r\nz9 OK what\r\n",
         ServerSecurity::implicit, false, ImapFailure::malformed,
         "q1 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n", "not sent"},
    };
    for (const FailureCase& c : cases) {
        Scripted s(c.wire, 1);
        EXPECT_FALSE(s.start(c.security, AuthMechanism::automatic, c.token)) << c.name;
        EXPECT_EQ(s.client.failure.kind, c.kind) << c.name << ": " << s.client.failure.words;
        EXPECT_EQ(s.stream.sent, c.sent) << c.name;
        EXPECT_THAT(s.client.failure.words, HasSubstr(c.words)) << c.name;
        EXPECT_EQ(s.client.state, ImapState::closed) << c.name;
    }
}

// A receiver after its login: the wire of a logged-in session followed by `rest`.
Scripted loggedIn(const std::string& rest, std::size_t cut) {
    return Scripted(std::string(kGreeting) + "q1 OK [CAPABILITY IMAP4rev1 UIDPLUS IDLE] in\r\n" +
                        rest,
                    cut);
}

// Texts of FETCH responses as the sink saw them, and the UIDs the responses gave.
struct Texts {
    std::vector<std::string> texts;
    std::vector<std::uint32_t> uids;
};

void sinkBegin(void* context, const ImapBodyStart&) {
    static_cast<Texts*>(context)->texts.emplace_back();
}
void sinkBytes(void* context, std::string_view bytes) {
    static_cast<Texts*>(context)->texts.back().append(bytes);
}

// SELECT, the listing and two pipelined UID FETCHes of texts: whatever the split, with
// untagged noise between the responses and UID after the text, the sink gets each text byte
// for byte and each response its UID; both FETCHes go out in one send before any answer.
TEST(ImapClientMailbox, ListsAndStreamsTextsInAnySplit) {
    const std::string first = "Subject: one\r\n\r\nbody {3}\r\n";
    const std::string second = "Subject: two\r\n\r\n)\r\n";
    std::string wire = std::string(kSelected) + "* FLAGS (\\Seen \\Recent)\r\n" +
                       "q2 OK [READ-WRITE] done\r\n" +
                       "* 1 FETCH (UID 5 RFC822.SIZE 27 FLAGS (\\Seen))\r\n* OK still here\r\n" +
                       "* 2 FETCH (UID 8 RFC822.SIZE 20 FLAGS (\\Deleted))\r\n* 1 FETCH "
                       "(FLAGS (\\Seen))\r\nq3 OK\r\n" +
                       "* 1 FETCH (RFC822.SIZE 27 BODY[] {" + std::to_string(first.size()) +
                       "}\r\n" + first + " UID 5)\r\n* 3 EXISTS\r\nq4 OK\r\n" +
                       "* 2 FETCH (UID 8 BODY[] {" + std::to_string(second.size()) + "}\r\n" +
                       second + ")\r\nq5 OK\r\n";
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        Scripted s = loggedIn(wire, cut);
        ASSERT_TRUE(s.start()) << s.client.failure.words;
        ASSERT_TRUE(imapSelect(s.client, "INBOX", false)) << s.client.failure.words;
        EXPECT_EQ(s.client.mailbox.uidValidity, 77u);
        EXPECT_EQ(s.client.mailbox.uidNext, 9u);
        std::vector<ImapListed> listed;
        ASSERT_TRUE(imapListMessages(s.client, listed)) << s.client.failure.words;
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].uid, 5u);
        EXPECT_EQ(listed[0].size, 27u);
        EXPECT_FALSE(listed[0].deleted);
        EXPECT_TRUE(listed[1].deleted);
        Texts got;
        s.client.sink = ImapTextSink{&got, sinkBegin, sinkBytes, nullptr};
        std::size_t sendsBefore = s.stream.sent.size();
        std::uint32_t a = imapEnqueueTexts(s.client, {5});
        std::uint32_t b = imapEnqueueTexts(s.client, {8});
        bool newMail = false;
        int done = 0;
        while (done < 2) {
            ImapClientEvent e = imapNext(s.client);
            ASSERT_NE(e.kind, ImapClientEventKind::failed) << s.client.failure.words;
            if (e.kind == ImapClientEventKind::fetched) {
                got.uids.push_back(e.fetch->uid);
            }
            newMail = newMail || e.kind == ImapClientEventKind::exists;
            if (e.kind == ImapClientEventKind::done) {
                EXPECT_TRUE(e.command->id == a || e.command->id == b);
                ++done;
            }
        }
        EXPECT_EQ(s.stream.sent.substr(sendsBefore),
                  "q4 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[])\r\nq5 UID FETCH 8 (UID "
                  "RFC822.SIZE BODY.PEEK[])\r\n");
        EXPECT_EQ(got.texts, (std::vector<std::string>{first, second})) << cut;
        EXPECT_EQ(got.uids, (std::vector<std::uint32_t>{5, 8}));
        EXPECT_TRUE(newMail);
    }
}

struct MailboxFailureCase {
    const char* name;
    std::string wire; // after the login
    ImapFailure kind;
    std::string words;
};

// What ends a session in the mailbox: a refused SELECT, no UIDVALIDITY, a refused listing,
// a BYE and the close after it, a cut inside a text, a text beyond the reader's bound.
TEST(ImapClientMailbox, FailuresInTheMailbox) {
    const std::vector<MailboxFailureCase> cases = {
        {"SELECT refused", "q2 NO [NONEXISTENT] no such\r\n", ImapFailure::refused,
         "open the mailbox"},
        {"no UIDVALIDITY", "* 1 EXISTS\r\nq2 OK done\r\n", ImapFailure::noUidValidity,
         "UIDVALIDITY"},
        {"listing refused", std::string(kSelected) + "q2 OK\r\nq3 BAD no\r\n",
         ImapFailure::refused, "list"},
        {"BYE, then the close", std::string(kSelected) + "q2 OK\r\n* BYE shutting down\r\n",
         ImapFailure::bye, "shutting down"},
        {"cut inside a text", std::string(kSelected) + "q2 OK\r\n* 1 FETCH (UID 5 BODY[] "
                                                       "{100}\r\nhalf a te",
         ImapFailure::net, ""},
        {"a text beyond the bound", std::string(kSelected) + "q2 OK\r\n* 1 FETCH (UID 5 BODY[] "
                                                             "{99999999999999}\r\n",
         ImapFailure::bounds, "cannot be read"},
    };
    for (const MailboxFailureCase& c : cases) {
        Scripted s = loggedIn(c.wire, 1);
        ASSERT_TRUE(s.start()) << c.name;
        std::vector<ImapListed> listed;
        bool ok = imapSelect(s.client, "INBOX", false) && imapListMessages(s.client, listed);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(s.client.failure.kind, c.kind) << c.name << ": " << s.client.failure.words;
        EXPECT_THAT(s.client.failure.words, HasSubstr(c.words)) << c.name;
        if (c.kind == ImapFailure::net) {
            EXPECT_EQ(s.client.failure.net.kind, NetFailure::closed);
        }
    }
}

// Dovecot answers pipelined commands out of order: each answer is matched by its tag.
TEST(ImapClientMailbox, AnswersMatchedByTag) {
    Scripted s = loggedIn(std::string(kSelected) + "q2 OK\r\nq4 OK expunged\r\nq3 OK stored\r\n",
                          1);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(imapSelect(s.client, "INBOX", false));
    ImapRemoval removal = imapEnqueueRemove(s.client, {5, 6, 7, 9});
    const ImapCommand* expunged = imapRunUntilDone(s.client, removal.expunge);
    ASSERT_NE(expunged, nullptr) << s.client.failure.words;
    EXPECT_EQ(expunged->text, "expunged");
    const ImapCommand* stored = imapRunUntilDone(s.client, removal.store);
    ASSERT_NE(stored, nullptr) << s.client.failure.words;
    EXPECT_EQ(stored->text, "stored");
    EXPECT_THAT(s.stream.sent, HasSubstr("q3 UID STORE 5:7,9 +FLAGS.SILENT (\\Deleted)\r\nq4 UID "
                                         "EXPUNGE 5:7,9\r\n"));
    EXPECT_EQ(imapPending(s.client), 0u);
}

// A message the server announces during a pass, after its listing, ends the idle wait before
// it begins: IDLE would not announce it again, and it would wait for the cycle's end.
TEST(ImapClientMailbox, MailAnnouncedInThePassEndsTheIdleAtOnce) {
    Scripted s = loggedIn(std::string(kSelected) + "q2 OK\r\n* 1 FETCH (UID 5 RFC822.SIZE 3)\r\n"
                                                   "q3 OK\r\n* 3 EXISTS\r\nq4 OK\r\n",
                          0);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(imapSelect(s.client, "INBOX", false));
    std::vector<ImapListed> listed;
    ASSERT_TRUE(imapListMessages(s.client, listed));
    EXPECT_FALSE(s.client.arrived);
    ASSERT_NE(imapRunUntilDone(s.client, imapEnqueueTexts(s.client, {5})), nullptr);
    EXPECT_TRUE(s.client.arrived);
    EXPECT_EQ(imapIdle(s.client, 1000), ImapIdleEnd::newMail);
    EXPECT_THAT(s.stream.sent, Not(HasSubstr("IDLE")));
}

// A mailbox name beyond ASCII goes in modified UTF-7 before UTF8=ACCEPT; a name with a
// quote as a quoted string.
TEST(ImapClientMailbox, MailboxNamesAsTheyGo) {
    Scripted s = loggedIn(std::string(kSelected) + "q2 OK\r\n", 0);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(imapSelect(s.client, "Entw\xC3\xBCrfe \"x\"", true));
    EXPECT_THAT(s.stream.sent, HasSubstr("q2 EXAMINE \"Entw&APw-rfe \\\"x\\\"\"\r\n"));
    EXPECT_TRUE(s.client.mailbox.readOnly);
}

// UID sets: runs as ranges; pieces bounded by count, octets and the length of their set.
TEST(ImapUidSet, RunsAndPieces) {
    EXPECT_EQ(imapUidSet({}), "");
    EXPECT_EQ(imapUidSet({4}), "4");
    EXPECT_EQ(imapUidSet({1, 2, 3, 5, 7, 8, 10}), "1:3,5,7:8,10");
    auto pieces = imapUidPieces({1, 2, 3, 4, 5}, {}, 2, 0, 100);
    EXPECT_EQ(pieces, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {3, 4}, {5}}));
    pieces = imapUidPieces({1, 2, 3}, {10, 95, 10}, 10, 100, 100);
    EXPECT_EQ(pieces, (std::vector<std::vector<std::uint32_t>>{{1}, {2}, {3}}));
    pieces = imapUidPieces({1, 200, 201, 202, 300}, {}, 10, 0, 9);
    EXPECT_EQ(pieces, (std::vector<std::vector<std::uint32_t>>{{1, 200, 201, 202}, {300}}));
    for (const auto& p : imapUidPieces({1, 3, 5, 7, 9, 11, 13, 15}, {}, 100, 0, 8)) {
        EXPECT_LE(imapUidSet(p).size(), 8u);
    }
}

} // namespace
