// quorbel -r with imaps:// and imap:// against the scripted IMAP server: every message filed
// once, byte for byte, with its index line and removed only once filed; the server's faults at
// each step (a literal split at every byte, untagged responses in between, BYE, NO and BAD, a
// cut in every phase) end the pass with their own code, having filed every message that came
// whole and removed nothing that was not filed; a second pass finishes the work.
#include "report/exitcodes.h"
#include "tests/support/imapserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <map>
#include <sys/wait.h>
#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFirst = "From: Ada <ada@example.org>\nSubject: first\nDate: Tue, 3 Mar 2026 "
                           "10:00:00 +0000\n\nbody one\n";
const std::string kSecond = "From: bob@example.org\nSubject: second\n\n.dot line\n{3}\n) tail\n";
const std::string kThird = "From: cy@example.org\nSubject: third\n\n" + std::string(5000, 'x') + "\n";

TestCerts certs;
std::string certsDir;

// The texts of the files filed in `mailDir` (names not beginning with "."), by name.
std::map<std::string, std::string> filed(const std::string& mailDir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(mailDir)) {
        std::string name = e.path().filename().string();
        if (name[0] != '.') {
            out[name] = readFile(e.path().string());
        }
    }
    return out;
}

std::multiset<std::string> texts(const std::string& mailDir) {
    std::multiset<std::string> out;
    for (const auto& [name, text] : filed(mailDir)) {
        out.insert(text);
    }
    return out;
}

