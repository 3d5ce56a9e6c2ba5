// tests/receive/loginahead_test.cpp — quorbel -r in the URL forms with account notes that say
// the server took commands ahead of their answers at the last pass: the login, STAT and UIDL go
// before any answer, never ahead of TLS; a server that changed, or refuses what went ahead, is
// met within the pass with each message filed once; notes another user could write are not
// believed.
#include "report/exitcodes.h"
#include "store/uidstate.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TestCerts certs;
std::string certsDir;

const std::string kMessage = "From: Ann <ann@example.org>\nSubject: hello\n\nbody\n";
const std::string kNotesTitle = "quorbel account notes 1\n";
// What the last pass noted of a server that takes commands ahead of their answers.
const std::string kPipelines = kNotesTitle + "capa USER\ncapa PIPELINING\ncapa UIDL\n";

// The steps of a CAPA answer with these lines (its command read before, or not: `expect`).
std::vector<std::string> capaAnswer(const std::vector<std::string>& lines, bool expect) {
    std::vector<std::string> steps;
    if (expect) {
        steps.push_back("expect CAPA\\r");
    }
    steps.push_back("send +OK");
    for (const std::string& line : lines) {
        steps.push_back("send " + line);
    }
    steps.push_back("send .");
    return steps;
}

// Everything a pass with the notes sends before any answer.
const std::vector<std::string> kSentAhead = {"expect CAPA\\r", "expect user alice\\r",
                                             "expect pass secret\\r", "expect stat\\r",
                                             "expect uidl\\r"};
// The login one command at a time, the server not pipelining.
const std::vector<std::string> kLockstepLogin = {"expect CAPA\\r", "send +OK",
                                                 "send USER",      "send UIDL",
                                                 "send .",         "expect user alice\\r",
                                                 "send +OK",       "expect pass secret\\r",
                                                 "send +OK"};
// STAT and UIDL answered, one command at a time or after the login's answers.
const std::vector<std::string> kCountAnswers = {"send +OK 1 53", "send +OK", "send 1 id-one",
                                                "send ."};
// The one message fetched and deleted, and QUIT.
const std::vector<std::string> kFetchAndQuit = {
    "expect retr 1\\r", "send +OK",       "message msg.txt", "expect dele 1\\r",
    "send +OK",         "expect quit\\r", "send +OK bye",    "expect-close"};

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> steps;
    for (const auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

class LoginAhead : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("aheadcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        dir = makeTestDir("loginahead");
        ::mkdir((dir + "/mail").c_str(), 0700);
        writeFile(dir + "/msg.txt", kMessage);
    }
    void TearDown() override {
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // MAILDIR's notes of the account of `serverWord` (pop3s:// on 995, pop3:// on 110).
    std::string notesPath(bool implicitTls) const {
        return dir + "/mail/" +
               uidStateBaseName(implicitTls ? "localhost:995" : "localhost:110", "alice") +
               ".notes";
    }
    void writeNotes(bool implicitTls, const std::string& text, mode_t mode = 0600) const {
        writeFile(notesPath(implicitTls), text);
        ::chmod(notesPath(implicitTls).c_str(), mode);
    }

    // quorbel -r over pop3s://localhost (or pop3://localhost with STLS) against the scripted
    // server running `steps`.
    ProcessResult receive(const std::vector<std::string>& steps, bool implicitTls,
                          const std::vector<std::string>& options = {}) const {
        std::string script;
        for (const std::string& step : steps) {
            script += step + "\n";
        }
        writeFile(dir + "/script.txt", script);
        writeFile(dir + "/quorbel.dbg", "");
        std::vector<std::string> args = {"--port",    implicitTls ? "995" : "110",
                                         "--cert",    certs.server.cert,
                                         "--key",     certs.server.key,
                                         "--script",  dir + "/script.txt",
                                         "--timeout", "20"};
        if (implicitTls) {
            args.push_back("--tls-implicit");
        }
        pid_t server = startPopServer(dir, args);
        EXPECT_GT(server, 0) << readFile(dir + "/popserver.err");
        if (server <= 0) {
            return {};
        }
        std::vector<std::string> argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-r", implicitTls ? "pop3s://localhost" : "pop3://localhost",
                                 "alice", "secret", dir + "/mail", dir + "/index.idx"});
        ProcessResult r = runPopClient(dir, argv, {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir});
        waitPopServer(server, 30);
        return r;
    }

    // The copies of the message in the mail directory.
    int filedCopies() const {
        int copies = 0;
        for (const auto& e : fs::directory_iterator(dir + "/mail")) {
            copies += e.is_regular_file() && readFile(e.path()) == crlfText(kMessage) ? 1 : 0;
        }
        return copies;
    }

    std::string dir;
};

