// tests/store/uidl_process_test.cpp — quorbel -r with the record of filed messages, against the
// scripted maildrop server: each message filed once across passes, whatever the server does.
#include "store/uidstate.h"
#include "suitelimits.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string messageText(int n) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Date: Tue, 12 Mar 2024 10:%02d:00 +0000\n"
                  "From: sender%d@relay.example.org\n"
                  "Subject: Message %d\n"
                  "\n"
                  "Body of message %d.\n",
                  n, n, n, n);
    return text;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct Account {
    std::string dir;
    std::string drop() const { return dir + "/drop"; }
    std::string mail() const { return dir + "/mail"; }
    std::string index() const { return dir + "/index.idx"; }

    void deliver(int n) const {
        char name[16];
        std::snprintf(name, sizeof name, "/%02d.txt", n);
        writeFile(drop() + name, messageText(n));
    }
    int onServer() const {
        int count = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(drop())) {
            ++count;
        }
        return count;
    }
    // How many files of the mail directory hold message n, by message.
    std::map<int, int> filedCopies() const {
        std::map<int, int> copies;
        for (const auto& e : fs::directory_iterator(mail())) {
            std::string name = e.path().filename();
            if (name[0] == '.') {
                continue;
            }
            std::string text = readFile(e.path());
            for (int n = 1; n <= 9; ++n) {
                if (text == crlfText(messageText(n))) {
                    ++copies[n];
                }
            }
        }
        return copies;
    }
    int indexLines() const {
        std::string text = fileExists(index()) ? readFile(index()) : "";
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::vector<std::string> hiddenFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mail())) {
            std::string name = e.path().filename();
            if (name[0] == '.' && name != ".quorbel.lock") {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string trace() const { return traceText(dir); }
};

Account makeAccount(const std::string& name, int messages) {
    Account a{makeTestDir(name)};
    fs::create_directories(a.drop());
    fs::create_directories(a.mail());
    traceOn(a.dir); // tracing on
    for (int n = 1; n <= messages; ++n) {
        a.deliver(n);
    }
    return a;
}

// One pass of quorbel -r, `options` before the mode word.
ProcessResult receivePass(const Account& a, const std::vector<std::string>& options = {},
                          const std::vector<std::string>& extraEnv = {}) {
    ProcessRun run;
    run.argv = {suiteProgram("quorbel")};
    run.argv.insert(run.argv.end(), options.begin(), options.end());
    for (const char* word : {"-r", "localhost", "alice", "secret"}) {
        run.argv.push_back(word);
    }
    run.argv.push_back(a.mail());
    run.argv.push_back(a.index());
    run.env = popserverEnv(a.dir);
    run.env.push_back("QUORBEL=" + a.dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + a.dir);
    run.env.insert(run.env.end(), extraEnv.begin(), extraEnv.end());
    return runProcess(run);
}

// The dialogues below are those of one command at a time: the server lists no PIPELINING.
pid_t startServer(const Account& a, int sessions, const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--maildrop", a.drop(), "--sessions", std::to_string(sessions),
                                     "--no-pipelining"};
    args.insert(args.end(), faults.begin(), faults.end());
    pid_t server = startPopServer(a.dir, args);
    EXPECT_GT(server, 0) << readFile(a.dir + "/popserver.err");
    return server;
}

// The issue's own case: three messages, the second DELE refused. The pass ends with 110 after
// QUIT, so the first DELE holds; the next pass deletes the second without filing it again and
// files the third.
TEST(UidlPass, RefusedDeleIsNotFiledAgain) {
    Account a = makeAccount("uidl-dele", 3);
    pid_t server = startServer(a, 2, {"--refuse-dele", "2", "--faults-once"});
    ProcessResult first = receivePass(a);
    EXPECT_EQ(first.exitCode, 110) << first.err;
    EXPECT_EQ(first.err, "   DELE command failed\n");
    EXPECT_EQ(a.onServer(), 2); // QUIT made the first DELE take effect
    ProcessResult second = receivePass(a);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    waitPopServer(server);
    EXPECT_EQ(popserverSessions(a.dir), "session 1: quit, deleted 1\nsession 2: quit, deleted 2\n");
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(a.indexLines(), 3);
    EXPECT_EQ(a.onServer(), 0);
    // The second pass fetched message 3 only (now number 2): message 2 was deleted unread.
    std::string received = popserverReceived(a.dir);
    std::string secondSession = received.substr(received.rfind("user alice"));
    EXPECT_NE(secondSession.find("uidl\r\nCAPA\r\ndele 1\r\nretr 2\r\ndele 2\r\nquit\r\n"),
              std::string::npos)
        << secondSession;
    EXPECT_EQ(second.out.find("Message 2"), std::string::npos) << second.out;
}