// The client has sent IDLE (the server records what it receives): it waits for new mail.
bool idling(const std::string& dir) {
    return popserverReceived(dir).find(" IDLE\r\n") != std::string::npos;
}

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class QuorbelImap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("qimapcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        dir = makeTestDir("qimap");
        delivered = 0;
        fs::create_directories(dir + "/mail");
        fs::create_directories(dir + "/drop");
        traceOn(dir);
    }
    void TearDown() override {
        if (server > 0) {
            stopPopServer(server);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    void deliver(const std::vector<std::string>& messages) {
        for (const std::string& m : messages) {
            char name[16];
            std::snprintf(name, sizeof name, "%02d.txt", ++delivered);
            writeFile(dir + "/drop/" + name, m);
        }
    }

    // Starts the server: imaps on 993 (TLS from the first byte) unless `plain`, then 143 with
    // STARTTLS; `args` the faults and more.
    void serve(std::vector<std::string> args, bool implicit = true) {
        std::vector<std::string> all{"--maildrop", dir + "/drop", "--cert", certs.server.cert,
                                     "--key", certs.server.key, "--port",
                                     implicit ? "993" : "143"};
        if (implicit) {
            all.push_back("--tls-implicit");
        }
        all.insert(all.end(), args.begin(), args.end());
        server = startImapServer(dir, all);
        ASSERT_GT(server, 0) << readFile(dir + "/imapserver.err");
    }

    ProcessResult receive(const std::vector<std::string>& options = {},
                          const std::string& word = "imaps://localhost",
                          const std::string& cycle = "") {
        std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-r", word, "alice", "secret", dir + "/mail", dir + "/index.idx"});
        if (!cycle.empty()) {
            argv.push_back(cycle);
        }
        return runPopClient(dir, argv, {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir}, 60);
    }

    std::string dir;
    pid_t server = -1;
    int delivered = 0;
};

// imaps:// and imap:// (STARTTLS first) file every message once, byte for byte as the server
// sends it (CR LF), with one index line each and the summary line POP prints; the filed ones
// are removed with UID STORE and UID EXPUNGE, and a second pass finds nothing.
TEST_F(QuorbelImap, FilesEveryMessageOnceAndRemovesIt) {
    for (bool implicit : {true, false}) {
        SCOPED_TRACE(implicit ? "imaps" : "imap");
        SetUp();
        deliver({kFirst, kSecond, kThird});
        serve({}, implicit);
        ProcessResult r = receive({}, implicit ? "imaps://localhost" : "imap://localhost");
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(texts(dir + "/mail"),
                  (std::multiset<std::string>{crlfText(kFirst), crlfText(kSecond),
                                              crlfText(kThird)}));
        EXPECT_EQ(lineCount(readFile(dir + "/index.idx")), 3);
        EXPECT_THAT(r.out, HasSubstr("(ada@example.org) first"));
        EXPECT_TRUE(folderNames(dir + "/drop").empty()) << "the filed messages stay on the server";
        std::string said = popserverReceived(dir);
        EXPECT_THAT(said, HasSubstr("BODY.PEEK[]"));
        EXPECT_THAT(said, HasSubstr("UID STORE 1:3 +FLAGS.SILENT (\\Deleted)"));
        EXPECT_THAT(said, HasSubstr("UID EXPUNGE 1:3"));
        std::string wire = popserverWire(dir);
        EXPECT_THAT(wire, Not(HasSubstr("secret")));
        EXPECT_THAT(traceText(dir), Not(HasSubstr("secret")));
        stopPopServer(server);
        server = -1;
        TearDown();
    }
}

struct FaultRow {
    const char* name;
    std::vector<std::string> faults; // the server's, in the first session only
    QuorbelExit exit;                // of the first pass
    std::vector<int> filedFirst;     // which of the three are filed by the first pass (1-based)
    bool removedFirst;               // and removed from the server by it
    const char* errPart;             // on standard error of the first pass
};

// Each fault of the server in the first pass: its exit status and what was filed by then; a
// second pass on a sound server files what was left, once, and removes every message: nothing
// is ever filed twice, nothing removed that was not filed.
TEST_F(QuorbelImap, FaultsAtEachStepFileEachMessageOnce) {
    const std::vector<FaultRow> rows = {
        {"literals split at every byte", {"--split-literals"}, kExitOk, {1, 2, 3}, true, ""},
        {"untagged responses in between", {"--untagged-noise"}, kExitOk, {1, 2, 3}, true, ""},
        {"UID after the text", {"--uid-last"}, kExitOk, {1, 2, 3}, true, ""},
        {"BYE at the greeting", {"--bye-at", "GREETING"}, kExitImapBye, {}, false,
         "refused the session"},
        {"BYE at the listing", {"--bye-at", "UID-FETCH"}, kExitImapBye, {}, false,
         "ended the session"},
        {"BYE at the removal", {"--bye-at", "UID-STORE"}, kExitImapBye, {1, 2, 3}, false,
         "ended the session"},
        {"login refused for a passing fault", {"--no-at", "AUTHENTICATE"}, kExitSysTemp, {}, false,
         "AUTHENTICATE failed."},
        {"login refused", {"--bad-at", "AUTHENTICATE"}, kExitAuth, {}, false,
         "The server answered: BAD AUTHENTICATE refused."},
        {"SELECT refused", {"--bad-at", "SELECT"}, kExitImapMailbox, {}, false, "SELECT failed."},
        {"UID FETCH refused", {"--no-at", "UID-FETCH"}, kExitImapFetch, {}, false,
         "UID FETCH failed."},
        {"UID STORE refused", {"--no-at", "UID-STORE"}, kExitDele, {1, 2, 3}, false,
         "UID STORE failed."},
        {"UID EXPUNGE refused", {"--no-at", "UID-EXPUNGE"}, kExitDele, {1, 2, 3}, false,
         "UID EXPUNGE failed."},
        {"cut at the greeting", {"--cut-at", "GREETING"}, kExitConnectionReset, {}, false, ""},
        {"cut at the login", {"--cut-at", "AUTHENTICATE"}, kExitConnectionReset, {}, false, ""},
        {"cut at SELECT", {"--cut-at", "SELECT"}, kExitConnectionReset, {}, false, ""},
        {"cut at UID FETCH", {"--cut-at", "UID-FETCH"}, kExitConnectionReset, {}, false, ""},
        {"cut in the second text", {"--cut-in-text", "2"}, kExitConnectionReset, {1}, false, ""},
        {"cut at UID STORE", {"--cut-at", "UID-STORE"}, kExitConnectionReset, {1, 2, 3}, false, ""},
        {"cut at UID EXPUNGE", {"--cut-at", "UID-EXPUNGE"}, kExitConnectionReset, {1, 2, 3}, false,
         ""},
        {"cut at LOGOUT", {"--cut-at", "LOGOUT"}, kExitOk, {1, 2, 3}, true, ""},
        {"a greeting beyond the reader's bounds", {"--greeting", "* OK " + std::string(20000, 'x')},
         kExitImapBounds, {}, false, "a status line longer than"},
        {"a greeting that is not IMAP", {"--greeting", "+OK POP3 server ready"}, kExitImapProtocol,
         {}, false, "greeting"},
        {"silent at UID FETCH", {"--silent-at", "UID-FETCH", "--timeout", "5"}, kExitReceiveError,
         {}, false, "timed out"},
    };
    const std::vector<std::string> messages{kFirst, kSecond, kThird};
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        deliver(messages);
        serve(row.faults);
        ProcessResult first = receive({"--timeout=2"});
        EXPECT_EQ(first.exitCode, row.exit) << first.err << first.out;
        EXPECT_THAT(first.err, HasSubstr(row.errPart));
        std::multiset<std::string> expected;
        for (int n : row.filedFirst) {
            expected.insert(crlfText(messages[static_cast<std::size_t>(n - 1)]));
        }
        EXPECT_EQ(texts(dir + "/mail"), expected);
        EXPECT_EQ(folderNames(dir + "/drop").size(), row.removedFirst ? 0u : 3u);
        // The second pass meets a sound server, which keeps the UIDs the first one gave.
        stopPopServer(server);
        fs::remove(popserverSocketFile(dir, 993));
        serve({});
        ProcessResult second = receive();
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(texts(dir + "/mail"),
                  (std::multiset<std::string>{crlfText(kFirst), crlfText(kSecond),
                                              crlfText(kThird)}));
        EXPECT_EQ(lineCount(readFile(dir + "/index.idx")), 3);
        EXPECT_TRUE(folderNames(dir + "/drop").empty());
        EXPECT_THAT(traceText(dir), Not(HasSubstr("secret")));
        stopPopServer(server);
        server = -1;
        TearDown();
    }
}

