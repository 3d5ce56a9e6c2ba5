// tests/app/login_test.cpp — the login dialogue against a scripted server's replies.
#include "app/exitof.h"
#include "pop/login.h"
#include "pop/popreply.h"
#include "pop/session.h"
#include "sasl/authcodec.h"
#include "tests/net/scriptedstream.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::string_literals;

// The part in angle brackets is the APOP time stamp. The digest is the MD5 of that stamp, brackets
// included, followed directly by the secret; with kSecret it gives
// c4c9334bac560ecc979e58001b3e22fb. A change to this greeting or to kSecret therefore breaks each
// APOP case that expects a command to be sent, as well as the digest searched for in the trace.
const std::string kRfcGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
const std::string kSecret = "tanstaaf";

// The login's settings and the secret it is given.
struct TestLogin : LoginSettings {
    // Kept beside the settings because loginPop takes the secret as an argument of its own; run()
    // hands over both from this one object.
    std::string secret;
};

// Each test gets its own connection and its own trace file, switched on.
class LoginTest : public ::testing::Test {
  protected:
    // Points the trace at a file in a directory named after the running test, so that a test can
    // read back with readFile just what its own login wrote. The connection is joined to `stream`
    // here for the tests that run one dialogue; the table tests replace both for each case.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = makeTestDir(std::string("login_") + info->name());
        tracePath = traceFilePath(dir);
        traceOn(dir);
        std::strcpy(dbgFileName, tracePath.c_str());
        dbgEnabled = 1;
        attachScriptedStream(*conn, stream);
    }

    // Each reply its own chunk, as a server answers one command at a time.
    void serverReplies(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            // The CRLF added here ends the reply. A reply that holds a CRLF itself, such as
            // "+OK\r\n+OK extra", arrives as two lines in one chunk, which is how the table plays
            // a server that says more than it was asked.
            stream.chunks.push_back(line + "\r\n");
        }
    }

    // The login on a client that read `greeting` and learned `capa`, its failure said as the
    // program says it.
    QuorbelExit run(const TestLogin& settings, const PopCapabilities& capa,
                    const std::string& greeting, std::string& err) {
        // The client is put by hand where a session stands after the greeting and CAPA. Neither is
        // read from the stream, so the first scripted reply answers the login's first command and
        // stream.sent holds nothing but the login.
        PopClient client;
        popClientInit(client, *conn);
        popClientSetState(client, PopState::authorizing);
        client.greeting = greeting;
        popClientLearnCapa(client, capa);
        ::testing::internal::CaptureStderr();
        // Both the login and exitSaid run between the start and the end of the capture, so the
        // words said about a failure land in `err` together with anything the login writes itself.
        // Moving exitSaid below the capture would leave `err` without them.
        QuorbelExit rc = exitSaid(loginPop(client, settings, settings.secret));
        err = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    std::string dir;
    std::string tracePath;
    // Declared before `conn`, so it is destroyed after it: the connection reads from and sends to
    // this object for as long as it lives. Chunks may be added after attaching, as serverReplies
    // does.
    ScriptedStream stream;
    std::unique_ptr<LineConnection> conn = std::make_unique<LineConnection>();
};

// Takes the capability lines alone, without the "+OK" line before them and the "." after them. The
// result stands for a server that did answer CAPA, even when the lines name no login.
PopCapabilities capaOf(std::vector<std::string> lines) {
    return capaParse(lines);
}

// `bare` chooses between the bare host form (true) and the URL forms (false), which judge answers
// and word failures differently. The APOP cases pass "mrose" as user but keep the default secret,
// since their digest is worked out with it.
TestLogin settingsFor(AuthMechanism mechanism, bool bare, std::string user = "jdoe",
                      std::string secret = kSecret) {
    TestLogin login;
    login.mechanism = mechanism;
    login.bareForm = bare;
    login.user = user;
    login.secret = secret;
    return login;
}

// One row of the table: what the login is given, what the server says, and what must come of it.
// Rows are filled by position, so the order of the fields is fixed. A new field belongs at the end
// with a default, like readsEveryReply, which just the rows that give up early spell out.
struct DialogueCase {
    const char* name;
    TestLogin settings;
    // The rows of the bare form have kNoCapa here; for the URL forms this decides which login is
    // chosen, whether one asked for is tried, and whether UTF8 or pipelining is used.
    PopCapabilities capa;
    // Matters to the APOP rows, which need a time stamp in it; the row without one must end in
    // kExitApopTimestamp with nothing sent.
    std::string greeting;
    std::vector<std::string> replies; // the server's lines, in order
    // An empty string is a demand too: the login must be turned down before a single byte goes
    // out.
    std::string sent;                 // every byte the login sends
    QuorbelExit exit;
    // In this order on standard error; {}: nothing at all. A refused USER or PASS of the bare
    // form has its one line of before, exactly.
    std::vector<std::string> errParts;
    bool readsEveryReply = true; // false: the login gives up on a server that goes on
};

