// tests/receive/receive_test.cpp — quorbel -r against the scripted POP server: what is filed,
// indexed, shown and deleted, and that no fault of the server or the disk loses a message.
#include "suitelimits.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string kMessageA = "Date: Tue, 2 Mar 93 14:05:10 +0100\n"
                              "From: Night Desk <desk@harbour.example>\n"
                              "To: Reader <reader@example.net>\n"
                              "Subject: Meeting notes\n"
                              "\n"
                              "First message.\n";
const std::string kMessageB = "Date: Tue, 2 Mar 93 14:05:50 +0100\n"
                              "From: Night Desk <desk@harbour.example>\n"
                              "To: Reader <reader@example.net>\n"
                              "Subject: Re: Meeting notes\n"
                              "In-Reply-To: <1@harbour.example>\n"
                              "\n"
                              "Second message of the same minute.\n";
const std::string kMessageC = "Date: 15 Mar 94 10:20\n"
                              "From: operator\n"
                              "To: reader\n"
                              "Subject: Local note\n"
                              "\n"
                              "No host part in either address.\n";

// A message whose header the scanner rejects: a header line of more than 510 characters.
std::string unscannable(const std::string& body) {
    return "Date: 15 Mar 94 10:20\nX-Long: " + std::string(600, 'h') + "\nSubject: x\n\n" + body;
}

// The stored form of a message given with LF line ends.
std::string stored(const std::string& text) {
    return crlfText(text);
}

// The index line of a filed message, as the mail reader's layout has it (type 0: the sender).
std::string indexLine(const std::string& user, const std::string& node, const std::string& stem,
                      std::size_t size, const std::string& date, const std::string& time,
                      const std::string& name, const std::string& subject,
                      const std::string& reference, const std::string& address) {
    char head[200];
    std::snprintf(head, sizeof head, "%-8s %-8s %-8s %-8s %-8s %6zu  %s %s %-4s %c   %c %c   ", "",
                  user.c_str(), node.c_str(), stem.c_str(), "pop", size, date.c_str(), time.c_str(),
                  "", ' ', ' ', '0');
    return head + name + "\x01" + subject + "\x01" + reference + "\x01" + address + "\r\n";
}

struct Session {
    std::string dir;
    ProcessResult client;
    std::string mail() const { return dir + "/mail/"; }
    std::string index() const { return readFile(dir + "/index.idx"); }
    // The trace as text: its lines are stored with CR LF.
    std::string trace() const {
        std::string text = traceText(dir);
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                out += text[i];
            }
        }
        return out;
    }
    std::string received() const { return popserverReceived(dir); }
    std::string sessions() const { return popserverSessions(dir); }
    bool onServer(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "/drop/%02d.txt", number);
        return fileExists(dir + name);
    }
    // Names in the mail directory, sorted; the mail directory's lock file is left out.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mail())) {
            // The receiver's own hidden files: its lock, and its record of filed messages when
            // the server answers UIDL.
            if (e.path().filename().string()[0] != '.') {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The summary lines quorbel printed.
    std::vector<std::string> summaries() const {
        std::vector<std::string> lines;
        std::istringstream in(client.out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("   [", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

std::string summary(const std::string& name, const std::string& address,
                    const std::string& subject) {
    char line[200];
    std::snprintf(line, sizeof line, "   [%s] (%-15s) %-40s", name.c_str(), address.c_str(),
                  subject.c_str());
    return line;
}

// A fresh test directory with an empty mail directory and a trace file (tracing on).
std::string prepare(const std::string& name) {
    std::string dir = makeTestDir(name);
    fs::create_directories(dir + "/mail");
    fs::create_directories(dir + "/drop");
    traceOn(dir);
    return dir;
}

void writeDrop(const std::string& dir, const std::vector<std::string>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/drop/%02zu.txt", i + 1);
        writeFile(dir + name, messages[i]);
    }
}

// Runs quorbel -r against the server of `dir`, with libfaketime set to `fakeTime` when given,
// and with the filing recorder of fsfault.cpp when `fsFault` is given ("log" only records;
// otherwise it is the FSFAULT_MODE). Its record is dir/fs.log. `options` go before the mode.
ProcessResult runQuorbel(const std::string& dir, const std::string& fakeTime = "",
                         const std::string& fsFault = "",
                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> preloads;
    if (!fsFault.empty()) {
        preloads.push_back(FSFAULT_LIBRARY); // before socket_wrapper's send
    }
    if (!fakeTime.empty()) {
        preloads.push_back(fakeTimeLibrary());
    }
    std::vector<std::string> env = popserverEnv(dir, preloads);
    env.push_back("QUORBEL=" + dir);
    env.push_back("XDG_RUNTIME_DIR=" + dir); // a lock of the test's own: tests run in parallel
    if (!fsFault.empty()) {
        env.push_back("FSFAULT_LOG=" + dir + "/fs.log");
        env.push_back("FSFAULT_MODE=" + fsFault);
    }
    if (!fakeTime.empty()) {
        env.push_back("FAKETIME=" + fakeTime);
        env.push_back("FAKETIME_DONT_RESET=1");
    }
    ProcessRun run;
    run.argv = {suiteProgram("quorbel")};
    run.argv.insert(run.argv.end(), options.begin(), options.end());
    run.argv.insert(run.argv.end(),
                    {"-r", "localhost", "alice", "secret", dir + "/mail", dir + "/index.idx"});
    run.env = env;
    run.timeoutSeconds = 120;
    return runProcess(run);
}

// The maildrop server of these tests answers no UIDL: they show the filing steps themselves,
// without the record of filed messages (tests/store shows that).
const char* const kNoUidl = "--no-uidl";

// The server options of a server without PIPELINING: quorbel then sends one command at a time.
const std::vector<std::string> kLockstep = {"--no-pipelining"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One session of the maildrop server over `messages`, with the server options `faults`.
Session receiveFromDrop(const std::string& name, const std::vector<std::string>& messages,
                        const std::vector<std::string>& faults = {},
                        const std::string& fakeTime = "", const std::string& fsFault = "") {
    Session s;
    s.dir = prepare(name);
    writeDrop(s.dir, messages);
    std::vector<std::string> args = {"--maildrop", s.dir + "/drop", "--sessions", "1", kNoUidl};
    args.insert(args.end(), faults.begin(), faults.end());
    pid_t server = startPopServer(s.dir, args);
    EXPECT_GT(server, 0) << readFile(s.dir + "/popserver.err");
    s.client = runQuorbel(s.dir, fakeTime, fsFault);
    waitPopServer(server, 30);
    return s;
}

// Two passes against a maildrop server that answers UIDL, the faults in the first session
// only. `client` is the second pass's result.
Session receiveTwiceFromDrop(const std::string& name, const std::vector<std::string>& messages,
                             const std::vector<std::string>& faults) {
    Session s;
    s.dir = prepare(name);
    writeDrop(s.dir, messages);
    std::vector<std::string> args = {"--maildrop", s.dir + "/drop", "--sessions", "2",
                                     "--faults-once"};
    args.insert(args.end(), faults.begin(), faults.end());
    pid_t server = startPopServer(s.dir, args);
    EXPECT_GT(server, 0) << readFile(s.dir + "/popserver.err");
    ProcessResult first = runQuorbel(s.dir);
    // 202: a pipelined client may meet the cut while its commands go out.
    EXPECT_TRUE(first.exitCode == 0 || first.exitCode == 201 || first.exitCode == 202)
        << first.exitCode << first.err;
    s.client = runQuorbel(s.dir);
    waitPopServer(server, 30);
    return s;
}

// One session of a script: the login, then `steps`; `options` go to quorbel before the mode.
Session receiveFromScript(const std::string& name, const std::string& steps, bool trace = true,
                          const std::vector<std::string>& options = {}) {
    Session s;
    s.dir = prepare(name);
    if (!trace) {
        fs::remove(traceFilePath(s.dir));
    }
    writeFile(s.dir + "/script.txt", "send +OK ready\nexpect user alice\\r\nsend +OK\n"
                                     "expect pass secret\\r\nsend +OK\n" +
                                         steps);
    pid_t server = startPopServer(s.dir, {"--script", s.dir + "/script.txt"});
    EXPECT_GT(server, 0) << readFile(s.dir + "/popserver.err");
    s.client = runQuorbel(s.dir, "", "", options);
    waitPopServer(server, 60);
    return s;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Receive, ThreeMessagesAreFiledIndexedShownAndDeletedInOrder) {
    Session s = receiveFromDrop("r3", {kMessageA, kMessageB, kMessageC}, kLockstep);
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.client.err, "");

    EXPECT_EQ(s.files(),
              (std::vector<std::string>{"33020E14.pop", "33020E15.pop", "430F0A50.pop"}));
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), stored(kMessageA));
    EXPECT_EQ(readFile(s.mail() + "33020E15.pop"), stored(kMessageB));
    EXPECT_EQ(readFile(s.mail() + "430F0A50.pop"), stored(kMessageC));
    for (const std::string& f : s.files()) {
        EXPECT_EQ(modeOf(s.mail() + f), 0600u) << f;
    }

    // The third message has no host part: both node fields take "localhost" cut to 8.
    EXPECT_EQ(s.index(),
              indexLine("desk", "harbour.", "33020E14", stored(kMessageA).size(), "93/03/02",
                        "14:05", "Night Desk", "Meeting notes", "", "desk@harbour.example") +
                  indexLine("desk", "harbour.", "33020E15", stored(kMessageB).size(), "93/03/02",
                            "14:05", "Night Desk", "Re: Meeting notes", "<1@harbour.example>",
                            "desk@harbour.example") +
                  indexLine("operator", "localhos", "430F0A50", stored(kMessageC).size(),
                            "94/03/15", "10:20", "operator", "Local note", "", "operator"));

    EXPECT_EQ(s.summaries(),
              (std::vector<std::string>{
                  summary("33020E14.pop", "desk@harbour.example", "Meeting notes"),
                  summary("33020E15.pop", "desk@harbour.example", "Re: Meeting notes"),
                  summary("430F0A50.pop", "operator", "Local note")}));

    EXPECT_EQ(s.sessions(), "session 1: quit, deleted 3\n");
    std::string dialogue = s.received();
    // The server lists no PIPELINING: CAPA, then one command at a time.
    EXPECT_NE(dialogue.find("stat\r\nuidl\r\nCAPA\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\n"
                            "retr 3\r\ndele 3\r\nquit\r\n"),
              std::string::npos)
        << dialogue;
    EXPECT_EQ(popserverInFlight(s.dir), "session 1: 1\n");

    if (dbgBuiltIn) {
        std::string trace = s.trace();
        EXPECT_EQ(countOf(trace, "File exists - incrementing seconds\n"), 1);
        EXPECT_NE(trace.find("There are 3 new messages\n"), std::string::npos);
        EXPECT_NE(trace.find("Retrieving message 0\n"), std::string::npos);
        EXPECT_NE(trace.find(summary("430F0A50.pop", "operator", "Local note") + "\n"),
                  std::string::npos);
        // The steps of one message, in their fixed order.
        EXPECT_TRUE(inOrder(
            trace,
            {"Retrieving message 1\n", "Sending: \"retr 2\"\n",
             "Received - now parsing and adding to index.\n",
             "File exists - incrementing seconds\n",
             "Filing message as " + s.mail() + "33020E15.pop\n", "Writing Message (type = 0):\n",
             summary("33020E15.pop", "desk@harbour.example", "Re: Meeting notes") + "\n",
             "Sending: \"dele 2\"\n", "Retrieving message 2\n"}))
            << trace;
    } else {
        EXPECT_EQ(s.trace(), "");
    }
}

// A server that lists PIPELINING gets every RETR at once and, once the folder is synced for
// the group, every DELE at once with the QUIT; the messages are filed exactly as one at a time.
TEST(Receive, PipelinedSessionFilesEveryMessageExactly) {
    const std::string dotted = "Date: 2 Mar 93 14:07:00 +0100\nFrom: a@b.example\nSubject: dots\n\n"
                               ".\n..\n.leading dot\nlast line without its end";
    Session s = receiveFromDrop("rpipe", {kMessageA, kMessageB, kMessageC, dotted});
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.client.err, "");
    EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop", "33020E15.pop", "33020E1C.pop",
                                                   "430F0A50.pop"}));
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), stored(kMessageA));
    EXPECT_EQ(readFile(s.mail() + "33020E15.pop"), stored(kMessageB));
    EXPECT_EQ(readFile(s.mail() + "430F0A50.pop"), stored(kMessageC));
    EXPECT_EQ(readFile(s.mail() + "33020E1C.pop"), stored(dotted + "\n"));
    EXPECT_EQ(countOf(s.index(), "\r\n"), 4);
    EXPECT_EQ(s.summaries().size(), 4u);
    EXPECT_EQ(s.received().substr(s.received().find("stat")),
              "stat\r\nuidl\r\nCAPA\r\nretr 1\r\nretr 2\r\nretr 3\r\nretr 4\r\ndele 1\r\ndele 2\r\n"
              "dele 3\r\ndele 4\r\nquit\r\n");
    // The QUIT went with the last DELEs.
    EXPECT_EQ(popserverInFlight(s.dir), "session 1: 5\n");
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted 4\n");
}