struct Case {
    const char* name;
    bool implicitTls;
    std::vector<std::vector<std::string>> script;
    std::string notesAfter; // the notes the pass leaves
};

// Each case: the notes say the server pipelines; the message is filed once, the pass ends well.
TEST_F(LoginAhead, SentAheadOrFallenBackWithinThePassEachMessageFiledOnce) {
    const std::vector<std::string> kCapaNow = {"USER", "PIPELINING", "UIDL"};
    const Case cases[] = {
        // The login, STAT and UIDL before any answer: first after the greeting over pop3s.
        {"pop3s",
         true,
         {{"send +OK ready"},
          kSentAhead,
          capaAnswer(kCapaNow, false),
          {"send +OK", "send +OK"},
          kCountAnswers,
          kFetchAndQuit},
         kPipelines},
        // Over pop3://, STLS first and alone; everything else after TLS, before any answer.
        {"pop3 after STLS",
         false,
         {{"send +OK ready", "expect stls\\r", "send +OK Begin TLS", "tls-start"},
          kSentAhead,
          capaAnswer(kCapaNow, false),
          {"send +OK", "send +OK"},
          kCountAnswers,
          kFetchAndQuit},
         kPipelines},
        // The server no longer lists PIPELINING: the session is opened again the usual way,
        // and the notes say what it lists now.
        {"no longer pipelining",
         true,
         {{"send +OK ready"},
          kSentAhead,
          capaAnswer({"USER", "UIDL"}, false),
          {"expect-close", "send +OK ready"},
          kLockstepLogin,
          {"expect stat\\r", "send +OK 1 53", "expect uidl\\r", "send +OK", "send 1 id-one",
           "send ."},
          kFetchAndQuit},
         kNotesTitle + "capa USER\ncapa UIDL\n"},
        // The server now asks for SASL PLAIN: the login that went ahead is not taken, the
        // session is opened again and logs in as this session's CAPA answer says.
        {"now SASL PLAIN only",
         true,
         {{"send +OK ready"},
          kSentAhead,
          capaAnswer({"SASL PLAIN", "PIPELINING", "UIDL"}, false),
          {"expect-close", "send +OK ready"},
          capaAnswer({"SASL PLAIN", "UIDL"}, true),
          {"expect AUTH PLAIN\\r", "send + ", "expect AGFsaWNlAHNlY3JldA==\\r", "send +OK",
           "expect stat\\r", "send +OK 1 53", "expect uidl\\r", "send +OK", "send 1 id-one",
           "send ."},
          kFetchAndQuit},
         kNotesTitle + "capa UIDL\ncapa SASL PLAIN\n"},
        // The server lists PIPELINING but refuses the STAT and UIDL that came with the login:
        // asked again one at a time, in this pass and the next (lockstep).
        {"refuses what went ahead",
         true,
         {{"send +OK ready"},
          kSentAhead,
          capaAnswer(kCapaNow, false),
          {"send +OK", "send +OK", "send -ERR not yet", "send -ERR not yet", "expect stat\\r",
           "send +OK 1 53", "expect uidl\\r", "send +OK", "send 1 id-one", "send ."},
          kFetchAndQuit},
         kPipelines + "lockstep\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writeNotes(c.implicitTls, kPipelines);
        ProcessResult r = receive(joined(c.script), c.implicitTls);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(popserverResult(dir), "met\n") << readFile(dir + "/quorbel.dbg");
        EXPECT_EQ(filedCopies(), 1);
        EXPECT_EQ(readFile(notesPath(c.implicitTls)), c.notesAfter);
        // No secret ever crossed the wire in clear.
        EXPECT_THAT(popserverWire(dir), Not(HasSubstr("secret")));
    }
}

// A server that leaves the login sent ahead unanswered: the wait runs out, and the session is
// opened again one command at a time, in this pass and, by the notes, the next.
TEST_F(LoginAhead, LoginLeftUnansweredIsSentAgainOneCommandAtATime) {
    writeNotes(true, kPipelines);
    ProcessResult r = receive(joined({{"send +OK ready"},
                                      kSentAhead,
                                      {"silent", "send +OK ready"},
                                      capaAnswer({"USER", "PIPELINING", "UIDL"}, true),
                                      {"expect user alice\\r", "send +OK", "expect pass secret\\r",
                                       "send +OK", "expect stat\\r", "send +OK 1 53",
                                       "expect uidl\\r", "send +OK", "send 1 id-one", "send ."},
                                      kFetchAndQuit}),
                              true, {"--timeout=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(popserverResult(dir), "met\n") << readFile(dir + "/quorbel.dbg");
    EXPECT_EQ(filedCopies(), 1);
    EXPECT_EQ(readFile(notesPath(true)), kPipelines + "lockstep\n");
    // The time-out was the dialogue's way of finding the server out, not the user's business.
    EXPECT_EQ(r.err, "");
}

// A server that refuses STLS gets nothing after it: no name, no password in clear, whatever the
// notes say.
TEST_F(LoginAhead, RefusedStlsSendsNothingAhead) {
    writeNotes(false, kPipelines);
    ProcessResult r =
        receive({"send +OK ready", "expect stls\\r", "send -ERR not here", "expect-close"}, false);
    EXPECT_EQ(r.exitCode, kExitTlsNotOffered) << r.err;
    EXPECT_EQ(popserverResult(dir), "met\n");
    EXPECT_THAT(popserverReceived(dir), Not(HasSubstr("alice")));
    EXPECT_THAT(popserverReceived(dir), Not(HasSubstr("secret")));
    EXPECT_EQ(filedCopies(), 0);
}

// Notes another user could have written (or that are not the notes of this program) are not
// believed: CAPA goes alone, as without notes, and the notes are written anew, private.
TEST_F(LoginAhead, NotesOthersCouldWriteAreNotBelieved) {
    struct Planted {
        const char* name;
        std::string text;
        mode_t mode;
    };
    const Planted planted[] = {
        {"writable by the group", kPipelines, 0620},
        {"writable by all", kPipelines, 0602},
        {"a line that is no CAPA line", kPipelines + "capa SASL \x01PLAIN\n", 0600},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.name);
        TearDown();
        SetUp();
        writeNotes(true, p.text, p.mode);
        // Were the notes believed, the login would have gone with CAPA, the answer below would
        // send the client to open the session again, and the script would be unmet.
        ProcessResult r = receive(joined({{"send +OK ready"},
                                          kLockstepLogin,
                                          {"expect stat\\r", "send +OK 1 53", "expect uidl\\r",
                                           "send +OK", "send 1 id-one", "send ."},
                                          kFetchAndQuit}),
                                  true);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(popserverResult(dir), "met\n") << readFile(dir + "/quorbel.dbg");
        EXPECT_EQ(filedCopies(), 1);
        EXPECT_EQ(readFile(notesPath(true)), kNotesTitle + "capa USER\ncapa UIDL\n");
        struct stat st {};
        ASSERT_EQ(::stat(notesPath(true).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

} // namespace