// Stands for a server that did not answer CAPA, which differs from kNothing, an answer that lists
// no login. Asked for --auth=login, the login tries AUTH LOGIN with this one, but with kNothing it
// stops at kExitAuthUnavailable and sends nothing.
const PopCapabilities kNoCapa{};
// Lists both USER and PLAIN: the automatic choice must take USER and PASS here, not AUTH PLAIN.
const PopCapabilities kUserCapa = capaOf({"USER", "SASL PLAIN", "UIDL"});
// Has no USER, so the automatic choice must go on to SASL, and there to PLAIN although LOGIN is
// offered as well.
const PopCapabilities kPlainOnly = capaOf({"SASL PLAIN LOGIN", "UIDL"});
// Offers nothing the automatic choice will use: it must end without sending, name the mechanisms
// offered and give the OAuth hint.
const PopCapabilities kOauthOnly = capaOf({"SASL XOAUTH2 OAUTHBEARER", "UIDL"});
// A password login is possible here but OAuth is offered beside it, so a refused password must
// bring the hint after the server's reply.
const PopCapabilities kUserAndOauth = capaOf({"USER", "SASL PLAIN XOAUTH2", "UIDL"});
const PopCapabilities kNothing = capaOf({"UIDL"});
// PIPELINING makes the login send USER and PASS together, before USER is answered. The price shows
// in the refused rows: PASS has gone out even where USER fails.
const PopCapabilities kPipelinedUserCapa = capaOf({"USER", "PIPELINING", "UIDL"});

// The expected responses are built with the sasl helpers, so the table checks when and where they
// are sent, not how they are encoded. They use kSecret, which has to be initialised above them.
const std::string kPlain = saslPlainResponse("jdoe", kSecret);
const std::string kXoauth2 = saslXoauth2Response("jdoe@example.org", "ya29.token");
const std::string kBearer = saslOauthbearerResponse("jdoe@example.org", "ya29.token");
// Expected when a password login is refused, or cannot be tried, on a server that lists an OAuth
// mechanism. It must stay a piece of the program's own message, as it is searched for word by
// word.
const std::string kOauthHint = "This server offers OAuth2 logins: it may need a token";
// A base64 JSON error report as a hosted server sends it for a refused token.
const std::string kXoauth2Error = base64Encode(R"({"status":"401","schemes":"Bearer"})");