// More messages than RETRs in flight and than a folder sync covers: the window moves on as
// answers are read, and never holds more than it may.
TEST(Receive, PipelinedWindowMovesOnAndStaysBounded) {
    const int count = kPipelineWindow + kFolderSyncGroup + 5;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
        char header[128];
        std::snprintf(header, sizeof header,
                      "Date: %d Mar 93 %02d:%02d:00 +0100\nFrom: n%d@b.example\nSubject: %d\n\n",
                      1 + i / 60, 10 + i / 60, i % 60, i, i);
        messages.push_back(header + std::string(static_cast<std::size_t>(i) * 97 % 3000, 'x') +
                           "\n.dot\nend\n");
    }
    Session s = receiveFromDrop("rwindow", messages);
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    std::vector<std::string> filed;
    for (const std::string& f : s.files()) {
        filed.push_back(readFile(s.mail() + f));
    }
    std::vector<std::string> expected;
    for (const std::string& m : messages) {
        expected.push_back(stored(m));
    }
    std::sort(filed.begin(), filed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(filed == expected);
    EXPECT_EQ(countOf(s.index(), "\r\n"), count);
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted " + std::to_string(count) + "\n");
    int inFlight = 0;
    ASSERT_EQ(std::sscanf(popserverInFlight(s.dir).c_str(), "session 1: %d", &inFlight), 1);
    // Full windows of commands, RETRs and the DELEs of a group alike, and never more.
    EXPECT_GT(inFlight, kFolderSyncGroup);
    EXPECT_LE(inFlight, kPipelineWindow + kDeleteWindow);
}

// Large messages make a small window: as many RETRs as make some 4 MiB of text by STAT's
// average size, so a fast link stays busy while a stopped pass reads little it must pass over.
TEST(Receive, PipelinedWindowOfLargeMessagesHoldsFewerRetrs) {
    const int count = 30;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
        std::string body;
        while (body.size() < 300 * 1024) {
            body += std::string(98, static_cast<char>('a' + i % 26)) + "\n";
        }
        messages.push_back("From: n" + std::to_string(i) +
                           "@b.example\nSubject: " + std::to_string(i) + "\n\n" + body);
    }
    Session s = receiveFromDrop("rlarge", messages);
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.files().size(), static_cast<std::size_t>(count));
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted " + std::to_string(count) + "\n");
    int retrs = 0;
    ASSERT_EQ(std::sscanf(popserverRetrsInFlight(s.dir).c_str(), "session 1: %d", &retrs), 1);
    // 4 MiB by some 300 KiB a message: 13 RETRs, and never the window of small messages.
    EXPECT_LE(retrs, 13);
    EXPECT_GT(retrs, 6);
}

// The server falls silent half-way through the second message of a window: the pass ends with
// 200 after the time-out. The first message, received whole, is filed; nothing after the
// silence is taken as safe, no DELE went out, and every message is still on the server.
TEST(Receive, TimeOutInsideAWindowFilesWhatCameWholeAndDeletesNothing) {
    Session s;
    s.dir = prepare("rpsilent");
    writeDrop(s.dir, {kMessageA, kMessageB, kMessageC});
    // Greeting, USER, PASS, STAT, UIDL refused, CAPA (6 lines), RETR 1 (8), then the status
    // and two lines of RETR 2.
    pid_t server = startPopServer(s.dir, {"--maildrop", s.dir + "/drop", "--sessions", "1", kNoUidl,
                                          "--silent-after-lines", "22"});
    ASSERT_GT(server, 0);
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--timeout=1",       "-r", "localhost", "alice", "secret",
                s.dir + "/mail",         s.dir + "/index.idx"};
    run.env = popserverEnv(s.dir);
    run.env.push_back("QUORBEL=" + s.dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + s.dir);
    run.timeoutSeconds = 30;
    s.client = runProcess(run);
    waitPopServer(server, 30);
    EXPECT_EQ(s.client.exitCode, 200) << s.client.err;
    EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop"}));
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), stored(kMessageA));
    EXPECT_EQ(countOf(s.index(), "\r\n"), 1);
    EXPECT_EQ(s.received().find("dele"), std::string::npos);
    for (int number = 1; number <= 3; ++number) {
        EXPECT_TRUE(s.onServer(number)) << number;
    }
    EXPECT_EQ(s.sessions(), "session 1: silenced\n");
}

TEST(Receive, MessageTextIsStoredExactly) {
    const std::string text = "Date: 15 Mar 94 10:20\nFrom: a@b\nSubject: dots\n\n"
                             ".profile\n..two dots\n.\n...\n"
                             " .not at the start\n" +
                             std::string(100000, 'x') + "\n" + std::string("NUL\0bytes\0\n", 11) +
                             "\x1b[1m escape \x7f kept\n" + "last line\n";
    Session s = receiveFromDrop("rtext", {text});
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    ASSERT_EQ(s.files(), (std::vector<std::string>{"430F0A50.pop"}));
    EXPECT_TRUE(readFile(s.mail() + "430F0A50.pop") == stored(text))
        << "stored " << readFile(s.mail() + "430F0A50.pop").size() << " bytes, expected "
        << stored(text).size();
    EXPECT_FALSE(s.onServer(1));
}