struct ListingCase {
    const char* what;
    std::vector<std::string> faults;
    int exitCode;
    std::string err;
    int filed; // messages filed by the pass
    int leftOnServer;
};

// What a listing the client cannot use does: nothing filed or deleted, QUIT still said.
TEST(UidlPass, ListingFaults) {
    const ListingCase cases[] = {
        {"id of 71 characters",
         {"--long-uid", "3"},
         34,
         "   The server's UIDL listing cannot be used (line 3 of the listing: id longer than 70 "
         "characters) - nothing filed or deleted this pass; the messages stay on the server\n",
         0,
         3},
        {"UIDL refused: filed and deleted as without a record", {"--refuse-uidl"}, 0, "", 3, 0},
        {"UIDL unknown: the same", {"--no-uidl"}, 0, "", 3, 0},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-listing", 3);
        pid_t server = startServer(a, 1, c.faults);
        ProcessResult pass = receivePass(a);
        waitPopServer(server);
        EXPECT_EQ(pass.exitCode, c.exitCode);
        EXPECT_EQ(pass.err, c.err);
        int filed = 0;
        for (const auto& [n, copies] : a.filedCopies()) {
            EXPECT_EQ(copies, 1) << n;
            filed += copies;
        }
        EXPECT_EQ(filed, c.filed);
        EXPECT_EQ(a.onServer(), c.leftOnServer);
        EXPECT_NE(popserverSessions(a.dir).find("session 1: quit"), std::string::npos);
        if (c.exitCode == 0) {
            EXPECT_TRUE(a.hiddenFiles().empty()); // no record without ids
            if (dbgBuiltIn) {
                EXPECT_NE(a.trace().find("The server does not answer UIDL"), std::string::npos);
            }
        }
        removeTree(a.dir);
    }
}

// A listing longer than STAT's count is read to its end and refused for its true length.
TEST(UidlPass, ListingLongerThanTheCountIsRefused) {
    Account a = makeAccount("uidl-long", 0);
    writeFile(a.dir + "/script.txt",
              "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\n"
              "send +OK\nexpect stat\\r\nsend +OK 1 100\nexpect uidl\\r\nsend +OK\n"
              "send 1 a\nsend 2 b\nsend 3 c\nsend .\nexpect quit\\r\nsend +OK\nexpect-close\n");
    pid_t server = startPopServer(a.dir, {"--script", a.dir + "/script.txt"});
    ASSERT_GT(server, 0);
    ProcessResult pass = receivePass(a);
    waitPopServer(server);
    EXPECT_EQ(pass.exitCode, 34);
    EXPECT_EQ(pass.err, "   The server's UIDL listing cannot be used (the listing's length (3) "
                        "differs from the message count (1)) - nothing filed or deleted this "
                        "pass; the messages stay on the server\n");
    EXPECT_EQ(popserverResult(a.dir), "met\n"); // no RETR, no DELE, and QUIT
}