// Each row plays one login from its first command to its exit code. In "UrlNoUserButPlain" CAPA
// has no USER, so "AUTH PLAIN" goes out, "+ " asks for the response, kPlain follows, and "+OK
// logged in" ends it with kExitOk. Compare "UrlUserRefusedWithoutOauthOffered", where "-ERR" to
// USER stops the dialogue before PASS, with its pipelined twin, where both commands are in `sent`
// and the answer to PASS must still be read off.
std::vector<DialogueCase> dialogueCases() {
    using M = AuthMechanism;
    // Further challenges after the SASL response are where the rows differ most. XOAUTH2 answers
    // the error challenge with an empty line, hence the doubled CRLF at the end of its `sent`, and
    // then reads the "-ERR". PLAIN has nothing more to say and cancels with "*". When yet another
    // challenge follows the "*", the login gives up with kExitProtocol instead of reading on.
    return {
        // The bare host: today's USER/PASS, today's messages, nothing else on the terminal.
        {"BareUserPass",
         settingsFor(M::automatic, true),
         kNoCapa,
         "+OK ready",
         {"+OK", "+OK"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"BareUserRefused",
         settingsFor(M::automatic, true),
         kNoCapa,
         "+OK ready",
         {"-ERR [AUTH] Plaintext authentication disallowed"},
         "user jdoe\r\n",
         kExitUser,
         {"   USER failed.\n"}},
        {"BarePassRefused",
         settingsFor(M::user, true),
         kNoCapa,
         "+OK ready",
         {"+OK", "-ERR bad password"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n"}},
        // Its USER and PASS judge the first character only, whatever code the reply holds.
        {"BareUserInUseAsBefore",
         settingsFor(M::automatic, true),
         kNoCapa,
         "+OK ready",
         {"-ERR [IN-USE] Mailbox is locked"},
         "user jdoe\r\n",
         kExitUser,
         {"   USER failed.\n"}},
        {"BarePassSysTempAsBefore",
         settingsFor(M::user, true),
         kNoCapa,
         "+OK ready",
         {"+OK", "-ERR [SYS/TEMP] try later"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n"}},
        // The bare form's answers are judged by their first character, as they always were.
        {"BareUserPassTakeAnyPlus",
         settingsFor(M::automatic, true),
         kNoCapa,
         "+OK ready",
         {"+OKAY", "+ welcome"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"BareUserAnswerWithoutPlusIsARefusal",
         settingsFor(M::automatic, true),
         kNoCapa,
         "+OK ready",
         {"OK"},
         "user jdoe\r\n",
         kExitUser,
         {"   USER failed.\n"}},
        {"BareApopTakesAnyPlus",
         settingsFor(M::apop, true, "mrose"),
         kNoCapa,
         kRfcGreeting,
         {"+maildrop ready"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitOk,
         {}},
        {"BareWithSaslRefusedBeforeSending",
         settingsFor(M::plain, true),
         kNoCapa,
         "+OK ready",
         {},
         "",
         kExitAuthUnavailable,
         {"--auth=plain over the bare host", "pop3://"}},
        {"BareApop",
         settingsFor(M::apop, true, "mrose"),
         kNoCapa,
         kRfcGreeting,
         {"+OK maildrop"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitOk,
         {}},

        // URL forms, the login chosen by what CAPA says.
        {"UrlCapaNotAnsweredUserPass",
         settingsFor(M::automatic, false),
         kNoCapa,
         "+OK",
         {"+OK", "+OK"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"UrlCapaListsUserUserPass",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OK", "+OK"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"UrlNoUserButPlain",
         settingsFor(M::automatic, false),
         kPlainOnly,
         "+OK",
         {"+ ", "+OK logged in"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitOk,
         {}},
        {"UrlNoCommonLogin",
         settingsFor(M::automatic, false),
         kOauthOnly,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"SASL mechanisms offered: XOAUTH2 OAUTHBEARER", "--auth", kOauthHint}},
        {"UrlNoLoginListedAtAll",
         settingsFor(M::automatic, false),
         kNothing,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"SASL mechanisms offered: none"}},
        {"UrlPassRefusedShowsReplyAndOauthHint",
         settingsFor(M::automatic, false),
         kUserAndOauth,
         "+OK",
         {"+OK", "-ERR [AUTH] Authentication failed."},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n", "   The server answered: -ERR [AUTH] Authentication failed.\n",
          kOauthHint}},
        // Response codes (RFC 2449, RFC 3206): the passing ones have codes of their own and say
        // that nothing of the account is wrong; the others stay permanent.
        {"UrlLoginDelayNamesTheServersDelay",
         settingsFor(M::automatic, false),
         capaOf({"USER", "LOGIN-DELAY 300"}),
         "+OK",
         {"+OK", "-ERR [LOGIN-DELAY] once every five minutes"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitLoginDelay,
         {"   PASS failed.\n", "-ERR [LOGIN-DELAY] once every five minutes",
          "one login every 300 seconds", "a cycling receiver tries again"}},
        {"UrlSysPermStaysPermanent",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OK", "-ERR [SYS/PERM] account disabled"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n", "[SYS/PERM]", "Check the user name and the password."}},
        {"UrlUnknownCodeStaysPermanent",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OK", "-ERR [IN-USED] not a code of RFC 2449"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n", "Check the user name and the password."}},
        {"UrlUserRefusedWithoutOauthOffered",
         settingsFor(M::user, false),
         kUserCapa,
         "+OK",
         {"-ERR no such user"},
         "user jdoe\r\n",
         kExitUser,
         {"   USER failed.\n", "-ERR no such user", "Check the user name and the password."}},
        // A server that takes commands ahead of their answers gets USER and PASS in one send;
        // the answers are read in order, and none is left for the command after the login.
        {"UrlPipelinedUserPass",
         settingsFor(M::automatic, false),
         kPipelinedUserCapa,
         "+OK",
         {"+OK", "+OK logged in"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"UrlPipelinedUserRefusedPassAnswerPassedOver",
         settingsFor(M::automatic, false),
         kPipelinedUserCapa,
         "+OK",
         {"-ERR no such user", "-ERR USER first"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitUser,
         {"   USER failed.\n", "-ERR no such user", "Check the user name and the password."}},
        {"UrlPipelinedUserRefusedThenHungUp",
         settingsFor(M::automatic, false),
         kPipelinedUserCapa,
         "+OK",
         {"-ERR no such user"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitUser,
         {"   USER failed.\n", "-ERR no such user"}},
        {"UrlPipelinedPassRefused",
         settingsFor(M::user, false),
         kPipelinedUserCapa,
         "+OK",
         {"+OK", "-ERR [AUTH] Authentication failed."},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitPass,
         {"   PASS failed.\n", "   The server answered: -ERR [AUTH] Authentication failed.\n"}},
        {"UrlPipelinedPassAnsweredTwice",
         settingsFor(M::automatic, false),
         kPipelinedUserCapa,
         "+OK",
         {"+OK", "+OK\r\n+OK"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitProtocol,
         {"more than one line in answer to PASS"}},
        // The URL forms judge a login answer by its shape: "+OK" or "-ERR" in either case,
        // alone or before a blank; anything else answers no command, and nothing more is sent.
        {"UrlLowerCaseStatusLogsIn",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+ok", "+ok welcome"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"UrlUserAnswerOutOfStep",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OKAY"},
         "user jdoe\r\n",
         kExitProtocol,
         {"answer to USER is not a POP3 status line"}},
        {"UrlPassAnswerOutOfStep",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OK", "+ go on"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitProtocol,
         {"answer to PASS is not a POP3 status line"}},
        {"UrlPassAnswerWithoutStatusIsNoRefusal",
         settingsFor(M::automatic, false),
         kUserCapa,
         "+OK",
         {"+OK", "ERR wrong"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitProtocol,
         {"answer to PASS is not a POP3 status line"}},
        {"UrlPipelinedUserOutOfStepPassAnswerNotRead",
         settingsFor(M::automatic, false),
         kPipelinedUserCapa,
         "+OK",
         {"* OK", "+OK"},
         "user jdoe\r\npass tanstaaf\r\n",
         kExitProtocol,
         {"answer to USER is not a POP3 status line"},
         false},
        {"UrlAuthAnswerOutOfStep",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "+OKAY"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitProtocol,
         {"answer to AUTH PLAIN is not a POP3 status line"}},
        {"UrlApopAnswerOutOfStep",
         settingsFor(M::apop, false, "mrose"),
         kUserCapa,
         kRfcGreeting,
         {"+maildrop ready"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitProtocol,
         {"answer to APOP is not a POP3 status line"}},
        {"UrlSecretWithLineBreakNeverSent",
         settingsFor(M::user, false, "jdoe", "pw\r\nDELE 1"),
         kUserCapa,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"line break"}},

        // UTF8 (RFC 6856) where CAPA lists it, before the login; a refusal changes nothing.
        {"UrlUtf8BeforeUserPass",
         settingsFor(M::automatic, false),
         capaOf({"USER", "UTF8 USER"}),
         "+OK",
         {"+OK UTF8 enabled", "+OK", "+OK"},
         "UTF8\r\nuser jdoe\r\npass tanstaaf\r\n",
         kExitOk,
         {}},
        {"UrlUtf8RefusedTheLoginGoesOn",
         settingsFor(M::plain, false),
         capaOf({"SASL PLAIN", "UTF8"}),
         "+OK",
         {"-ERR not today", "+ ", "+OK"},
         "UTF8\r\nAUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitOk,
         {}},
        {"UrlUtf8AnsweredWithNoStatusLine",
         settingsFor(M::automatic, false),
         capaOf({"USER", "UTF8"}),
         "+OK",
         {"UTF8 yes"},
         "UTF8\r\n",
         kExitProtocol,
         {"answer to UTF8 is not a POP3 status line"}},
        {"UrlUtf8NotTriedWithoutACommonLogin",
         settingsFor(M::automatic, false),
         capaOf({"SASL XOAUTH2", "UTF8"}),
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"SASL mechanisms offered: XOAUTH2"}},

        // Each SASL mechanism asked for, in two steps.
        {"Plain",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "+OK"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitOk,
         {}},
        {"PlainChallengeWithoutBlank",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+", "+OK"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitOk,
         {}},
        {"Login",
         settingsFor(M::login, false),
         kPlainOnly,
         "+OK",
         {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+OK"},
         "AUTH LOGIN\r\namRvZQ==\r\n" + base64Encode(kSecret) + "\r\n",
         kExitOk,
         {}},
        {"Xoauth2",
         settingsFor(M::xoauth2, false, "jdoe@example.org", "ya29.token"),
         kOauthOnly,
         "+OK",
         {"+ ", "+OK"},
         "AUTH XOAUTH2\r\n" + kXoauth2 + "\r\n",
         kExitOk,
         {}},
        {"Xoauth2RefusedWithItsErrorChallenge",
         settingsFor(M::xoauth2, false, "jdoe@example.org", "ya29.token"),
         kOauthOnly,
         "+OK",
         {"+ ", "+ " + kXoauth2Error, "-ERR [AUTH] Invalid credentials"},
         "AUTH XOAUTH2\r\n" + kXoauth2 + "\r\n\r\n",
         kExitAuth,
         {"   AUTH XOAUTH2 failed.\n", "-ERR [AUTH] Invalid credentials", "token",
          R"(The server's reason: {"status":"401","schemes":"Bearer"})"}},
        {"Oauthbearer",
         settingsFor(M::oauthbearer, false, "jdoe@example.org", "ya29.token"),
         kOauthOnly,
         "+OK",
         {"+ ", "+OK"},
         "AUTH OAUTHBEARER\r\n" + kBearer + "\r\n",
         kExitOk,
         {}},

        // A login asked for that CAPA does not list is not tried; without CAPA every one is.
        {"AskedForButNotOffered",
         settingsFor(M::xoauth2, false),
         kUserCapa,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"--auth=xoauth2 (it offers: USER, SASL PLAIN)"}},
        {"UserAskedForButNotOffered",
         settingsFor(M::user, false),
         kOauthOnly,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"--auth=user (it offers: SASL XOAUTH2 OAUTHBEARER)", kOauthHint}},
        {"AskedForNothingOffered",
         settingsFor(M::login, false),
         kNothing,
         "+OK",
         {},
         "",
         kExitAuthUnavailable,
         {"--auth=login (it offers: none)"}},
        {"AskedForWithoutCapaIsTried",
         settingsFor(M::login, false),
         kNoCapa,
         "+OK",
         {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+OK"},
         "AUTH LOGIN\r\namRvZQ==\r\n" + base64Encode(kSecret) + "\r\n",
         kExitOk,
         {}},

        // Refusals of SASL.
        {"MechanismRefusedNothingSecretSent",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"-ERR Unsupported authentication mechanism."},
         "AUTH PLAIN\r\n",
         kExitAuth,
         {"   AUTH PLAIN failed.\n", "-ERR Unsupported authentication mechanism."}},
        {"PlainRefusedOnOauthServerHints",
         settingsFor(M::plain, false),
         kUserAndOauth,
         "+OK",
         {"+ ", "-ERR [AUTH] Authentication failed."},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitAuth,
         {"   AUTH PLAIN failed.\n", kOauthHint}},
        {"UnexpectedChallengeCancelled",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "+ bW9yZT8=", "-ERR cancelled"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n*\r\n",
         kExitAuth,
         {"   AUTH PLAIN failed.\n", "The server's reason: more?"}},
        {"EndlessChallengesStop",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "+ ", "+ ", "+ "},
         "AUTH PLAIN\r\n" + kPlain + "\r\n*\r\n",
         kExitProtocol,
         {"goes on asking"},
         false},
        {"RefusalShownWithoutControlCharacters",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "-ERR \x1b[2Jgone\x07"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitAuth,
         {"The server answered: -ERR ?[2Jgone?\n"}},

        // APOP.
        {"ApopRfcExample",
         settingsFor(M::apop, false, "mrose"),
         kUserCapa,
         kRfcGreeting,
         {"+OK mrose's maildrop has 2 messages (320 octets)"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitOk,
         {}},
        {"ApopWithoutTimeStamp",
         settingsFor(M::apop, false, "mrose"),
         kUserCapa,
         "+OK POP3 server ready",
         {},
         "",
         kExitApopTimestamp,
         {"time stamp", "--auth"}},
        {"ApopInUseInTheBareFormToo",
         settingsFor(M::apop, true, "mrose"),
         kNoCapa,
         kRfcGreeting,
         {"-ERR [IN-USE] Mailbox locked by another session"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitInUse,
         {"   APOP failed.\n", "-ERR [IN-USE] Mailbox locked",
          "another session holds the mailbox"}},
        {"ApopRefused",
         settingsFor(M::apop, true, "mrose"),
         kNoCapa,
         kRfcGreeting,
         {"-ERR permission denied"},
         "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n",
         kExitAuth,
         {"   APOP failed.\n", "-ERR permission denied"}},

        // What the transport and the server's manners end.
        {"LineAfterTheAnswerIsAProtocolFault",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ ", "+OK\r\n+OK extra"},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitProtocol,
         {"more than one line in answer to AUTH PLAIN"}},
        {"ConnectionClosedBeforeTheAnswer",
         settingsFor(M::plain, false),
         kUserCapa,
         "+OK",
         {"+ "},
         "AUTH PLAIN\r\n" + kPlain + "\r\n",
         kExitConnectionReset,
         {"Connection reset during popGetLine"}},
    };
}

// Runs the whole table inside one test, so SetUp serves all the rows just once and each pass of
// the loop has to renew the stream, the connection and the trace itself.
TEST_F(LoginTest, EveryLoginAsTheServerAnswers) {
    for (const DialogueCase& c : dialogueCases()) {
        // Names the row in each failure message; without it a failed check in the loop would not
        // tell which dialogue went wrong.
        SCOPED_TRACE(c.name);
        // Clears the chunks, the record of what was sent and the reading position together. Some
        // rows leave replies unread on purpose, such as "EndlessChallengesStop", and the next row
        // must not meet them. The fresh connection below does the same for anything already
        // buffered, and has to be attached anew.
        stream = ScriptedStream{};
        conn = std::make_unique<LineConnection>();
        attachScriptedStream(*conn, stream);
        // Emptied so that the checks below see this row's lines only; a mask left from an earlier
        // PLAIN row would otherwise satisfy the search for it.
        writeFile(tracePath, "");
        // With tracing off, the searches for secrets below would succeed on an empty file and
        // prove nothing.
        dbgEnabled = 1;
        serverReplies(c.replies);

        std::string err;
        QuorbelExit rc = run(c.settings, c.capa, c.greeting, err);
        EXPECT_EQ(rc, c.exit);
        // Compared byte for byte, so a command too many, a missing CRLF or a PASS sent after a
        // refused USER fails the row.
        EXPECT_EQ(stream.sent, c.sent);
        // Every answer the login was given is read: none is left to be taken for the answer
        // of the next command.
        if (c.readsEveryReply) {
            // nextChunk is the number of chunks handed out so far. In
            // "UrlPipelinedUserRefusedPassAnswerPassedOver" the first reply settles the exit code,
            // yet the count must reach 2, because the answer to PASS is still on its way.
            EXPECT_EQ(stream.nextChunk, stream.chunks.size());
        }
        if (c.errParts.empty()) {
            // No parts means silence is required, not that the output goes unchecked.
            EXPECT_EQ(err, "");
        } else if (c.settings.bareForm && (c.exit == kExitUser || c.exit == kExitPass)) {
            EXPECT_EQ(err, c.errParts[0]); // the bare form's one line, exactly as before
        } else {
            // The parts must come in this order, with other text allowed between them. Refusals of
            // APOP in the bare form are checked here too, since they exit with kExitAuth or
            // kExitInUse and quote the server's reply.
            EXPECT_TRUE(inOrder(err, c.errParts)) << err;
        }
        // No secret, nor its base64 or digest, reaches the trace.
        std::string trace = readFile(tracePath);
        // Looks for the secret this row used, which may be a token or hold a line break, and not
        // just for kSecret.
        EXPECT_EQ(trace.find(c.settings.secret), std::string::npos) << trace;
        // These encoded forms are searched for in every row, whichever mechanism it uses. A row
        // with another secret or another APOP greeting would need its own encoded form added here.
        for (const std::string& encoded : {kPlain, kXoauth2, kBearer, base64Encode(kSecret),
                                           std::string("c4c9334bac560ecc979e58001b3e22fb")}) {
            EXPECT_EQ(trace.find(encoded), std::string::npos) << trace;
        }
        // Whatever was sent of a secret is traced as the mask.
        if (dbgBuiltIn && c.sent.find(kPlain) != std::string::npos) {
            // Shows that the sending was traced at all, which the searches above cannot tell from
            // an empty trace. It is limited to rows where kPlain really went out and to builds
            // that have tracing.
            EXPECT_NE(trace.find("Sending: \"********\""), std::string::npos) << trace;
        }
    }
}

// Pins the trace of the bare form: both commands with the password masked, then the failure with
// its number and CRLF.
TEST_F(LoginTest, BareRefusalsAreTracedAsBefore) {
    if (!dbgBuiltIn) {
        GTEST_SKIP() << "a build without tracing writes no trace";
    }
    // The "+OK" answers USER and the "-ERR no" answers PASS, so the run gets far enough to trace
    // the masked password before it fails.
    serverReplies({"+OK", "-ERR no"});
    std::string err;
    EXPECT_EQ(run(settingsFor(AuthMechanism::automatic, true), kNoCapa, "+OK", err), kExitPass);
    std::string trace = readFile(tracePath);
    if (dbgBuiltIn) {
        EXPECT_TRUE(inOrder(trace, {"Sending: \"user jdoe\"", "Sending: \"pass ********\"",
                                    "   PASS failed (rc=102).\r\n"}))
            << trace;
    }
    // The bare form must add no "Login:" line to the trace.
    EXPECT_EQ(trace.find("Login:"), std::string::npos) << trace;
}

TEST_F(LoginTest, TokensOfAnyLengthGoOutWhole) {
    // Base64 makes four characters of three bytes, so the response line grows to more than 133,000
    // characters. A buffer of fixed size anywhere on the way out would cut it, and the comparison
    // with stream.sent below would show that.
    std::string token(100000, 'T');
    serverReplies({"+ ", "+OK"});
    std::string err;
    EXPECT_EQ(run(settingsFor(AuthMechanism::xoauth2, false, "u", token), kOauthOnly, "+OK", err),
              kExitOk);
    EXPECT_EQ(stream.sent, "AUTH XOAUTH2\r\n" + saslXoauth2Response("u", token) + "\r\n");
    // Eight letters are enough to find the raw token even if the trace had shortened it.
    EXPECT_EQ(readFile(tracePath).find("TTTTTTTT"), std::string::npos);
}

// A pipelining server answers USER and PASS in one segment: USER's answer is not taken as a
// reply of more than one line, and the trace shows both commands, the password masked.
TEST_F(LoginTest, PipelinedAnswersInOneSegment) {
    // Pushed directly because serverReplies would make two chunks of it. Both answers must arrive
    // in one read, so that the second is already buffered while the first is being judged.
    stream.chunks.push_back("+OK\r\n+OK logged in\r\n");
    std::string err;
    EXPECT_EQ(run(settingsFor(AuthMechanism::automatic, false), kPipelinedUserCapa, "+OK", err),
              kExitOk);
    EXPECT_EQ(err, "");
    // Two separate sends would leave the same bytes in stream.sent; the count of calls is what
    // shows that USER and PASS went out together.
    EXPECT_EQ(stream.sendCalls, 1);
    if (dbgBuiltIn) {
        std::string trace = readFile(tracePath);
        EXPECT_TRUE(inOrder(trace, {"Sending: \"user jdoe\"", "Sending: \"pass ********\""}))
            << trace;
        EXPECT_EQ(trace.find(kSecret), std::string::npos) << trace;
    }
}

// The code is read from a status, one blank and a bracketed word whose levels are split by "/".
// Levels are compared whole, in either case and from the first one on: "[SYS/TEMP/DB]" is sysTemp
// with the last level dropped, while "[IN-USED]" and "[X-VENDOR/IN-USE]" match nothing known.
TEST(PopResponseCode, TheBracketedWordAfterTheStatus) {
    using C = PopResponseCode;
    const struct {
        const char* reply;
        // `other` means a well-formed code that is not known, as with "[SYS]" alone; `none` means
        // that there is no well-formed code at all, as with an empty bracket, an empty level or a
        // second blank before the bracket.
        PopResponseCode code;
    } cases[] = {
        {"-ERR [IN-USE] Mailbox is locked", C::inUse},
        {"-err [in-use] lower case is the same code", C::inUse},
        {"-ERR [IN-USE/POP3] detail past a known level is passed over", C::inUse},
        {"-ERR [LOGIN-DELAY] too soon", C::loginDelay},
        {"-ERR [SYS/TEMP] database down", C::sysTemp},
        {"-ERR [SYS/TEMP/DB] x", C::sysTemp},
        {"-ERR [SYS/PERM] account disabled", C::sysPerm},
        {"-ERR [AUTH] Authentication failed.", C::auth},
        {"-ERR [SYS] which of the two is not said", C::other},
        {"-ERR [IN-USED] x", C::other},
        {"-ERR [X-VENDOR/IN-USE] x", C::other},
        {"-ERR [IN-USE]", C::inUse},
        {"+OK [IN-USE] the status is the caller's to judge", C::inUse},
        {"-ERR IN-USE without brackets", C::none},
        {"-ERR  [IN-USE] two blanks", C::none},
        {"-ERR [IN-USE no end", C::none},
        {"-ERR [IN USE] a blank inside", C::none},
        {"-ERR [] empty", C::none},
        {"-ERR [IN-USE//] an empty level", C::none},
        {"-ERR [\x1b] a control character", C::none},
        {"-ERRX [IN-USE] no status indicator", C::none},
        {"[IN-USE] no status at all", C::none},
        {"-ERR", C::none},
        {"", C::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(popResponseCode(c.reply), c.code);
    }
}

// One answer to CAPA and what the client must have learned from it. The last three fields are
// checked even when the exit code is a failure.
struct CapaCase {
    const char* name;
    // Chooses how the status line is judged: "+OKAY" is an answer in the bare form but a protocol
    // fault in the URL forms.
    bool bareForm;
    std::vector<std::string> replies;
    QuorbelExit exit;
    // Follows the status line, not the end of the list: a list that is cut off or never ends still
    // counts as answered, while a refusal does not.
    bool answered;
    // In "CutInTheList" this is true although the connection ends before the ".": what was read up
    // to the break is kept.
    bool user;
    // The mechanisms as capaSaslList joins them, without the word SASL; empty when the server
    // lists none.
    std::string sasl;
};

TEST_F(LoginTest, CapabilitiesAsTheServerAnswersCapa) {
    std::vector<std::string> endless = {"+OK"};
    // Three hundred lines and no closing ".". The client must lose patience and exit with
    // kExitProtocol; if it read them all, it would run into the end of the stream and exit with
    // kExitConnectionReset, as "CutInTheList" does.
    for (int i = 0; i < 300; ++i) {
        endless.push_back("X-CAP " + std::to_string(i));
    }
    // A refused CAPA is no failure, since a server need not know the command: the exit is kExitOk
    // with nothing learned. In "DotStuffedLine" the line "..USER" begins with a dot but must not
    // end the list, so the USER after it is still read.
    const CapaCase cases[] = {
        {"Answered",
         false,
         {"+OK Capability list follows", "USER", "SASL PLAIN XOAUTH2", "."},
         kExitOk,
         true,
         true,
         "PLAIN XOAUTH2"},
        {"Refused", false, {"-ERR unknown command"}, kExitOk, false, false, ""},
        {"DotStuffedLine", false, {"+OK", "..USER", "USER", "."}, kExitOk, true, true, ""},
        {"EmptyList", false, {"+OK", "."}, kExitOk, true, false, ""},
        {"Endless", false, endless, kExitProtocol, true, false, ""},
        {"CutInTheList", false, {"+OK", "USER"}, kExitConnectionReset, true, true, ""},
        // The URL forms take the answer's shape; the bare form its first character.
        {"LowerCaseStatus", false, {"+ok", "USER", "."}, kExitOk, true, true, ""},
        {"OutOfStep", false, {"+OKAY", "USER", "."}, kExitProtocol, false, false, ""},
        {"NoStatusAtAll", false, {"USER"}, kExitProtocol, false, false, ""},
        {"BareTakesAnyPlus", true, {"+OKAY", "USER", "."}, kExitOk, true, true, ""},
        {"BareTakesAnythingElseAsNoCapa", true, {"OK"}, kExitOk, false, false, ""},
    };
    for (const CapaCase& c : cases) {
        SCOPED_TRACE(c.name);
        stream = ScriptedStream{};
        conn = std::make_unique<LineConnection>();
        attachScriptedStream(*conn, stream);
        serverReplies(c.replies);
        PopCapabilities caps;
        caps.stls = true; // left from an earlier answer: must be forgotten
        PopClient client;
        popClientInit(client, *conn);
        popClientSetState(client, PopState::authorizing);
        // Put in after popClientInit, so that the stale flag is sure to be there when CAPA is
        // asked.
        client.capa = caps;
        ::testing::internal::CaptureStderr();
        QuorbelExit rc = exitSaid(sessionAskCapa(client, c.bareForm));
        std::string err = ::testing::internal::GetCapturedStderr();
        // "Endless" ends in kExitProtocol as well, but for its length and not for its status line.
        // The size keeps it out: it has 301 replies, the two rows meant here have 3 and 1.
        if (c.exit == kExitProtocol && c.replies.size() < 10) {
            EXPECT_NE(err.find("answer to CAPA is not a POP3 status line"), std::string::npos)
                << err;
            // After an answer that is out of step the session must be closed, because later
            // replies could no longer be matched to their commands.
            EXPECT_EQ(client.state, PopState::closed);
        }
        // From here on `caps` holds what the client learned, no longer the stale record it was
        // given.
        caps = client.capa;
        EXPECT_EQ(rc, c.exit) << err;
        // Holds for the failing rows too: after a bad or broken answer the client sends nothing
        // further, not even a farewell.
        EXPECT_EQ(stream.sent, "CAPA\r\n");
        EXPECT_EQ(caps.answered, c.answered);
        EXPECT_EQ(caps.user, c.user);
        // None of the rows lists STLS, so the flag set above must be gone in all of them, also
        // where CAPA was refused and there was no list to read.
        EXPECT_FALSE(caps.stls);
        EXPECT_EQ(capaSaslList(caps), c.sasl);
    }
}

} // namespace