TEST(Receive, FileNameFollowsTheYearRule) {
    struct Case {
        const char* what;
        std::string date; // the Date line, or empty for none
        const char* name;
    } cases[] = {
        {"1990 gives the first digit", "Date: Mon, 1 Jan 1990 00:00:00 +0000", "01010000.pop"},
        {"2005 gives the last digit", "Date: Sat, 31 Dec 2005 23:59:00 +0000", "FC1F17EC.pop"},
        {"two-digit 05 is 2005", "Date: 31 Dec 05 23:59", "FC1F17EC.pop"},
        {"2006 starts over at 0", "Date: Sun, 1 Jan 2006 08:00:00 +0000", "01010800.pop"},
        {"2026", "Date: Thu, 3 Dec 2026 09:41:07 +0100", "4C0309A4.pop"},
        {"no Date line: the time of arrival", "", "4C030A00.pop"},
    };
    for (const Case& c : cases) {
        std::string text = (c.date.empty() ? "" : c.date + "\n") + "From: a@b\nSubject: y\n\nx\n";
        Session s = receiveFromDrop("ryear", {text}, {}, "@2026-12-03 10:00:00");
        EXPECT_EQ(s.client.exitCode, 0) << c.what << "\n" << s.client.err;
        EXPECT_EQ(s.files(), (std::vector<std::string>{c.name})) << c.what;
        removeTree(s.dir);
    }
}

TEST(Receive, SlotCounterGoesRoundTheHourThenLeavesTheMessageOnTheServer) {
    struct Case {
        const char* what;
        int takenFrom; // slots taken before the run: takenFrom to FF
        bool filed;
        const char* name;
    } cases[] = {
        {"free names only below the first slot", 0x14, true, "33020E00.pop"},
        {"every name of the hour taken", 0x00, false, ""},
    };
    for (const Case& c : cases) {
        Session s;
        s.dir = prepare("rslot");
        for (int slot = c.takenFrom; slot <= 0xFF; ++slot) {
            char name[32];
            std::snprintf(name, sizeof name, "33020E%02X.pop", slot);
            writeFile(s.mail() + name, "earlier");
        }
        writeDrop(s.dir, {kMessageA});
        pid_t server =
            startPopServer(s.dir, {"--maildrop", s.dir + "/drop", "--sessions", "1", kNoUidl});
        if (server <= 0) {
            ADD_FAILURE() << c.what << ": popserver did not start in " << s.dir;
            continue;
        }
        s.client = runQuorbel(s.dir);
        waitPopServer(server, 30);

        EXPECT_EQ(s.client.exitCode, 0) << c.what;
        EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), "earlier") << c.what;
        if (c.filed) {
            EXPECT_EQ(readFile(s.mail() + c.name), stored(kMessageA)) << c.what;
            EXPECT_FALSE(s.onServer(1)) << c.what;
            EXPECT_EQ(s.client.err, "") << c.what;
        } else {
            EXPECT_TRUE(s.onServer(1)) << c.what;
            EXPECT_EQ(s.index(), "") << c.what;
            EXPECT_EQ(s.received().find("dele"), std::string::npos) << c.what;
            EXPECT_EQ(s.files().size(), 256u) << c.what << ": nothing more";
            std::string message = "   No free file name left for " + s.mail() +
                                  "33020Exx.pop in its hour - message left on the server\n";
            EXPECT_EQ(s.client.err, message) << c.what;
            if (dbgBuiltIn) {
                EXPECT_NE(s.trace().find(message), std::string::npos) << c.what;
                EXPECT_EQ(countOf(s.trace(), "File exists - incrementing seconds\n"), 256);
            }
        }
        removeTree(s.dir);
    }
}

TEST(Receive, RefusedRetrLeavesNoFileAndGoesOn) {
    struct Case {
        const char* refused;
        std::vector<std::string> files;
    } cases[] = {
        {"2", {"33020E14.pop", "430F0A50.pop"}},
        {"3", {"33020E14.pop", "33020E15.pop"}},
    };
    for (const Case& c : cases) {
        Session s = receiveFromDrop("rretr", {kMessageA, kMessageB, kMessageC},
                                    {"--refuse-retr", c.refused});
        EXPECT_EQ(s.client.exitCode, 0) << c.refused;
        EXPECT_EQ(s.client.err, "   RETR failed.\n");
        EXPECT_EQ(s.files(), c.files) << c.refused; // nothing of the refused message left behind
        int refused = std::atoi(c.refused);
        EXPECT_EQ(s.received().find("dele " + std::string(c.refused)), std::string::npos);
        EXPECT_EQ(s.sessions(), "session 1: quit, deleted 2\n");
        EXPECT_TRUE(s.onServer(refused));
        removeTree(s.dir);
    }
}

TEST(Receive, UnscannableHeaderLeavesTheMessageOnTheServer) {
    // Both unscannable messages stay on the server, and nothing of them in the mail directory.
    std::string first = unscannable(std::string(3000, 'b') + "\n");
    std::string third = unscannable("short\n");
    Session s = receiveFromDrop("rparse", {first, kMessageA, third});
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;

    std::string report = "   Unable to parse file " + s.mail() + "(message in flight)\n";
    EXPECT_EQ(countOf(s.client.err, report), 2) << s.client.err;
    EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop"}));
    EXPECT_TRUE(s.onServer(1));
    EXPECT_FALSE(s.onServer(2));
    EXPECT_TRUE(s.onServer(3));
    std::string dialogue = s.received();
    EXPECT_EQ(dialogue.find("dele 1"), std::string::npos);
    EXPECT_EQ(dialogue.find("dele 3"), std::string::npos);
    EXPECT_EQ(countOf(s.index(), "\r\n"), 1);
}

// A refused DELE ends the pass with 110 after QUIT. One at a time, nothing after it is asked
// for. Pipelined, the DELEs of its group went out with it: those the server took are for
// messages filed safely, and they take effect; nothing is asked for after the refusal.
TEST(Receive, RefusedDeleEndsTheRunWith110AfterFilingTheMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> files;
        std::vector<bool> onServer;
        std::string notSent;
    } cases[] = {
        {"one at a time",
         kLockstep,
         {"33020E14.pop", "33020E15.pop"},
         {false, true, true},
         "retr 3"},
        {"pipelined",
         {},
         {"33020E14.pop", "33020E15.pop", "430F0A50.pop"},
         {false, true, false},
         "retr 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = receiveFromDrop("rdele", {kMessageA, kMessageB, kMessageC},
                                    joined(c.server, {"--refuse-dele", "2"}));
        EXPECT_EQ(s.client.exitCode, 110);
        EXPECT_EQ(s.client.err, "   DELE command failed\n");
        EXPECT_EQ(s.files(), c.files);
        EXPECT_EQ(countOf(s.index(), "\r\n"), static_cast<int>(c.files.size()));
        EXPECT_EQ(s.received().find(c.notSent), std::string::npos);
        for (int number = 1; number <= 3; ++number) {
            EXPECT_EQ(s.onServer(number), c.onServer[static_cast<std::size_t>(number - 1)])
                << number;
        }
        if (dbgBuiltIn) {
            EXPECT_NE(s.trace().find("   DELE command failed\n"), std::string::npos);
        }
        removeTree(s.dir);
    }
}

TEST(Receive, ConnectionCutInAMessageKeepsEveryEarlierOne) {
    Session s = receiveFromDrop("rcut", {kMessageA, kMessageB, kMessageC}, {"--cut-in-retr", "2"});
    EXPECT_EQ(s.client.exitCode, 201);
    EXPECT_EQ(s.client.err, "   \a\aConnection reset during popGetLine\n");
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), stored(kMessageA));
    EXPECT_EQ(countOf(s.index(), "\r\n"), 1);
    EXPECT_NE(s.index().find("33020E14"), std::string::npos);
    EXPECT_EQ(s.received().find("dele 2"), std::string::npos);
    for (int number = 1; number <= 3; ++number) {
        EXPECT_TRUE(s.onServer(number)) << number; // no QUIT: the server deleted nothing
    }
}

TEST(Receive, StatReplies) {
    struct Case {
        const char* reply;
        int exitCode;
        const char* err;
    } cases[] = {
        {"+OK 0 0", 0, ""},
        {"+OK -3 120", 0, ""},
        // A "+OK" without a count answers some other command: the replies are out of step.
        {"+OK", 206,
         "   STAT reply \"+OK\" holds no message count - the server's answers are out of step "
         "(check the server name and port)\n"},
        {"+OK none", 206,
         "   STAT reply \"+OK none\" holds no message count - the server's answers are out of "
         "step (check the server name and port)\n"},
        {"+OK \x1b[2J\x9b\x31m", 206,
         "   STAT reply \"+OK ?[2J?1m\" holds no message count - the server's answers are out "
         "of step (check the server name and port)\n"},
        {"-ERR maildrop locked", 108, "   STAT failed.\n"},
        {"+OK 2147483648 0", 108, "   STAT failed.\n"},
    };
    for (const Case& c : cases) {
        std::string after = c.exitCode == 0 ? "expect quit\\r\nsend +OK\n" : "";
        Session s = receiveFromScript("rstat", "expect stat\\r\nsend " + std::string(c.reply) +
                                                   "\n" + after + "expect-close\n");
        EXPECT_EQ(s.client.exitCode, c.exitCode) << c.reply;
        EXPECT_EQ(s.client.err, c.err) << c.reply;
        EXPECT_EQ(popserverResult(s.dir), "met\n") << c.reply; // so no RETR was sent
        EXPECT_TRUE(s.files().empty()) << c.reply;
        if (dbgBuiltIn && c.exitCode == 108) {
            EXPECT_NE(s.trace().find("   STAT failed (rc=108).\n"), std::string::npos);
        }
        removeTree(s.dir);
    }
}