// A real mailbox of kUidListingMost messages: --check reads its LIST and its UIDL listing of
// a million lines each and counts every message, in a few tens of megabytes more than the
// same count of a one-message mailbox takes (the peaks of the two runs, the larger child
// waited for each time). Tracing off: two million trace lines would only slow it.
TEST(UidlPass, AMillionMessagesAreCountedInAFewTensOfMegabytes) {
    long peakKb[2] = {0, 0};
    const std::size_t counts[2] = {1, kUidListingMost};
    for (int run = 0; run < 2; ++run) {
        Account a = makeAccount("uidl-million", 0);
        fs::remove(traceFilePath(a.dir));
        const std::string count = std::to_string(counts[run]);
        writeFile(a.dir + "/script.txt",
                  "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\n"
                  "send +OK\nexpect stat\\r\nsend +OK " +
                      count +
                      " 2000000000\n"
                      "expect list\\r\nsend +OK\nsend-lines " +
                      count +
                      " {n} 2000\nsend .\n"
                      "expect uidl\\r\nsend +OK\nsend-lines " +
                      count +
                      " {n} 5F2E1A00{n}-000000000000\nsend .\n"
                      "expect quit\\r\nsend +OK\nexpect-close\n");
        pid_t server =
            startPopServer(a.dir, {"--script", a.dir + "/script.txt", "--timeout", "120"});
        ASSERT_GT(server, 0);
        ProcessResult pass = receivePass(a, {"--check"});
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        peakKb[run] = children.ru_maxrss;
        waitPopServer(server, 120);
        EXPECT_EQ(pass.exitCode, 0) << pass.err;
        std::string bytes = std::to_string(2000 * counts[run]);
        EXPECT_EQ(pass.out, counts[run] == 1 ? "1 new message, 2000 bytes\n"
                                             : count + " new messages, " + bytes + " bytes\n");
        EXPECT_EQ(popserverResult(a.dir), "met\n");
        if (!HasFailure()) {
            removeTree(a.dir);
        }
    }
    RecordProperty("PeakKB", static_cast<int>(peakKb[1]));
    RecordProperty("OneMessagePeakKB", static_cast<int>(peakKb[0]));
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's red zones and quarantine are no measure
    EXPECT_LT(peakKb[1] - peakKb[0], 48 * 1024);
#endif
}

// A listing of more lines than a pass takes is read to its end and refused with 47, naming the
// bound, before anything is filed or deleted (QUIT is said): whatever STAT claimed, and for
// LIST as for UIDL.
TEST(UidlPass, ListingLongerThanAPassTakesEndsWith47) {
    const std::string most = std::to_string(kUidListingMost);
    const std::string over = std::to_string(kUidListingMost + 1);
    const std::string login = "send +OK ready\nexpect user alice\\r\nsend +OK\n"
                              "expect pass secret\\r\nsend +OK\nexpect stat\\r\n";
    const std::string uidl =
        "expect uidl\\r\nsend +OK\nsend-lines " + over + " {n} id-{n}\nsend .\n";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string script; // after STAT, up to QUIT
        const char* command;
    } cases[] = {
        {"as long as STAT says", {}, "send +OK " + over + " 9000000\n" + uidl, "UIDL"},
        {"STAT says less", {}, "send +OK 3 300\n" + uidl, "UIDL"},
        {"LIST of --check",
         {"--check"},
         "send +OK " + over + " 9000000\nexpect list\\r\nsend +OK\nsend-lines " + over +
             " {n} 9\nsend .\n",
         "LIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-over", 0);
        fs::remove(traceFilePath(a.dir));
        writeFile(a.dir + "/script.txt",
                  login + c.script + "expect quit\\r\nsend +OK\nexpect-close\n");
        pid_t server =
            startPopServer(a.dir, {"--script", a.dir + "/script.txt", "--timeout", "120"});
        ASSERT_GT(server, 0);
        ProcessResult pass = receivePass(a, c.options);
        waitPopServer(server, 120);
        EXPECT_EQ(pass.exitCode, 47) << pass.err;
        EXPECT_EQ(pass.err, std::string("   The server's ") + c.command + " listing holds " + over +
                                " lines, more than the " + most +
                                " a pass takes - nothing is filed or deleted this pass; move or "
                                "delete messages on the server (with its web mail, say) until "
                                "it holds at most " +
                                most + "\n");
        EXPECT_EQ(popserverResult(a.dir), "met\n") << popserverReceived(a.dir);
        EXPECT_TRUE(a.filedCopies().empty());
        if (!HasFailure()) {
            removeTree(a.dir);
        }
    }
}