// The flags the server keeps for the message of file `name` ("" when it has none).
std::string flagsOf(const std::string& dir, const std::string& name) {
    std::string state = readFile(dir + "/imapstate.txt");
    std::size_t at = state.find(" " + name);
    if (at == std::string::npos) {
        return "?";
    }
    std::size_t end = state.find('\n', at);
    return state.substr(at + 1 + name.size(), end - at - 1 - name.size());
}

// --keep examines the mailbox (nothing changes there, no \Seen): the second pass files
// nothing; --keep=0 files and removes as without it.
TEST_F(QuorbelImap, KeepTwiceFilesNothingTheSecondTime) {
    deliver({kFirst, kSecond});
    serve({});
    ProcessResult r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 2u);
    r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 2u);
    EXPECT_EQ(lineCount(readFile(dir + "/index.idx")), 2);
    EXPECT_EQ(folderNames(dir + "/drop").size(), 2u);
    EXPECT_EQ(flagsOf(dir, "01.txt"), "");
    EXPECT_EQ(flagsOf(dir, "02.txt"), "");
    std::string said = popserverReceived(dir);
    EXPECT_THAT(said, HasSubstr("EXAMINE INBOX"));
    EXPECT_THAT(said, Not(HasSubstr("SELECT")));
    EXPECT_THAT(said, Not(HasSubstr("STORE")));
    r = receive({"--keep=0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 2u);
    EXPECT_TRUE(folderNames(dir + "/drop").empty());
}

// --keep=DAYS selects the mailbox: a message filed DAYS days ago goes, a newer one stays.
TEST_F(QuorbelImap, KeepDaysRemovesWhatWasFiledLongEnoughAgo) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "libfaketime hangs the sanitizer's allocator in this combination";
#endif
    deliver({kFirst});
    serve({});
    // The certificate is not valid yet ten days ago: the pin stands for it there.
    std::vector<std::string> argv{suiteProgram("quorbel"), "--fingerprint=" + certs.server.fingerprint,
                                  "--keep=7", "-r", "imaps://localhost", "alice", "secret",
                                  dir + "/mail", dir + "/index.idx"};
    ProcessRun old;
    old.argv = argv;
    old.env = quorbelClientEnv(dir, {fakeTimeLibrary()});
    old.env.insert(old.env.end(), {"XDG_RUNTIME_DIR=" + dir, "FAKETIME=-10d",
                                   "FAKETIME_DONT_RESET=1"});
    ProcessResult r = runProcess(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    deliver({kSecond});
    r = receive({"--keep=7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 2u);
    EXPECT_EQ(folderNames(dir + "/drop"), (std::vector<std::string>{"02.txt"}));
    EXPECT_THAT(popserverReceived(dir), HasSubstr("SELECT INBOX"));
}

// --check counts what a pass would file, with the lines POP prints, and changes nothing;
// --max-size leaves a larger message on the server, named once with sender and subject.
TEST_F(QuorbelImap, CheckAndMaxSize) {
    deliver({kFirst, kThird});
    serve({});
    ProcessResult r = receive({"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = std::to_string(crlfText(kFirst).size() + crlfText(kThird).size());
    EXPECT_EQ(r.out, "2 new messages, " + bytes + " bytes\n");
    EXPECT_TRUE(filed(dir + "/mail").empty());
    r = receive({"--check", "--max-size=1000"});
    EXPECT_EQ(r.out, "1 new message, " + std::to_string(crlfText(kFirst).size()) + " bytes\n");
    r = receive({"--max-size=1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("   Message 2 of " + std::to_string(crlfText(kThird).size()) +
                                 " bytes is larger than --max-size=1000, left on the server: from "
                                 "cy@example.org, subject \"third\"\n"));
    EXPECT_EQ(texts(dir + "/mail"), (std::multiset<std::string>{crlfText(kFirst)}));
    EXPECT_EQ(folderNames(dir + "/drop"), (std::vector<std::string>{"02.txt"}));
    r = receive({"--max-size=1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("larger than")));
    r = receive({"--check", "--max-size=1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "No new mail\n");
    EXPECT_THAT(popserverReceived(dir), HasSubstr("BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]"));
}

// A new UIDVALIDITY (a server that rebuilt its index) gives every message a new UID: the
// texts filed under the old one are recognised and not filed again, a new one is.
TEST_F(QuorbelImap, NewUidValidityRefilesNothing) {
    deliver({kFirst, kSecond});
    serve({"--change-uidvalidity", "2"});
    ProcessResult r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    deliver({kThird});
    r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(texts(dir + "/mail"), (std::multiset<std::string>{crlfText(kFirst),
                                                                 crlfText(kSecond),
                                                                 crlfText(kThird)}));
    EXPECT_EQ(lineCount(readFile(dir + "/index.idx")), 3);
    r = receive({"--keep"}); // the new ids are in the record now: nothing is fetched at all
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 3u);
    // The texts were fetched twice (the second time to be recognised), then no more.
    std::string said = popserverReceived(dir);
    std::size_t fetches = 0;
    for (std::size_t at = 0; (at = said.find("BODY.PEEK[]", at)) != std::string::npos; ++at) {
        ++fetches;
    }
    EXPECT_EQ(fetches, 2u);
}

// Another client has flagged a message \Deleted: it is neither fetched nor ever expunged.
// With UIDPLUS only the filed ones are expunged; without it EXPUNGE waits until no flagged
// message is one this receiver did not file.
TEST_F(QuorbelImap, NeverExpungesWhatAnotherClientFlagged) {
    for (bool uidplus : {true, false}) {
        SCOPED_TRACE(uidplus ? "UIDPLUS" : "no UIDPLUS");
        SetUp();
        deliver({kFirst, kSecond, kThird});
        std::vector<std::string> args{"--deleted", "02.txt"};
        if (!uidplus) {
            args.push_back("--no-uidplus");
        }
        serve(args);
        ProcessResult r = receive();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(texts(dir + "/mail"),
                  (std::multiset<std::string>{crlfText(kFirst), crlfText(kThird)}));
        std::vector<std::string> left = folderNames(dir + "/drop");
        if (uidplus) {
            EXPECT_EQ(left, (std::vector<std::string>{"02.txt"}));
        } else {
            EXPECT_EQ(left, (std::vector<std::string>{"01.txt", "02.txt", "03.txt"}));
            EXPECT_EQ(flagsOf(dir, "01.txt"), " \\Deleted");
            EXPECT_THAT(popserverReceived(dir), HasSubstr("UID SEARCH DELETED"));
            EXPECT_THAT(popserverReceived(dir), Not(HasSubstr(" EXPUNGE")));
            // Once the other client has dealt with its message, the filed ones go.
            fs::remove(dir + "/drop/02.txt");
            stopPopServer(server);
            fs::remove(popserverSocketFile(dir, 993)); // so the next server's is waited for
            serve({"--no-uidplus"});
            r = receive();
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(folderNames(dir + "/drop").empty());
            EXPECT_EQ(filed(dir + "/mail").size(), 2u);
        }
        stopPopServer(server);
        server = -1;
        TearDown();
    }
}

// A mailbox other than INBOX, named in UTF-8 and percent-encoded in the URL, goes out in
// modified UTF-7 (or as it is after UTF8=ACCEPT); its record is its own.
TEST_F(QuorbelImap, MailboxOfTheServerWord) {
    deliver({kFirst});
    serve({"--mailbox", "Entw\xC3\xBCrfe"});
    ProcessResult r = receive({}, "imaps://localhost/Entw%C3%BCrfe");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filed(dir + "/mail").size(), 1u);
    EXPECT_THAT(popserverReceived(dir), HasSubstr("SELECT \"Entw\xC3\xBCrfe\""));
    r = receive({}, "imaps://localhost/Other");
    EXPECT_EQ(r.exitCode, kExitImapMailbox);
    EXPECT_THAT(r.err, HasSubstr("NONEXISTENT"));
}

// A cycling receiver whose server offers IDLE waits in IDLE: a message that arrives is filed
// within seconds, whatever the cycle time; SIGUSR1 starts a pass at once and SIGTERM ends the
// run with 0. Without IDLE it polls: no IDLE is sent.
TEST_F(QuorbelImap, IdleFilesNewMailWithinSeconds) {
    deliver({kFirst});
    serve({"--timeout", "60"});
    std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r",
                                  "imaps://localhost", "alice", "secret", dir + "/mail",
                                  dir + "/index.idx", "600"};
    ProcessRun run;
    run.argv = argv;
    run.env = quorbelClientEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    EXPECT_TRUE(waitUntil([&] { return filed(dir + "/mail").size() == 1; }, 10));
    EXPECT_TRUE(waitUntil([&] { return idling(dir); }, 10)) << traceText(dir);
    auto arrived = std::chrono::steady_clock::now();
    deliver({kSecond});
    EXPECT_TRUE(waitUntil([&] { return filed(dir + "/mail").size() == 2; }, 5))
        << readFile(dir + "/err.txt") << traceText(dir);
    EXPECT_LT(std::chrono::steady_clock::now() - arrived, std::chrono::seconds(5));
    // SIGUSR1 ends the wait (DONE) for a pass at once in the same session, which idles again.
    auto count = [&](const std::string& what) {
        std::string said = popserverReceived(dir);
        std::size_t n = 0;
        for (std::size_t at = 0; (at = said.find(what, at)) != std::string::npos; ++at) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return count(" IDLE\r\n") == count("DONE\r\n") + 1; }, 10));
    std::size_t idles = count(" IDLE\r\n");
    ::kill(client, SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return count(" IDLE\r\n") == idles + 1; }, 5));
    EXPECT_EQ(count("DONE\r\n"), idles);
    ::kill(client, SIGTERM);
    ProcessResult end = waitProcess(client, 15);
    EXPECT_EQ(end.exitCode, 0) << end.signal << readFile(dir + "/err.txt") << traceText(dir);
    EXPECT_TRUE(folderNames(dir + "/drop").empty());
    EXPECT_THAT(readFile(dir + "/sessions.txt"), Not(HasSubstr("session 2")));
}

// SIGTERM in the middle of a slow text: the run ends with 0 within the grace, the session
// ended as it can; the text is filed whole or not at all, and the next pass files it once.
TEST_F(QuorbelImap, SigtermInATextEndsTheRunCleanly) {
    std::string large = "From: big@example.org\nSubject: big\n\n";
    for (int i = 0; i < 4000; ++i) {
        large += std::string(70, 'x') + "\n";
    }
    deliver({large});
    serve({"--split-literals"});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r", "imaps://localhost",
                "alice", "secret", dir + "/mail", dir + "/index.idx", "600"};
    run.env = quorbelClientEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitUntil(
        [&] { return popserverReceived(dir).find("BODY.PEEK[]") != std::string::npos; }, 10));
    ::kill(client, SIGTERM);
    ProcessResult end = waitProcess(client, 15);
    EXPECT_EQ(end.exitCode, 0) << end.signal << readFile(dir + "/err.txt");
    std::multiset<std::string> got = texts(dir + "/mail");
    EXPECT_LE(got.size(), 1u);
    stopPopServer(server);
    fs::remove(popserverSocketFile(dir, 993));
    serve({});
    ProcessResult again = receive();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(texts(dir + "/mail"), (std::multiset<std::string>{crlfText(large)}));
    EXPECT_TRUE(folderNames(dir + "/drop").empty());
}