// A count that no RETR bears out is not believed for ever: after a run of refusals the pass
// says QUIT (nothing was taken, nothing is deleted) and ends with a status of its own.
// Pipelined, the RETRs still in flight are answered and passed over before the QUIT.
TEST(Receive, LongRunOfRefusedRetrsEndsThePass) {
    const int count = 2147483647;
    const std::string start = "expect stat\\r\nsend +OK " + std::to_string(count) + " 0\n" +
                              "expect uidl\\r\nsend -ERR unknown command\nexpect CAPA\\r\n";
    std::string lockstep = start + "send -ERR unknown command\n";
    for (int n = 1; n <= kRetrRefusalRun; ++n) {
        lockstep += "expect retr " + std::to_string(n) + "\\r\nsend -ERR gone\n";
    }
    std::string pipelined = start + "send +OK\nsend PIPELINING\nsend .\n";
    for (int n = 1; n <= kPipelineWindow; ++n) {
        pipelined += "expect retr " + std::to_string(n) + "\\r\n";
    }
    // Once half the window is answered it is filled again, up to the last refusal; the RETRs
    // still in flight then are answered and passed over.
    int inFlight = kPipelineWindow;
    int next = kPipelineWindow + 1;
    for (int answered = 1; inFlight > 0; ++answered) {
        pipelined += "send -ERR gone\n";
        --inFlight;
        if (answered < kRetrRefusalRun && inFlight <= kPipelineWindow / 2) {
            for (; inFlight < kPipelineWindow; ++inFlight) {
                pipelined += "expect retr " + std::to_string(next++) + "\\r\n";
            }
        }
    }
    for (const std::string& steps : {lockstep, pipelined}) {
        // Tracing every refusal would only slow the run down.
        Session s =
            receiveFromScript("rwide", steps + "expect quit\\r\nsend +OK\nexpect-close\n", false);
        EXPECT_EQ(s.client.exitCode, 116);
        EXPECT_EQ(popserverResult(s.dir), "met\n");
        EXPECT_EQ(countOf(s.client.err, "   RETR failed.\n"), kRetrRefusalRun);
        EXPECT_NE(s.client.err.find("   100 RETR commands refused in a row - the other messages "
                                    "are left on the server for the next pass\n"),
                  std::string::npos);
        removeTree(s.dir);
    }
}

TEST(Receive, SummaryLineShowsControlCharactersAsQuestionMarks) {
    std::string text = "Date: 15 Mar 94 10:20\n"
                       "From: \"Evil\" <evil\x1b]0;owned\x07@host.example>\n"
                       "Subject: \x1b[2J\x1b[31mred alert\x08\n\nbody\n";
    Session s = receiveFromDrop("rctl", {text});
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.summaries(),
              (std::vector<std::string>{
                  summary("430F0A50.pop", "evil?]0;owned?@host.example", "?[2J?[31mred alert?")}));
    EXPECT_EQ(s.client.out.find('\x1b'), std::string::npos);
    // The index line keeps the bytes.
    EXPECT_NE(s.index().find("\x1b[2J\x1b[31mred alert\x08"), std::string::npos);
}

// The recorder's events about the mail directory and the commands sent, in their order, from
// the STAT command on.
std::vector<std::string> filingEvents(const Session& s) {
    std::vector<std::string> events;
    std::istringstream in(readFile(s.dir + "/fs.log"));
    std::string mailDir = s.dir + "/mail";
    bool receiving = false;
    for (std::string line; std::getline(in, line);) {
        receiving = receiving || line == "send stat";
        if (receiving && (line.rfind("send ", 0) == 0 || line.find(mailDir) != std::string::npos)) {
            events.push_back(line);
        }
    }
    return events;
}

TEST(Receive, MessageIsOnDiskBeforeItIsDeleted) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> events; // "TEMP", "M" stand for the paths
    } cases[] = {
        // Data synced while the file has no name, its first name one that no file had, the
        // directory synced: only then DELE.
        {"one at a time",
         kLockstep,
         {"send stat", "send uidl", "send CAPA", "send retr 1", "sync-file TEMP",
          "place M/33020E14.pop", "sync-dir M", "send dele 1", "send retr 2", "sync-file TEMP",
          "place M/33020E15.pop", "sync-dir M", "send dele 2", "send retr 3", "sync-file TEMP",
          "place M/430F0A50.pop", "sync-dir M", "send dele 3", "send quit"}},
        // The same order for each message of a group, with each step taken for the group at
        // once: every file synced, every name given, one directory sync, then the DELEs.
        {"pipelined",
         {},
         {"send stat", "send uidl", "send CAPA", "send retr 1", "send retr 2", "send retr 3",
          "sync-file TEMP", "sync-file TEMP", "sync-file TEMP", "place M/33020E14.pop",
          "place M/33020E15.pop", "place M/430F0A50.pop", "sync-dir M", "send dele 1",
          "send dele 2", "send dele 3", "send quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s =
            receiveFromDrop("rdisk", {kMessageA, kMessageB, kMessageC}, c.server, "", "log");
        ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
        std::string m = s.dir + "/mail";
        std::vector<std::string> expected;
        for (std::string e : c.events) {
            if (std::size_t at = e.find("TEMP"); at != std::string::npos) {
                e.replace(at, 4, m + "/(unnamed)");
            } else if (std::size_t at2 = e.find(" M"); at2 != std::string::npos) {
                e.replace(at2 + 1, 1, m);
            }
            expected.push_back(e);
        }
        EXPECT_EQ(filingEvents(s), expected);
        removeTree(s.dir);
    }
}

// Pipelined, a closed group's syncs run in the background while the next texts are received
// and written (a slow disk makes that moment long); the group's names, its folder sync and its
// DELEs still come only after them, and every message is filed once.
TEST(Receive, GroupIsSyncedInTheBackgroundWhileTheNextTextsArrive) {
    const int count = static_cast<int>(kFolderSyncGroup) + 8;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
        char header[128];
        std::snprintf(header, sizeof header,
                      "Date: 4 Mar 93 11:%02d:00 +0100\nFrom: n%d@b.example\nSubject: %d\n\n", i, i,
                      i);
        messages.push_back(header + std::string(2000, 'x') + "\n");
    }
    Session s = receiveFromDrop("rahead", messages, {}, "", "slow-sync:10");
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err << s.trace();
    EXPECT_EQ(static_cast<int>(s.files().size()), count);
    EXPECT_EQ(countOf(s.index(), "\r\n"), count);
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted " + std::to_string(count) + "\n");

    const std::string background = " (background)";
    std::vector<std::size_t> placedAt;
    std::size_t lastDirSync = 0;
    std::size_t lastBackgroundSync = 0;
    int backgroundSyncs = 0;
    int opensBeforeNames = 0; // message files made before the first group was named
    int deles = 0;
    std::vector<std::string> events = filingEvents(s);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& e = events[i];
        bool inBackground =
            e.size() > background.size() &&
            e.compare(e.size() - background.size(), std::string::npos, background) == 0;
        if (e.rfind("sync-file ", 0) == 0 && inBackground) {
            ++backgroundSyncs;
            lastBackgroundSync = i;
        } else if (e.rfind("open ", 0) == 0 && placedAt.empty()) {
            ++opensBeforeNames;
        } else if (e.rfind("place ", 0) == 0) {
            placedAt.push_back(i);
        } else if (e.rfind("sync-dir ", 0) == 0) {
            lastDirSync = i;
        } else if (e.rfind("send dele ", 0) == 0) {
            // Each DELE after as many names given, and a folder sync after the last of them.
            ++deles;
            ASSERT_GE(placedAt.size(), static_cast<std::size_t>(deles)) << e;
            EXPECT_GT(lastDirSync, placedAt[static_cast<std::size_t>(deles - 1)]) << e;
        }
    }
    std::string shown;
    for (const std::string& e : events) {
        shown += e + "\n";
    }
    // The first group went to the background, the last, with nothing left to receive, not.
    EXPECT_EQ(backgroundSyncs, static_cast<int>(kFolderSyncGroup)) << shown;
    ASSERT_FALSE(placedAt.empty()) << shown;
    EXPECT_LT(lastBackgroundSync, placedAt.front()) << shown;
    // The next group's texts were taken in before the first group was named.
    EXPECT_GT(opensBeforeNames, static_cast<int>(kFolderSyncGroup)) << shown;
    EXPECT_EQ(deles, count) << shown;
}

// The record's journal cannot be synced when a group's names are announced (a message alone in
// lockstep, a group filed at once, a group synced in the background): none of the group gets
// its name or its DELE, the pass ends with 32, and every message stays on the server.
TEST(Receive, JournalThatCannotBeSyncedNamesNothingAndDeletesNothing) {
    std::vector<std::string> many;
    for (int i = 0; i < static_cast<int>(kFolderSyncGroup) + 8; ++i) {
        many.push_back("Date: 4 Mar 93 12:" + std::to_string(10 + i) +
                       ":00 +0100\nSubject: " + std::to_string(i) + "\n\ntext\n");
    }
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::vector<std::string> server;
        const char* left; // what the report says stays on the server
    } cases[] = {
        {"one at a time", {kMessageA, kMessageC}, kLockstep, "message left on the server"},
        {"a group filed at once", {kMessageA, kMessageC}, {}, "messages left on the server"},
        {"a group synced in the background", many, {}, "messages left on the server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.dir = prepare("rjournal");
        writeDrop(s.dir, c.messages);
        std::vector<std::string> args = {"--maildrop", s.dir + "/drop", "--sessions", "1"};
        args.insert(args.end(), c.server.begin(), c.server.end());
        pid_t server = startPopServer(s.dir, args);
        ASSERT_GT(server, 0) << readFile(s.dir + "/popserver.err");
        s.client = runQuorbel(s.dir, "", "journal-sync-fail:1");
        waitPopServer(server, 30);
        EXPECT_EQ(s.client.exitCode, 32) << s.client.err;
        EXPECT_NE(s.client.err.find(".jnl : Input/output error - " + std::string(c.left)),
                  std::string::npos)
            << s.client.err;
        EXPECT_TRUE(s.files().empty());
        EXPECT_EQ(s.received().find("dele"), std::string::npos);
        EXPECT_EQ(s.sessions(), "session 1: quit, deleted 0\n");
        for (int number = 1; number <= static_cast<int>(c.messages.size()); ++number) {
            EXPECT_TRUE(s.onServer(number)) << number;
        }
        if (!HasFailure()) {
            removeTree(s.dir);
        }
    }
}