// An answer to UIDL or LIST that is no status line answers some other command: the dialogue
// is out of step (206), so nothing is filed, deleted or said after it, not even QUIT.
TEST(UidlPass, ListingAnswerThatIsNoStatusLineIsOutOfStep) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* before; // the script between STAT and the command
        const char* command;
        const char* answer;
    } cases[] = {
        {"UIDL in a pass", {}, "", "UIDL", "1 a"},
        {"UIDL of --check",
         {"--check"},
         "expect list\\r\nsend +OK\nsend 1 100\nsend .\n",
         "UIDL",
         "+OKAY"},
        {"LIST of --max-size",
         {"--max-size=10"},
         "expect uidl\\r\nsend +OK\nsend 1 a\nsend .\n",
         "LIST",
         "OK 1 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-step", 0);
        std::string command = c.command;
        std::transform(command.begin(), command.end(), command.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        writeFile(a.dir + "/script.txt",
                  std::string("send +OK ready\nexpect user alice\\r\nsend +OK\n"
                              "expect pass secret\\r\nsend +OK\nexpect stat\\r\n"
                              "send +OK 1 100\n") +
                      c.before + "expect " + command + "\\r\nsend " + c.answer +
                      "\nexpect-close\n");
        pid_t server = startPopServer(a.dir, {"--script", a.dir + "/script.txt"});
        ASSERT_GT(server, 0);
        ProcessResult pass = receivePass(a, c.options);
        waitPopServer(server);
        EXPECT_EQ(pass.exitCode, 206);
        EXPECT_EQ(pass.err, std::string("   The server's answer \"") + c.answer + "\" to " +
                                c.command +
                                " is no POP3 status line: its answers are out of step with the "
                                "commands (a server that does not dot-stuff message text does "
                                "this) - nothing more is filed or deleted in this pass; tell the "
                                "server's administrator\n");
        EXPECT_EQ(popserverResult(a.dir), "met\n"); // nothing said after it, QUIT included
        EXPECT_TRUE(a.filedCopies().empty());
        removeTree(a.dir);
    }
}

// Ids that change from one session to the next defeat the record: the message is filed
// again each pass (a DELE refused each time keeps it there), and the record keeps only the
// ids the server lists now.
TEST(UidlPass, ChangedIdsLeaveOnlyTheCurrentIdsInTheRecord) {
    Account a = makeAccount("uidl-salt", 2);
    pid_t server = startServer(a, 3, {"--uid-salt", "--refuse-dele", "all"});
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(receivePass(a).exitCode, 110) << pass;
    }
    waitPopServer(server);
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 3}}));
    std::vector<std::string> hidden = a.hiddenFiles();
    ASSERT_EQ(hidden.size(), 2u);
    // The third pass began with the ids of session 3 only: nothing of the earlier ones stayed.
    EXPECT_EQ(readFile(a.mail() + "/" + hidden[1]),
              "quorbel filed messages 1\naccount localhost alice\nend 0\n");
    std::string journal = readFile(a.mail() + "/" + hidden[0]);
    EXPECT_EQ(journal.rfind("F s3-01.txt ", 0), 0u) << journal;
    EXPECT_NE(journal.find("\nD s3-01.txt "), std::string::npos) << journal;
}

// A damaged record stops the pass before anything is fetched or deleted.
TEST(UidlPass, DamagedRecordIsNeverReadAsEmpty) {
    Account a = makeAccount("uidl-damage", 2);
    pid_t server = startServer(a, 2, {"--refuse-dele", "all", "--faults-once"});
    EXPECT_EQ(receivePass(a).exitCode, 110);
    std::vector<std::string> hidden = a.hiddenFiles();
    ASSERT_EQ(hidden.size(), 2u);
    std::string journal = a.mail() + "/" + hidden[0];
    writeFile(journal, readFile(journal) + "garbage\n");
    ProcessResult pass = receivePass(a);
    waitPopServer(server);
    EXPECT_EQ(pass.exitCode, 32);
    EXPECT_EQ(pass.err,
              "   " + journal +
                  " is damaged at line 3: not \"F id name size crc\", \"D id name time\", "
                  "\"E id\" nor \"Q\" - nothing filed this pass; restore it from the backup "
                  "of the mail directory, or remove it to have every message still on the "
                  "server filed again (see quorbel(1))\n");
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(a.onServer(), 2);
    std::string received = popserverReceived(a.dir);
    std::string secondSession = received.substr(received.rfind("user alice"));
    EXPECT_NE(secondSession.find("stat\r\nuidl\r\nquit\r\n"), std::string::npos) << secondSession;
}

// The commands of the last session the server saw.
std::string lastSession(const Account& a) {
    std::string received = popserverReceived(a.dir);
    return received.substr(received.rfind("user alice"));
}