// A dropped idle connection is a failed pass, with the usual back-off: the next pass comes
// after the cycle time and logs in anew.
TEST_F(QuorbelImap, DroppedIdleIsAPassingFailure) {
    deliver({kFirst});
    // The server drops the first session once its client starts to idle (as a server that gives
    // up on an idling client does, without a clock that a loaded machine could outrun).
    serve({"--cut-at", "IDLE", "--faults-once"});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r", "imaps://localhost",
                "alice", "secret", dir + "/mail", dir + "/index.idx", "3"};
    run.env = quorbelClientEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(dir + "/logins.txt").find("session 2") != std::string::npos; },
        60))
        << readFile(dir + "/err.txt");
    ::kill(client, SIGTERM);
    waitProcess(client, 15);
    EXPECT_THAT(readFile(dir + "/err.txt"),
                HasSubstr("This pass failed (status 201); the next pass in 3 seconds"));
    EXPECT_THAT(readFile(dir + "/sessions.txt"), HasSubstr("session 1: cut"));
    EXPECT_EQ(filed(dir + "/mail").size(), 1u);
}

// Without IDLE a cycling receiver polls: each pass logs out.
TEST_F(QuorbelImap, WithoutIdleItPolls) {
    deliver({kFirst});
    serve({"--no-idle"});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r", "imaps://localhost",
                "alice", "secret", dir + "/mail", dir + "/index.idx", "1"};
    run.env = quorbelClientEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(dir + "/sessions.txt").find("session 2: logout") != std::string::npos; },
        20));
    ::kill(client, SIGTERM);
    waitProcess(client, 15);
    EXPECT_THAT(popserverReceived(dir), Not(HasSubstr("IDLE")));
    EXPECT_EQ(filed(dir + "/mail").size(), 1u);
}