// The end of the report of a pass that met a message it could not file.
std::string unfiledEnding(const Session& s, const char* cause) {
    return "   A message could not be filed in " + s.mail() + " (" + cause +
           ") - it stays on the server and the pass ends here; make room in the mail "
           "directory's file system (or mend it) and receive again\n";
}

// A filing step that fails for the second message: the first is filed and deleted, the second
// stays on the server, nothing after it is asked for, and the pass ends with 36 after QUIT.
TEST(Receive, FailedFilingStepLeavesTheMessageOnTheServerAndEndsThePass) {
    struct Case {
        const char* fault;
        const char* report; // its text, before the path of the temporary file or the new name
        const char* ending; // the end of its line
    } cases[] = {
        {"open-fail:2", "   Unable to open temporary file ", "(message in flight) for message\n"},
        {"sync-file-fail:2", "   Unable to write temporary file ", " : Input/output error\n"},
        {"place-fail:2", "   Unable to file message as ", " : Input/output error\n"},
        // The name might not survive a crash: it is taken back and the server keeps the
        // message, so the next pass files it once.
        {"sync-dir-fail:2", "   Unable to sync mail directory for ", " : Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Session s =
            receiveFromDrop("rfiling", {kMessageA, kMessageC, kMessageB}, kLockstep, "", c.fault);
        EXPECT_EQ(s.client.exitCode, 36) << s.client.err;
        std::string last = unfiledEnding(s, std::string(c.fault).rfind("open-fail", 0) == 0
                                                ? "Permission denied"
                                                : "Input/output error");
        ASSERT_GT(s.client.err.size(), last.size());
        std::string err = s.client.err.substr(0, s.client.err.size() - last.size());
        EXPECT_EQ(s.client.err.substr(err.size()), last);
        EXPECT_EQ(err.rfind(c.report, 0), 0u) << err;
        EXPECT_TRUE(err.size() > std::strlen(c.ending) &&
                    err.compare(err.size() - std::strlen(c.ending), std::string::npos, c.ending) ==
                        0)
            << err;
        EXPECT_EQ(countOf(err, "\n"), 1);
        if (dbgBuiltIn) {
            EXPECT_NE(s.trace().find(err), std::string::npos);
        }
        EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop"}));
        EXPECT_EQ(s.received().find("dele 2"), std::string::npos);
        EXPECT_EQ(s.received().find("retr 3"), std::string::npos);
        if (std::string(c.fault).rfind("open-fail", 0) == 0) {
            EXPECT_EQ(s.received().find("retr 2"), std::string::npos);
        }
        EXPECT_EQ(s.sessions(), "session 1: quit, deleted 1\n");
        EXPECT_FALSE(s.onServer(1));
        EXPECT_TRUE(s.onServer(2));
        EXPECT_TRUE(s.onServer(3));
        // Only the first message is indexed and shown.
        EXPECT_EQ(countOf(s.index(), "\r\n"), 1);
        EXPECT_EQ(s.summaries(), (std::vector<std::string>{summary(
                                     "33020E14.pop", "desk@harbour.example", "Meeting notes")}));
        removeTree(s.dir);
    }
}

// Pipelined, a message whose file cannot be made is read and passed over, and stays on the
// server, as does every message after it; a group whose folder cannot be synced has its names
// taken back and gets no DELE: the next pass files its messages once. Either ends the pass
// with 36 after QUIT.
TEST(Receive, PipelinedFilingStepThatFailsSendsNoDeleForWhatItConcerns) {
    struct Case {
        const char* fault;
        std::string report;
        int reports;
        std::vector<std::string> files;
        std::vector<bool> onServer;
        const char* cause;
    } cases[] = {
        {"open-fail:1",
         "   Unable to open temporary file ",
         1,
         {},
         {true, true},
         "Permission denied"},
        {"open-fail:2",
         "   Unable to open temporary file ",
         1,
         {"33020E14.pop"},
         {false, true},
         "Permission denied"},
        {"sync-dir-fail:1",
         "   Unable to sync mail directory for ",
         2,
         {},
         {true, true},
         "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Session s = receiveFromDrop("rpfiling", {kMessageA, kMessageC}, {}, "", c.fault);
        ASSERT_EQ(s.client.exitCode, 36) << s.client.err;
        EXPECT_EQ(countOf(s.client.err, c.report), c.reports) << s.client.err;
        EXPECT_EQ(countOf(s.client.err, "\n"), c.reports + 1) << s.client.err;
        EXPECT_NE(s.client.err.find(unfiledEnding(s, c.cause)), std::string::npos) << s.client.err;
        EXPECT_EQ(s.files(), c.files);
        EXPECT_EQ(countOf(s.index(), "\r\n"), static_cast<int>(c.files.size()));
        EXPECT_NE(s.received().find("retr 2\r\n"), std::string::npos);
        for (int number = 1; number <= 2; ++number) {
            bool kept = c.onServer[static_cast<std::size_t>(number - 1)];
            EXPECT_EQ(s.onServer(number), kept) << number;
            EXPECT_EQ(s.received().find("dele " + std::to_string(number)) == std::string::npos,
                      kept)
                << number;
        }
        removeTree(s.dir);
    }
}

// Case 6: an index file on a full disk. Every message is still filed and deleted from the
// server; a line (or a group's lines) that went in only in part is taken back, so no later line
// is glued onto a fragment; the pass ends with 114 after QUIT.
TEST(Receive, IndexWriteThatFailsLeavesTheIndexAsItWasAndEndsThePassWith114) {
    const std::string lineA =
        indexLine("desk", "harbour.", "33020E14", stored(kMessageA).size(), "93/03/02", "14:05",
                  "Night Desk", "Meeting notes", "", "desk@harbour.example");
    const std::string lineB =
        indexLine("desk", "harbour.", "33020E15", stored(kMessageB).size(), "93/03/02", "14:05",
                  "Night Desk", "Re: Meeting notes", "<1@harbour.example>", "desk@harbour.example");
    const std::string lineC =
        indexLine("operator", "localhos", "430F0A50", stored(kMessageC).size(), "94/03/15", "10:20",
                  "operator", "Local note", "", "operator");
    struct Case {
        const char* fault;
        bool pipelined; // else one command at a time: one index write per message
        std::string index;
        int failures; // "Unable to append" reports
    } cases[] = {
        {"index-full:1", false, "", 3},
        {"index-full:2", false, lineA, 2},
        // Half of the second line went in, then the disk was full: the half is taken back and
        // the third line, written once there is room again, starts a line of its own.
        {"index-short:2", false, lineA + lineC, 1},
        // Pipelined, the lines of a group go in with one write: all of them or none.
        {"index-full:1", true, "", 1},
        {"index-short:1", true, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipelined ? "pipelined" : "one at a time");
        std::vector<std::string> serverFaults;
        if (!c.pipelined) {
            serverFaults.push_back("--no-pipelining");
        }
        Session s = receiveFromDrop("rixfull", {kMessageA, kMessageB, kMessageC}, serverFaults, "",
                                    c.fault);
        EXPECT_EQ(s.client.exitCode, 114) << c.fault << "\n" << s.client.err;
        EXPECT_TRUE(s.index() == c.index) << c.fault << "\n" << s.index();
        // Each failed append is said once, by the filing that met it: the trace, then the terminal.
        std::string unable =
            "   Unable to append to index file " + s.dir + "/index.idx : No space left on device\n";
        EXPECT_EQ(countOf(s.client.err, unable), c.failures) << c.fault << "\n" << s.client.err;
        std::string last = "   Index lines could not be written to " + s.dir +
                           "/index.idx - the messages are filed; rebuild the index with brundel\n";
        EXPECT_EQ(
            s.client.err.substr(s.client.err.size() - std::min(s.client.err.size(), last.size())),
            last)
            << c.fault;
        EXPECT_EQ(s.client.err.find("keeps part of a line"), std::string::npos) << c.fault;
        EXPECT_EQ(s.files(),
                  (std::vector<std::string>{"33020E14.pop", "33020E15.pop", "430F0A50.pop"}))
            << c.fault;
        EXPECT_EQ(s.summaries().size(), 3u) << c.fault;
        EXPECT_EQ(s.sessions(), "session 1: quit, deleted 3\n") << c.fault;
        if (dbgBuiltIn) {
            EXPECT_NE(s.trace().find(last), std::string::npos) << c.fault;
            EXPECT_EQ(countOf(s.trace(), unable), c.failures) << c.fault;
        }
        removeTree(s.dir);
    }
}

// A mail directory on a file system that fills up during the pass: every message is either
// filed or still on the server, none is deleted unfiled, and the pass never ends with 0.
TEST(Receive, FullDiskEndsThePassWithAStatusOfItsOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    struct Case {
        const char* what;
        std::vector<std::string> server;
        std::set<int> exitCodes;
        bool record;
    } cases[] = {
        {"one at a time", {kNoUidl, "--no-pipelining"}, {36}, false},
        {"pipelined", {kNoUidl}, {36}, false},
        // The record's journal may be the first to find the disk full.
        {"pipelined, with the record", {}, {32, 36}, true},
    };
    const int count = 40;
    std::vector<std::string> messages;
    for (int n = 1; n <= count; ++n) {
        messages.push_back("From: desk@harbour.example\nSubject: Message " + std::to_string(n) +
                           "\n\n" + std::string(6000, 'x') + "\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.dir = prepare("rfull");
        writeDrop(s.dir, messages);
        // Room for a few of the messages only (pages of 4 KiB), and a page for the holder line
        // of the mail directory's lock file.
        ASSERT_EQ(
            ::mount("tmpfs", s.mail().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=68k,mode=0700"),
            0)
            << std::strerror(errno);
        std::vector<std::string> args = {"--maildrop", s.dir + "/drop", "--sessions", "1"};
        args.insert(args.end(), c.server.begin(), c.server.end());
        pid_t server = startPopServer(s.dir, args);
        EXPECT_GT(server, 0) << readFile(s.dir + "/popserver.err");
        s.client = runQuorbel(s.dir);
        waitPopServer(server, 30);

        EXPECT_EQ(c.exitCodes.count(s.client.exitCode), 1u) << s.client.exitCode << s.client.err;
        EXPECT_NE(s.client.err.find("No space left on device"), std::string::npos) << s.client.err;
        EXPECT_NE(s.sessions().find("session 1: quit"), std::string::npos) << s.sessions();
        std::map<int, int> copies;
        for (const std::string& name : s.files()) {
            std::string text = readFile(s.mail() + name);
            for (int n = 1; n <= count; ++n) {
                if (text == stored(messages[static_cast<std::size_t>(n - 1)])) {
                    ++copies[n];
                }
            }
        }
        int filed = 0;
        for (int n = 1; n <= count; ++n) {
            EXPECT_LE(copies[n], 1) << n;
            EXPECT_TRUE(copies[n] == 1 || s.onServer(n)) << n << " lost";
            if (!c.record) {
                EXPECT_FALSE(copies[n] == 1 && s.onServer(n)) << n << " filed and kept";
            }
            filed += copies[n];
        }
        EXPECT_GT(filed, 0);
        EXPECT_LT(filed, count);
        EXPECT_EQ(::umount2(s.mail().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        removeTree(s.dir);
    }
}

TEST(Receive, NameTakenAfterTheExistenceTestIsNeverReplaced) {
    Session s = receiveFromDrop("rrace", {kMessageA}, {}, "", "place-race:1");
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.client.err, "");
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), "racer\r\n");
    EXPECT_EQ(readFile(s.mail() + "33020E15.pop"), stored(kMessageA));
    EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop", "33020E15.pop"}));
    EXPECT_NE(s.index().find(" 33020E15 pop "), std::string::npos);
    EXPECT_EQ(s.index().find("33020E14"), std::string::npos);
    EXPECT_FALSE(s.onServer(1));
    if (dbgBuiltIn) {
        EXPECT_EQ(countOf(s.trace(), "File exists - incrementing seconds\n"), 1);
    }
}

// Where the file system makes no unnamed files, a message in flight has a hidden name of its
// own, which the directory search never lists and which is gone once the message is filed.
TEST(Receive, FilesystemWithoutUnnamedFilesUsesAHiddenNameOfItsOwn) {
    Session s = receiveFromDrop("rhidden", {kMessageA, kMessageB}, {}, "", "no-tmpfile");
    ASSERT_EQ(s.client.exitCode, 0) << s.client.err;
    EXPECT_EQ(s.client.err, "");
    EXPECT_EQ(s.files(), (std::vector<std::string>{"33020E14.pop", "33020E15.pop"}));
    EXPECT_EQ(readFile(s.mail() + "33020E14.pop"), stored(kMessageA));
    EXPECT_EQ(readFile(s.mail() + "33020E15.pop"), stored(kMessageB));
    std::vector<std::string> events = filingEvents(s);
    auto synced = std::find_if(events.begin(), events.end(),
                               [](const std::string& e) { return e.rfind("sync-file ", 0) == 0; });
    ASSERT_TRUE(synced != events.end());
    EXPECT_EQ(synced->rfind("sync-file " + s.mail() + ".quorbel-in-", 0), 0u) << *synced;
    EXPECT_TRUE(std::find(synced, events.end(), "place " + s.mail() + "33020E14.pop") !=
                events.end());
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted 2\n");
}

// For three messages the server cuts the connection after each line of the dialogue in turn,
// with commands sent one at a time and pipelined. After every run each message is on the
// server still, or complete on disk with its index line; never gone from both. With UIDL a
// second, undisturbed pass follows the cut one, and then every message is filed exactly once,
// with exactly one index line.
TEST(Receive, CutAtAnyLineNeverLosesAMessage) {
    const std::vector<std::string> messages = {kMessageA, kMessageB, kMessageC};
    for (bool uidl : {false, true})
        for (const std::vector<std::string>& server : {kLockstep, std::vector<std::string>{}}) {
            SCOPED_TRACE(uidl ? "with UIDL, then a second pass" : "without UIDL");
            SCOPED_TRACE(server.empty() ? "pipelined" : "one at a time");
            bool completed = false;
            int cuts = 0;
            for (int cut = 0; cut < 100 && !completed; ++cut, ++cuts) {
                std::vector<std::string> faults =
                    joined(server, {"--cut-after-lines", std::to_string(cut)});
                Session s = uidl ? receiveTwiceFromDrop("rfaultu", messages, faults)
                                 : receiveFromDrop("rfault", messages, faults);
                std::string firstSession = s.sessions().substr(0, s.sessions().find('\n'));
                completed = firstSession.find("quit, deleted 3") != std::string::npos;
                // Pipelined, the cut may be met while commands go out (202).
                EXPECT_TRUE(s.client.exitCode == 0 || s.client.exitCode == 201 ||
                            (server.empty() && s.client.exitCode == 202))
                    << "cut " << cut << ": " << s.client.exitCode << " " << s.client.err;

                std::string index = s.index();
                std::vector<std::string> filed;
                for (const std::string& f : s.files()) {
                    filed.push_back(readFile(s.mail() + f));
                    // No half-filed message: every file is a whole message with its index line.
                    std::string content = filed.back();
                    EXPECT_TRUE(std::find_if(messages.begin(), messages.end(),
                                             [&](const std::string& m) {
                                                 return stored(m) == content;
                                             }) != messages.end())
                        << "cut " << cut << ": " << f;
                    EXPECT_NE(index.find(" " + f.substr(0, 8) + " pop "), std::string::npos)
                        << "cut " << cut << ": " << f;
                }
                EXPECT_EQ(countOf(index, "\r\n"), static_cast<int>(filed.size())) << "cut " << cut;
                for (std::size_t i = 0; i < messages.size(); ++i) {
                    long copies = std::count(filed.begin(), filed.end(), stored(messages[i]));
                    if (uidl) {
                        EXPECT_EQ(copies, 1) << "cut " << cut << ": message " << i + 1;
                        EXPECT_FALSE(s.onServer(static_cast<int>(i + 1))) << "cut " << cut;
                    } else {
                        EXPECT_TRUE(s.onServer(static_cast<int>(i + 1)) || copies > 0)
                            << "cut " << cut << ": message " << i + 1 << " lost";
                    }
                }
                removeTree(s.dir);
            }
            EXPECT_TRUE(completed);
            EXPECT_GT(cuts, 30); // every line of a three-message session was cut once
        }
}

// Several passes against one maildrop server, its faults in every session. Returns each pass's
// result; `extraArgs` go to quorbel before the mode word.
std::vector<ProcessResult> receivePasses(Session& s, const std::vector<std::string>& messages,
                                         const std::vector<std::string>& serverArgs, int passes,
                                         const std::vector<std::string>& extraArgs = {},
                                         const std::vector<std::string>& preloads = {}) {
    writeDrop(s.dir, messages);
    std::vector<std::string> args = {"--maildrop", s.dir + "/drop", "--sessions",
                                     std::to_string(passes)};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    pid_t server = startPopServer(s.dir, args);
    EXPECT_GT(server, 0) << readFile(s.dir + "/popserver.err");
    std::vector<ProcessResult> results;
    for (int pass = 0; pass < passes; ++pass) {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel")};
        run.argv.insert(run.argv.end(), extraArgs.begin(), extraArgs.end());
        for (const char* word : {"-r", "localhost", "alice", "secret"}) {
            run.argv.push_back(word);
        }
        run.argv.push_back(s.dir + "/mail");
        run.argv.push_back(s.dir + "/index.idx");
        run.env = popserverEnv(s.dir, preloads);
        run.env.push_back("QUORBEL=" + s.dir);
        run.env.push_back("XDG_RUNTIME_DIR=" + s.dir);
        run.timeoutSeconds = 120;
        results.push_back(runProcess(run));
    }
    waitPopServer(server, 30);
    return results;
}

// The contents of the mail directory's message files, sorted.
std::vector<std::string> filedTexts(const Session& s) {
    std::vector<std::string> texts;
    for (const std::string& f : s.files()) {
        texts.push_back(readFile(s.mail() + f));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::vector<std::string> sortedStored(const std::vector<std::string>& messages) {
    std::vector<std::string> texts;
    for (const std::string& m : messages) {
        texts.push_back(stored(m));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// What the server received in session `k` (from 0): its dialogue from the k-th login on.
std::string sessionText(const std::string& received, int k) {
    std::size_t at = 0;
    for (int i = 0; i <= k && at != std::string::npos; ++i) {
        at = received.find("user alice", i == 0 ? 0 : at + 1);
    }
    if (at == std::string::npos) {
        return "";
    }
    return received.substr(at, received.find("user alice", at + 1) - at);
}

// A server that announces 100 octets more than it sends for message 1: the first pass files
// the others and leaves it on the server (207); the second, meeting the same short text,
// files it as it came and keeps it on the server (207); later passes neither file it again nor
// delete it (0). One at a time and pipelined, with unique ids and without.
TEST(Receive, TextShorterThanAnnouncedIsKeptOnTheServer) {
    const std::string size = std::to_string(stored(kMessageB).size());
    const std::string announced = std::to_string(stored(kMessageB).size() + 100);
    for (bool uidl : {true, false})
        for (bool pipelined : {true, false}) {
            SCOPED_TRACE(std::string(uidl ? "with UIDL" : "without UIDL") +
                         (pipelined ? ", pipelined" : ", one at a time"));
            Session s;
            s.dir = prepare("rshort");
            std::vector<std::string> faults = {"--announce-more", "1"};
            if (!uidl) {
                faults.push_back(kNoUidl);
            }
            if (!pipelined) {
                faults.push_back("--no-pipelining");
            }
            std::vector<ProcessResult> r =
                receivePasses(s, {kMessageB, kMessageA, kMessageC}, faults, 4);
            EXPECT_EQ(r[0].exitCode, 207) << r[0].err;
            EXPECT_EQ(r[0].err, "   Message 1 ended after " + size + " of the " + announced +
                                    " octets the server announced - it stays on the server and "
                                    "the next pass fetches it again\n");
            EXPECT_EQ(r[1].exitCode, 207) << r[1].err;
            EXPECT_EQ(r[1].err, "   Message 1 ended again after " + size + " of the " + announced +
                                    " octets the server announced - filed as 33020E15.pop as "
                                    "it came, and kept on the server: check it, then delete it "
                                    "there\n");
            for (int pass = 2; pass < 4; ++pass) {
                EXPECT_EQ(r[static_cast<std::size_t>(pass)].exitCode, 0)
                    << r[static_cast<std::size_t>(pass)].err;
                EXPECT_EQ(r[static_cast<std::size_t>(pass)].err, "");
            }
            EXPECT_EQ(filedTexts(s), sortedStored({kMessageA, kMessageB, kMessageC}));
            EXPECT_EQ(countOf(s.index(), "\r\n"), 3);
            EXPECT_TRUE(s.onServer(1));
            EXPECT_FALSE(s.onServer(2));
            EXPECT_FALSE(s.onServer(3));
            EXPECT_EQ(s.sessions(), "session 1: quit, deleted 2\nsession 2: quit, deleted 0\n"
                                    "session 3: quit, deleted 0\nsession 4: quit, deleted 0\n");
            if (uidl) {
                // The record and the notes keep it from being asked for again.
                EXPECT_EQ(sessionText(s.received(), 2).find("retr"), std::string::npos);
                EXPECT_EQ(sessionText(s.received(), 3).find("retr"), std::string::npos);
            }
            if (!HasFailure()) {
                removeTree(s.dir);
            }
        }
}

// A text cut short only once (the announced size wrong in the first session only) is filed
// and deleted as any other by the next pass, and the notes forget it.
TEST(Receive, TextShortOnceIsFiledWholeByTheNextPass) {
    Session s;
    s.dir = prepare("rshortonce");
    std::vector<ProcessResult> r = receivePasses(
        s, {kMessageA, kMessageB}, {"--announce-more", "1", "--faults-once", kNoUidl}, 2);
    EXPECT_EQ(r[0].exitCode, 207) << r[0].err;
    EXPECT_EQ(r[1].exitCode, 0) << r[1].err;
    EXPECT_EQ(r[1].err, "");
    EXPECT_EQ(filedTexts(s), sortedStored({kMessageA, kMessageB}));
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted 1\nsession 2: quit, deleted 1\n");
    for (const auto& e : fs::directory_iterator(s.mail())) {
        EXPECT_NE(e.path().extension(), ".notes") << e.path();
    }
    if (!HasFailure()) {
        removeTree(s.dir);
    }
}

// A server that sends message 1's line "." without its extra dot: the text ends there, short
// of its size, and what follows it is the rest of the text, which is no status line. The pass
// ends out of step (209) without deleting anything unfiled; the next pass files the short text
// as it came and keeps it; the one after files the rest. Every message deleted from the server
// was filed whole first, none is filed twice.
TEST(Receive, UnstuffedDotNeverFilesOrDeletesTheWrongMessage) {
    const std::string dotted = "Date: 2 Mar 93 14:07:00 +0100\nFrom: a@b.example\nSubject: dots\n"
                               "\nbefore the dot\n.\nafter the dot\n";
    const std::string cut = "Date: 2 Mar 93 14:07:00 +0100\nFrom: a@b.example\nSubject: dots\n"
                            "\nbefore the dot\n";
    for (bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
        Session s;
        s.dir = prepare("runstuffed");
        std::vector<std::string> faults = {"--unstuffed-retr", "1"};
        if (!pipelined) {
            faults.push_back("--no-pipelining");
        }
        std::vector<ProcessResult> r =
            receivePasses(s, {dotted, kMessageA, kMessageC, kMessageB}, faults, 3);
        EXPECT_EQ(r[0].exitCode, 209) << r[0].err;
        EXPECT_NE(r[0].err.find("   Message 1 ended after "), std::string::npos) << r[0].err;
        EXPECT_NE(r[0].err.find("   The server's answer \"after the dot\" to "), std::string::npos)
            << r[0].err;
        EXPECT_EQ(r[1].exitCode, 209) << r[1].err;
        EXPECT_EQ(r[2].exitCode, 0) << r[2].err;
        EXPECT_EQ(filedTexts(s), sortedStored({kMessageA, cut, kMessageC, kMessageB}));
        EXPECT_EQ(countOf(s.index(), "\r\n"), 4);
        EXPECT_TRUE(s.onServer(1));
        EXPECT_FALSE(s.onServer(2));
        EXPECT_FALSE(s.onServer(3));
        EXPECT_FALSE(s.onServer(4));
        if (!HasFailure()) {
            removeTree(s.dir);
        }
    }
}

// A large message whose header holds a line "." and, after it, forged status lines and a
// forged message, on a server that does not dot-stuff TOP answers: TOP ends at that dot, and
// what follows would be read as the answers to the commands after it.
std::string hostileLarge() {
    std::string text = "Date: 2 Mar 93 14:07:00 +0100\n"
                       "From: mallory@example.org\n"
                       "Subject: Large and hostile\n"
                       ".\n"
                       "+OK\n"
                       "+OK 90 octets\n"
                       "Date: 1 Jan 99 00:00:00 +0000\n"
                       "From: forged@example.org\n"
                       "Subject: Forged message\n"
                       "\n";
    while (text.size() < 6000) {
        text += std::string(70, 'b') + "\n";
    }
    return text;
}

// --max-size asks TOP for the large message 2, whose answer ends early at an unstuffed dot with
// forged status lines after it. The first pass sees the answer end inside the header, short of
// the message's size, and ends out of step (209) before any RETR or DELE; the account's notes
// then keep TOP from being asked again, so the second pass files and deletes the others and
// leaves message 2 on the server, named without its sender and subject. Nothing forged is
// filed, nothing is deleted that was not filed. Pipelined and one at a time, with the record
// of filed messages and without.
TEST(Receive, TopEndedEarlyByAnUnstuffedDotFilesAndDeletesNothingWrong) {
    const std::string large = hostileLarge();
    const std::string size = std::to_string(stored(large).size());
    // The octets before the line ".", as they came.
    const std::string beforeDot = std::to_string(stored(large).find("\r\n.\r\n") + 2);
    for (bool uidl : {true, false})
        for (bool pipelined : {true, false}) {
            SCOPED_TRACE(std::string(uidl ? "UIDL, " : "no UIDL, ") +
                         (pipelined ? "pipelined" : "one at a time"));
            Session s;
            s.dir = prepare("rtop");
            std::vector<std::string> faults = {"--unstuffed-top", "2"};
            if (!uidl) {
                faults.push_back(kNoUidl);
            }
            if (!pipelined) {
                faults.push_back("--no-pipelining");
            }
            std::vector<ProcessResult> r = receivePasses(
                s, {kMessageA, large, kMessageB, kMessageC}, faults, 3, {"--max-size=2000"});
            EXPECT_EQ(r[0].exitCode, 209) << r[0].err;
            EXPECT_EQ(
                r[0].err,
                "   The server's answer to TOP 2 0 ended inside the message's header, after " +
                    beforeDot + " of the " + size +
                    " octets LIST gave it: the server does not dot-stuff TOP answers, so "
                    "its answers are out of step with the commands - nothing is filed or "
                    "deleted in this pass, and later passes name large messages without "
                    "asking TOP; tell the server's administrator\n");
            EXPECT_EQ(r[0].out.find("   ["), std::string::npos) << r[0].out;
            std::string first = sessionText(s.received(), 0);
            EXPECT_EQ(first.find("retr"), std::string::npos) << first;
            EXPECT_EQ(first.find("dele"), std::string::npos) << first;
            for (int pass = 1; pass < 3; ++pass) {
                const ProcessResult& p = r[static_cast<std::size_t>(pass)];
                EXPECT_EQ(p.exitCode, 0) << p.err;
                EXPECT_EQ(p.err, "");
                EXPECT_EQ(sessionText(s.received(), pass).find("top"), std::string::npos);
            }
            EXPECT_NE(r[1].out.find("   Message 2 of " + size +
                                    " bytes is larger than --max-size=2000, left on the server: "
                                    "(sender and subject not asked: this server's TOP answers "
                                    "are not dot-stuffed)\n"),
                      std::string::npos)
                << r[1].out;
            EXPECT_EQ(filedTexts(s), sortedStored({kMessageA, kMessageB, kMessageC}));
            EXPECT_EQ(countOf(s.index(), "\r\n"), 3);
            EXPECT_EQ(s.index().find("forged"), std::string::npos);
            EXPECT_FALSE(s.onServer(1));
            EXPECT_TRUE(s.onServer(2));
            EXPECT_FALSE(s.onServer(3));
            EXPECT_FALSE(s.onServer(4));
            // The first QUIT's answer is a line of the TOP answer: quorbel may close before the
            // server reads the QUIT (it then counts the session as dropped); either way the
            // session deleted nothing.
            std::string sessions = s.sessions();
            std::string one = sessions.substr(0, sessions.find('\n') + 1);
            EXPECT_TRUE(one == "session 1: quit, deleted 0\n" || one == "session 1: dropped\n")
                << sessions;
            EXPECT_EQ(sessions.substr(one.size()),
                      "session 2: quit, deleted 3\nsession 3: quit, deleted 0\n");
            if (!HasFailure()) {
                removeTree(s.dir);
            }
        }
}

// The rules a TOP answer is held to, one at a time against a script: message 1 is large
// (LIST 1 SIZE), message 2 small. An answer that is whole (the header's end, or the whole
// message) names the message, NOOP proves the dialogue in step and message 2 is fetched; one
// that runs past the message's size, ends inside the header short of it, is followed by lines
// nothing asked for, is no status line, or leaves NOOP out of step ends the pass with 209
// before any RETR or DELE (the script, which expects QUIT next, is then met).
TEST(Receive, TopAnswerIsHeldToTheRulesOfATextAndProvenInStep) {
    const std::string fetched = "expect noop\\r\nsend +OK\n"
                                "expect CAPA\\r\nsend -ERR\n"
                                "expect retr 2\\r\nsend +OK\nsend Subject: small\nsend \n"
                                "send x\nsend .\n"
                                "expect dele 2\\r\nsend +OK\n";
    const std::string header = std::string(120, 'h');
    struct Case {
        const char* name;
        std::string listedSize; // of message 1
        std::string top;        // the answer to TOP 1 0, then the steps up to QUIT
        int exitCode;
        std::string said;      // found on standard output (0) or standard error (209)
        bool leftOver = false; // lines of the answer are left unread: one answers the QUIT
    };
    const Case cases[] = {
        {"the header and its end", "3000",
         "send +OK\nsend From: a@b.example\nsend Subject: big one\nsend ..x\nsend \nsend .\n" +
             fetched,
         0, "left on the server: from a@b.example, subject \"big one\"\n"},
        {"a message of a header alone, whole by its size", "148",
         "send +OK\nsend From: a@b.example\nsend X-Pad: " + header + "\nsend .\n" + fetched, 0,
         "left on the server: from a@b.example, subject \"\"\n"},
        {"refused", "3000", "send -ERR no top\n" + fetched, 0,
         "left on the server: (the server refuses TOP: sender and subject unknown)\n"},
        {"ended inside the header", "3000",
         "send +OK\nsend From: a@b.example\nsend .\nsend +OK forged\n", 209,
         "   The server's answer to TOP 1 0 ended inside the message's header, after 19 of the "
         "3000 octets LIST gave it: the server does not dot-stuff TOP answers",
         true},
        // In one send: the client may close the connection as soon as it has read the line
        // that runs past, before a later send of the lines behind it.
        {"runs past the message's size", "150",
         "send-raw +OK\\r\\nFrom: a@b.example\\r\\nX-Pad: " + header + "\\r\\nX-More: " + header +
             "\\r\\n\\r\\n.\\r\\n\n",
         209, "   The server's answer to TOP 1 0 runs past the 150 octets LIST gave the message: ",
         true},
        {"followed by lines nothing asked for", "3000",
         "send-raw +OK\\r\\nFrom: a@b.example\\r\\n\\r\\n.\\r\\n+OK forged\\r\\n\n", 209,
         "   The server's answer to TOP 1 0 was followed by lines nothing asked for: ", true},
        {"no status line", "3000", "send From: a@b.example\n", 209,
         "   The server's answer \"From: a@b.example\" to TOP 1 0 is no POP3 status line"},
        {"a status line by its first character only", "3000", "send +From: a@b.example\n", 209,
         "   The server's answer \"+From: a@b.example\" to TOP 1 0 is no POP3 status line"},
        {"NOOP out of step", "3000",
         "send +OK\nsend From: a@b.example\nsend \nsend .\nexpect noop\\r\n"
         "send-raw +OK\\r\\n+OK\\r\\n\n",
         209, "   The server sent more than one line in answer to NOOP", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = receiveFromScript(
            "rtoprule",
            "expect stat\\r\nsend +OK 2 " + std::to_string(std::stoi(c.listedSize) + 60) +
                "\nexpect uidl\\r\nsend -ERR\nexpect list\\r\nsend +OK\nsend 1 " + c.listedSize +
                "\nsend 2 60\nsend .\nexpect top 1 0\\r\n" + c.top + "expect quit\\r\n" +
                (c.leftOver ? "" : "send +OK bye\n") + "expect-close\n",
            true, {"--max-size=100"});
        EXPECT_EQ(s.client.exitCode, c.exitCode) << s.client.err;
        const std::string& said = c.exitCode == 0 ? s.client.out : s.client.err;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(popserverResult(s.dir), "met\n") << s.received();
        EXPECT_EQ(s.files().size(), c.exitCode == 0 ? 1u : 0u);
        if (!HasFailure()) {
            removeTree(s.dir);
        }
    }
}

// A server that lists PIPELINING but throws away the commands that came behind the one it
// reads: the window times out with them unanswered (208), the message answered is filed, and
// the next pass, remembering the account, sends one command at a time and files the rest.
TEST(Receive, ServerDroppingPipelinedCommandsGetsOneAtATimeNextPass) {
    Session s;
    s.dir = prepare("rdrop");
    std::vector<ProcessResult> r = receivePasses(s, {kMessageA, kMessageB, kMessageC},
                                                 {"--drop-pipelined"}, 2, {"--timeout=1"});
    EXPECT_EQ(r[0].exitCode, 208) << r[0].err;
    EXPECT_NE(r[0].err.find("   The server did not answer commands sent ahead of its answers "
                            "although it lists PIPELINING - the next pass for this account sends "
                            "one command at a time\n"),
              std::string::npos)
        << r[0].err;
    EXPECT_EQ(r[1].exitCode, 0) << r[1].err;
    EXPECT_EQ(r[1].err, "");
    EXPECT_EQ(filedTexts(s), sortedStored({kMessageA, kMessageB, kMessageC}));
    EXPECT_EQ(countOf(s.index(), "\r\n"), 3);
    std::string second = s.received().substr(s.received().rfind("user alice"));
    EXPECT_NE(second.find("stat\r\nuidl\r\ndele 1\r\nretr 2\r\ndele 2\r\nretr 3\r\ndele 3\r\n"
                          "quit\r\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(s.sessions(), "session 1: dropped\nsession 2: quit, deleted 3\n");
    if (dbgBuiltIn) {
        EXPECT_NE(s.trace().find("Commands are sent one at a time: this server left commands "
                                 "sent ahead unanswered before\n"),
                  std::string::npos);
    }
    if (!HasFailure()) {
        removeTree(s.dir);
    }
}

// Thousands of messages filed in an earlier pass (--keep), deleted in the next over a
// connection with the smallest socket buffers: DELEs wait for room in the window while answers
// are read, so neither side ever blocks the other; every message is deleted.
TEST(Receive, ManyDeletesOverSmallBuffersNeverStall) {
    const int count = 3000;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
        char header[96];
        std::snprintf(header, sizeof header, "Date: %d Mar 93 %02d:%02d:00 +0100\nSubject: %d\n\n",
                      1 + i / 1440, i / 60 % 24, i % 60, i);
        messages.push_back(header + std::string("x\n"));
    }
    Session s;
    s.dir = prepare("rdeles");
    fs::remove(traceFilePath(s.dir)); // thousands of lines of dialogue would only slow it
    std::vector<ProcessResult> keep =
        receivePasses(s, messages, {"--sessions", "1"}, 1, {"--keep"});
    ASSERT_EQ(keep[0].exitCode, 0) << keep[0].err;
    ::unlink(popserverSocketFile(s.dir).c_str());
    ::unlink((s.dir + "/sessions.txt").c_str());
    ::unlink((s.dir + "/inflight.txt").c_str());
    for (const auto& e : fs::directory_iterator(s.dir + "/drop")) {
        fs::remove(e.path()); // receivePasses writes the maildrop again
    }
    std::vector<ProcessResult> r = receivePasses(s, messages, {"--small-buffers"}, 1,
                                                 {"--timeout=20"}, {SMALLBUFFERS_LIBRARY});
    EXPECT_EQ(r[0].exitCode, 0) << r[0].err;
    EXPECT_EQ(s.sessions(), "session 1: quit, deleted " + std::to_string(count) + "\n");
    int inFlight = 0;
    ASSERT_EQ(std::sscanf(popserverInFlight(s.dir).c_str(), "session 1: %d", &inFlight), 1);
    EXPECT_LE(inFlight, kPipelineWindow + kDeleteWindow);
    EXPECT_EQ(static_cast<int>(s.files().size()), count);
    if (!HasFailure()) {
        removeTree(s.dir);
    }
}

} // namespace