// Pipelined, the QUIT goes with the last DELEs, ahead of their answers; the journal notes them
// as accepted first. All accepted, QUIT answered: the ids are forgotten, so new messages the
// server gives them are fetched. One of them refused: the pass ends with 110, and the record
// still knows every message as filed, so the next pass deletes the refused one unread.
TEST(UidlPass, QuitWithTheLastDelesKeepsTheRecordRight) {
    struct Case {
        const char* what;
        std::vector<std::string> faults; // of the first session
        int firstExit;
        int deliveredBetween;
        std::string lastDialogue; // the last pass's commands after "uidl"
        std::map<int, int> copies;
    } cases[] = {
        {"all accepted, the ids given to new messages",
         {"--reused-uids"},
         0,
         2,
         "CAPA\r\nretr 1\r\nretr 2\r\ndele 1\r\ndele 2\r\nquit\r\n",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {"the second refused",
         {"--refuse-dele", "2"},
         110,
         0,
         "dele 1\r\nquit\r\n",
         {{1, 1}, {2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-quitahead", 2);
        std::vector<std::string> args = {"--maildrop", a.drop(), "--sessions", "2",
                                         "--faults-once"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        pid_t server = startPopServer(a.dir, args);
        ASSERT_GT(server, 0);
        ProcessResult first = receivePass(a);
        EXPECT_EQ(first.exitCode, c.firstExit) << first.err;
        std::string firstSession = lastSession(a);
        EXPECT_EQ(firstSession.substr(firstSession.find("retr 1")),
                  "retr 1\r\nretr 2\r\ndele 1\r\ndele 2\r\nquit\r\n");
        // Both DELEs and the QUIT were in flight at once.
        EXPECT_EQ(popserverInFlight(a.dir), "session 1: 3\n");
        for (int n = 3; n < 3 + c.deliveredBetween; ++n) {
            a.deliver(n);
        }
        ProcessResult last = receivePass(a);
        waitPopServer(server);
        EXPECT_EQ(last.exitCode, 0) << last.err;
        std::string session = lastSession(a);
        std::size_t uidl = session.find("uidl\r\n");
        ASSERT_NE(uidl, std::string::npos) << session;
        EXPECT_EQ(session.substr(uidl + 6), c.lastDialogue);
        EXPECT_EQ(a.filedCopies(), c.copies);
        EXPECT_EQ(a.onServer(), 0);
        removeTree(a.dir);
    }
}

struct ReusedCase {
    const char* what;
    std::vector<std::string> faults;  // of the first session
    std::vector<std::string> options; // of every pass
    bool emptyBetween; // the two messages are deleted elsewhere, and a pass finds none
    std::vector<std::string> between; // options of a pass between that deletes nothing, if any
    int firstExit;
    std::string dialogue; // the last pass's commands after "uidl"
    std::map<int, int> copies;
};

// A server that gives a deleted message's id to a new one (ids "m1", "m2" by message number):
// the record forgets an id once its DELE took effect or the server no longer lists it, so the
// new message is fetched and filed, never deleted unread. Where the DELE did not take effect,
// the id still stands for the message already filed.
TEST(UidlPass, ReusedIdIsNewMail) {
    const ReusedCase cases[] = {
        {"deleted, QUIT answered",
         {},
         {},
         false,
         {},
         0,
         "retr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\nquit\r\n",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {"QUIT refused: nothing deleted, so the ids stand",
         {"--refuse-quit"},
         {},
         false,
         {},
         112,
         "dele 1\r\ndele 2\r\nretr 3\r\ndele 3\r\nretr 4\r\ndele 4\r\nquit\r\n",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        // The answered QUIT of a session that deleted nothing settles no earlier DELE.
        {"QUIT refused, then --check: the ids still stand",
         {"--refuse-quit"},
         {},
         false,
         {"--check"},
         112,
         "dele 1\r\ndele 2\r\nretr 3\r\ndele 3\r\nretr 4\r\ndele 4\r\nquit\r\n",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {"kept, then deleted elsewhere: an empty mailbox forgets",
         {},
         {"--keep"},
         true,
         {},
         0,
         "retr 1\r\nretr 2\r\nquit\r\n",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
    };
    for (const ReusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-reused", 2);
        std::vector<std::string> faults = {"--reused-uids", "--faults-once"};
        faults.insert(faults.end(), c.faults.begin(), c.faults.end());
        pid_t server = startServer(a, c.emptyBetween || !c.between.empty() ? 3 : 2, faults);
        ProcessResult first = receivePass(a, c.options);
        EXPECT_EQ(first.exitCode, c.firstExit) << first.err;
        if (!c.between.empty()) {
            ProcessResult between = receivePass(a, c.between);
            EXPECT_EQ(between.exitCode, 1) << between.err; // --check: no new mail
            EXPECT_EQ(between.out.find("No new mail"), between.out.size() - 12) << between.out;
        }
        if (c.emptyBetween) {
            fs::remove(a.drop() + "/01.txt");
            fs::remove(a.drop() + "/02.txt");
            ProcessResult empty = receivePass(a, c.options);
            EXPECT_EQ(empty.exitCode, 0) << empty.err;
        }
        a.deliver(3);
        a.deliver(4);
        ProcessResult last = receivePass(a, c.options);
        waitPopServer(server);
        EXPECT_EQ(last.exitCode, 0) << last.err;
        std::string session = lastSession(a);
        std::size_t after = session.find("uidl\r\n");
        ASSERT_NE(after, std::string::npos) << session;
        std::string dialogue = session.substr(after + 6);
        if (dialogue.rfind("CAPA\r\n", 0) == 0) {
            dialogue.erase(0, 6);
        }
        EXPECT_EQ(dialogue, c.dialogue);
        EXPECT_EQ(a.filedCopies(), c.copies);
        EXPECT_EQ(a.indexLines(), 4);
        removeTree(a.dir);
    }
}

struct CopiesCase {
    const char* what;
    bool identical;                   // messages 1 and 2 hold the same text
    std::vector<std::string> server;  // options of the server, which lists message 2 under
                                      // message 1's id
    std::vector<std::string> options; // of both passes
    std::string dialogue;             // of the first pass, after "uidl"
    std::string second;               // of the second pass, after "uidl"
    std::map<int, int> copies;
    int leftOnServer;
};

// RFC 1939 section 7: copies of one message under one id. One of identical copies is filed,
// the others are deleted with it (or kept with it); copies that differ are each filed, so
// nothing is deleted unread; the rest of the mailbox goes on.
TEST(UidlPass, CopiesUnderOneId) {
    const std::string each = "CAPA\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\nretr 3\r\ndele 3\r\n"
                             "quit\r\n";
    const CopiesCase cases[] = {
        {"identical, one at a time",
         true,
         {"--no-pipelining"},
         {},
         each,
         "quit\r\n",
         {{1, 1}, {3, 1}},
         0},
        // The copy's DELE waits for the group that files the message it matches.
        {"identical, pipelined",
         true,
         {},
         {},
         "CAPA\r\nretr 1\r\nretr 2\r\nretr 3\r\ndele 1\r\ndele 2\r\ndele 3\r\nquit\r\n",
         "quit\r\n",
         {{1, 1}, {3, 1}},
         0},
        {"identical, kept with --keep, and left alone after",
         true,
         {"--no-pipelining"},
         {"--keep"},
         "CAPA\r\nretr 1\r\nretr 2\r\nretr 3\r\nquit\r\n",
         "quit\r\n",
         {{1, 1}, {3, 1}},
         3},
        {"kept, then deleted with --keep=0: compared with the filed copy first",
         true,
         {"--no-pipelining"},
         {"--keep"},
         "CAPA\r\nretr 1\r\nretr 2\r\nretr 3\r\nquit\r\n",
         "CAPA\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\ndele 3\r\nquit\r\n",
         {{1, 1}, {3, 1}},
         0},
        {"copies that differ are both filed",
         false,
         {"--no-pipelining"},
         {},
         each,
         "quit\r\n",
         {{1, 1}, {2, 1}, {3, 1}},
         0},
    };
    // The commands after STAT and UIDL.
    auto dialogue = [](const Account& a) {
        std::string session = lastSession(a);
        session.erase(0, session.find("stat\r\n") + 6);
        return session.rfind("uidl\r\n", 0) == 0 ? session.substr(6) : session;
    };
    for (const CopiesCase& c : cases) {
        SCOPED_TRACE(c.what);
        Account a = makeAccount("uidl-copies", 3);
        if (c.identical) {
            writeFile(a.drop() + "/02.txt", messageText(1));
        }
        std::vector<std::string> server = {"--repeat-uid", "2"};
        server.insert(server.end(), c.server.begin(), c.server.end());
        std::vector<std::string> args = {"--maildrop", a.drop(), "--sessions", "2"};
        args.insert(args.end(), server.begin(), server.end());
        pid_t pid = startPopServer(a.dir, args);
        ASSERT_GT(pid, 0);
        ProcessResult first = receivePass(a, c.options);
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(dialogue(a), c.dialogue);
        std::vector<std::string> again = c.options;
        if (std::string(c.what).find("--keep=0") != std::string::npos) {
            again = {"--keep=0"};
        }
        ProcessResult second = receivePass(a, again);
        waitPopServer(pid);
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(dialogue(a), c.second);
        EXPECT_EQ(a.filedCopies(), c.copies);
        EXPECT_EQ(a.indexLines(), static_cast<int>(c.copies.size()));
        EXPECT_EQ(a.onServer(), c.leftOnServer);
        removeTree(a.dir);
    }
}

struct PlantedCase {
    const char* what;
    const char* file; // "record", "journal" or "message" (the file a planted journal line names)
    mode_t mode;
    bool otherOwner;     // given to the nobody account (root only)
    std::string why;     // after the path
    bool sparse = false; // made 3 GB large, with holes: refused by its size, never read
};

// In a mail directory others may write, a record or journal that lists the victim's ids, or a
// journal line naming a file of the attacker's, is never believed: nothing is filed or deleted.
// A huge record or journal ends the pass the same way, before it is read.
TEST(UidlPass, PlantedOrHugeRecordOrJournalDeletesNothing) {
    const std::string tooLarge = " is larger than such a file can be (3221225472 bytes, at most ";
    const PlantedCase cases[] = {
        {"sparse record of 3 GB", "record", 0600, false,
         tooLarge + std::to_string(kUidRecordLargest) + ")", true},
        {"sparse journal of 3 GB", "journal", 0600, false,
         tooLarge + std::to_string(kUidJournalLargest) + ")", true},
        {"record others may write", "record", 0666, false, " may be written by other users"},
        {"record of another user", "record", 0600, true, " belongs to another user"},
        {"journal of another user", "journal", 0600, true, " belongs to another user"},
        {"journal line naming another user's file", "message", 0644, true,
         " belongs to another user"},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a file of another user\n", c.what);
            continue;
        }
        Account a = makeAccount("uidl-planted", 2);
        ASSERT_EQ(::chmod(a.mail().c_str(), 0777), 0);
        std::string base = a.mail() + "/" + uidStateBaseName("localhost", "alice");
        std::string forged = crlfText(messageText(1));
        writeFile(a.mail() + "/33020E14.pop", forged);
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        ASSERT_EQ(uidFileChecksum((a.mail() + "/33020E14.pop").c_str(), size, crc), 0);
        writeFile(base + ".uid", "quorbel filed messages 1\naccount localhost alice\n" +
                                     std::string(c.file == std::string("record")
                                                     ? "01.txt 100 x.pop\n02.txt 100 y.pop\nend 2\n"
                                                     : "end 0\n"));
        writeFile(base + ".jnl", c.file == std::string("record")
                                     ? ""
                                     : "F 01.txt 33020E14.pop " + std::to_string(size) + " " +
                                           std::to_string(crc) + "\nD 02.txt y.pop 100\n");
        std::string file = c.file == std::string("record")    ? base + ".uid"
                           : c.file == std::string("journal") ? base + ".jnl"
                                                              : a.mail() + "/33020E14.pop";
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        if (c.sparse) {
            ASSERT_EQ(::truncate(file.c_str(), 3ll << 30), 0);
        }
        pid_t server = startServer(a, 1, {});
        ProcessResult pass = receivePass(a);
        waitPopServer(server);
        EXPECT_EQ(pass.exitCode, 32);
        EXPECT_EQ(countOf(pass.err, "   "), 1) << pass.err; // the refusal, and nothing more
        EXPECT_NE(pass.err.find("   " + file + c.why + " - nothing filed this pass; " +
                                (c.sparse ? "restore it from the backup"
                                          : "nothing deleted; if you did not make it")),
                  std::string::npos)
            << pass.err;
        EXPECT_EQ(a.onServer(), 2);
        EXPECT_EQ(a.indexLines(), 0);
        EXPECT_EQ(popserverSessions(a.dir), "session 1: quit, deleted 0\n");
        std::string received = popserverReceived(a.dir);
        EXPECT_NE(received.find("stat\r\nuidl\r\nquit\r\n"), std::string::npos) << received;
        removeTree(a.dir);
    }
}

// libfaketime in front of the socket_wrapper preload: the pass sees the clock moved by
// `offset` ("-10d": ten days ago).
std::vector<std::string> fakeClock(const Account& a, const std::string& offset) {
    std::vector<std::string> env = popserverEnv(a.dir, {fakeTimeLibrary()});
    env.push_back("FAKETIME=" + offset);
    env.push_back("FAKETIME_DONT_RESET=1");
    return env;
}

// --keep: nothing is deleted, a second pass files nothing, a message delivered between passes
// is the only one the next pass fetches.
TEST(UidlKeep, OnlyNewMessagesAreFiledAndNoneDeleted) {
    Account a = makeAccount("uidl-keep", 2);
    pid_t server = startServer(a, 3, {});
    ProcessResult first = receivePass(a, {"--keep"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(a.onServer(), 2);
    ProcessResult second = receivePass(a, {"--keep"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(lastSession(a), "user alice\r\npass secret\r\nstat\r\nuidl\r\nquit\r\n");
    a.deliver(3);
    ProcessResult third = receivePass(a, {"--keep"});
    EXPECT_EQ(third.exitCode, 0) << third.err;
    waitPopServer(server);
    EXPECT_EQ(lastSession(a), "user alice\r\npass secret\r\nstat\r\nuidl\r\nretr 3\r\nquit\r\n");
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(a.indexLines(), 3);
    EXPECT_EQ(a.onServer(), 3);
    EXPECT_EQ(popserverSessions(a.dir), "session 1: quit, deleted 0\nsession 2: quit, deleted 0\n"
                                        "session 3: quit, deleted 0\n");
}

// --keep=DAYS: a message filed at least DAYS days ago is deleted, a newer one stays; one that
// is filed in the pass stays too.
TEST(UidlKeep, KeepDaysDeletesOnlyWhatWasFiledLongEnoughAgo) {
    Account a = makeAccount("uidl-days", 2);
    pid_t server = startServer(a, 3, {});
    ProcessResult old = receivePass(a, {"--keep=7"}, fakeClock(a, "-10d"));
    EXPECT_EQ(old.exitCode, 0) << old.err;
    a.deliver(3);
    ProcessResult recent = receivePass(a, {"--keep=7"}, fakeClock(a, "-5d"));
    EXPECT_EQ(recent.exitCode, 0) << recent.err;
    EXPECT_EQ(lastSession(a), "user alice\r\npass secret\r\nstat\r\nuidl\r\nretr 3\r\nquit\r\n");
    EXPECT_EQ(a.onServer(), 3); // five days after the first pass, nothing is 7 days old
    ProcessResult now = receivePass(a, {"--keep=7"});
    EXPECT_EQ(now.exitCode, 0) << now.err;
    waitPopServer(server);
    // The first two were filed ten days ago, the third five days ago.
    EXPECT_EQ(lastSession(a),
              "user alice\r\npass secret\r\nstat\r\nuidl\r\nCAPA\r\ndele 1\r\ndele 2\r\nquit\r\n");
    EXPECT_EQ(a.onServer(), 1);
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(a.indexLines(), 3);
}

// --keep=0 deletes what it files at once, as without --keep, but keeps the record.
TEST(UidlKeep, KeepZeroDaysDeletesAtOnce) {
    Account a = makeAccount("uidl-zero", 2);
    pid_t server = startServer(a, 1, {});
    ProcessResult pass = receivePass(a, {"--keep=0"});
    waitPopServer(server);
    EXPECT_EQ(pass.exitCode, 0) << pass.err;
    EXPECT_EQ(a.onServer(), 0);
    EXPECT_EQ(a.filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}}));
}

// Without ids the record cannot tell what was filed: --keep files nothing rather than all.
TEST(UidlKeep, ServerWithoutUidlFilesNothing) {
    Account a = makeAccount("uidl-keepnone", 2);
    pid_t server = startServer(a, 1, {"--no-uidl"});
    ProcessResult pass = receivePass(a, {"--keep"});
    waitPopServer(server);
    EXPECT_EQ(pass.exitCode, 34);
    EXPECT_EQ(pass.err, "   The server refuses UIDL, so --keep cannot tell new messages from "
                        "those filed before - nothing filed this pass; receive from this server "
                        "without --keep\n");
    EXPECT_TRUE(a.filedCopies().empty());
    EXPECT_EQ(a.onServer(), 2);
    EXPECT_EQ(lastSession(a), "user alice\r\npass secret\r\nstat\r\nuidl\r\nquit\r\n");
}

} // namespace