// An account of the accounts file may be an IMAP mailbox: --all-accounts receives it, and a
// cycling receiver of every account idles in its session like a receiver of one.
TEST_F(QuorbelImap, AnAccountOfTheAccountsFileOverImap) {
    deliver({kFirst});
    serve({});
    std::string file = dir + "/accounts.conf";
    writeFile(file, "[imap]\nserver = imaps://localhost\nuser = alice\npassword = secret\n"
                    "ca-file = " + certs.caFile + "\nmaildir = " + dir + "/mail\nindex = " + dir +
                        "/index.idx\nevery = 600\n");
    ::chmod(file.c_str(), 0600);
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--accounts-file=" + file, "--all-accounts", "-r"};
    run.env = quorbelClientEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    pid_t client = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    EXPECT_TRUE(waitUntil([&] { return filed(dir + "/mail").size() == 1; }, 10))
        << readFile(dir + "/err.txt");
    EXPECT_TRUE(waitUntil([&] { return idling(dir); }, 10));
    deliver({kSecond});
    EXPECT_TRUE(waitUntil([&] { return lineCount(readFile(dir + "/index.idx")) == 2; }, 5))
        << readFile(dir + "/err.txt");
    ::kill(client, SIGTERM);
    ProcessResult end = waitProcess(client, 15);
    EXPECT_EQ(end.exitCode, 0) << readFile(dir + "/err.txt");
    EXPECT_TRUE(folderNames(dir + "/drop").empty());
}

} // namespace
