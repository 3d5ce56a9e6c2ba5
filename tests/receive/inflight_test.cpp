// tests/receive/inflight_test.cpp — other processes beside a receiver whose RETR the scripted
// server holds half-sent: a second start, a second receiver, brundel, another writer of the
// mail directory. Each message ends up on disk whole and indexed once, or still on the server.
#include "platform/namedlock.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kHoldMs = 1500; // how long the server holds the RETR half-sent

const std::string kHeader = "Date: Tue, 2 Mar 93 14:05:10 +0100\n"
                            "From: Night Desk <desk@harbour.example>\n"
                            "To: Reader <reader@example.net>\n"
                            "Subject: Meeting notes\n";
const std::string kBody = "\nFirst line of the text.\nSecond line of the text.\n";

// `text` (LF ended) in the script's escapes, each line end sent as CR LF.
std::string scriptText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\r\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

std::string login() {
    return "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\nsend +OK\n";
}

// One message whose RETR stops half-way through its header for kHoldMs; with `secondSession`,
// an empty session follows for a second receiver that waited for the lock.
std::string heldScript(bool secondSession) {
    std::string script = login() +
                         "expect stat\\r\nsend +OK 1 200\nexpect uidl\\r\nsend -ERR\n"
                         "expect retr 1\\r\nsend +OK\n" +
                         "send-raw " + scriptText(kHeader.substr(0, 50)) + "\n" + "wait " +
                         std::to_string(kHoldMs) + "\n" + "send-raw " +
                         scriptText(kHeader.substr(50) + kBody) + ".\\r\\n\n" +
                         "expect dele 1\\r\nsend +OK\nexpect quit\\r\nsend +OK\nexpect-close\n";
    if (secondSession) {
        script +=
            login() + "expect stat\\r\nsend +OK 0 0\nexpect quit\\r\nsend +OK\nexpect-close\n";
    }
    return script;
}

std::vector<std::string> receiverEnv(const std::string& dir, const std::string& lockDir,
                                     const std::vector<std::string>& preloads = {}) {
    std::vector<std::string> env = popserverEnv(dir, preloads);
    env.push_back("XDG_RUNTIME_DIR=" + lockDir);
    env.push_back("QUORBEL=" + dir);
    return env;
}

std::vector<std::string> receiverArgs(const std::string& dir,
                                      const std::string& host = "localhost") {
    return {suiteProgram("quorbel"), "-r", host, "alice", "secret", dir + "/mail",
            dir + "/index.idx"};
}

// Names in the mail directory, its lock file left out.
std::vector<std::string> mailFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir + "/mail")) {
        if (e.path().filename() != ".quorbel.lock") {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// What the test does while the RETR is held.
struct Beside {
    const char* what;
    std::function<ProcessRun(const std::string& dir)> run; // the process started beside it
    int exitCode;                                          // the status that process must end with
    bool secondSession; // it connects once the first receiver is done
};

// Receiver A is started; once the server has its RETR, `beside` runs to its end (or is
// started, for one that waits for the lock), then A ends. Returns A's result and the other's.
struct HeldRun {
    std::string dir;
    ProcessResult first, beside;
};

HeldRun runBesideHeldRetr(const Beside& c, mode_t mailMode = 0700,
                          const std::function<void()>& whileHeld = {}) {
    HeldRun h;
    h.dir = makeTestDir("inflight");
    fs::create_directories(h.dir + "/mail");
    fs::create_directories(h.dir + "/run");
    ::chmod((h.dir + "/mail").c_str(), mailMode);
    writeFile(h.dir + "/script.txt", heldScript(c.secondSession));
    pid_t server = startPopServer(h.dir, {"--script", h.dir + "/script.txt", "--timeout", "20"});
    EXPECT_GT(server, 0) << readFile(h.dir + "/popserver.err");

    ProcessRun a;
    a.argv = receiverArgs(h.dir);
    a.env = receiverEnv(h.dir, h.dir + "/run");
    pid_t first = startProcess(a, h.dir + "/a.out", h.dir + "/a.err");
    EXPECT_TRUE(
        waitFor([&] { return popserverReceived(h.dir).find("retr 1") != std::string::npos; }, 20));
    ProcessRun b = c.run(h.dir);
    pid_t second = startProcess(b, h.dir + "/b.out", h.dir + "/b.err");
    if (whileHeld) {
        whileHeld();
    }
    h.beside = waitProcess(second, 60);
    h.beside.out = readFile(h.dir + "/b.out");
    h.beside.err = readFile(h.dir + "/b.err");
    h.first = waitProcess(first, 60);
    h.first.err = readFile(h.dir + "/a.err");
    waitPopServer(server, 60);
    return h;
}

// The message is filed once, whole, with its one index line, and deleted once.
void expectFiledOnce(const HeldRun& h, const std::string& what) {
    std::string stored = crlfText(kHeader + kBody);
    EXPECT_EQ(mailFiles(h.dir), (std::vector<std::string>{"33020E14.pop"})) << what;
    EXPECT_EQ(readFile(h.dir + "/mail/33020E14.pop"), stored) << what;
    std::string index = readFile(h.dir + "/index.idx");
    EXPECT_EQ(countOf(index, "\r\n"), 1) << what << "\n" << index;
    char size[16];
    std::snprintf(size, sizeof size, " %6zu ", stored.size());
    EXPECT_NE(index.find(" 33020E14 pop      " + std::string(size + 1)), std::string::npos)
        << what << "\n"
        << index;
    EXPECT_EQ(countOf(popserverReceived(h.dir), "dele 1"), 1) << what;
    EXPECT_EQ(popserverResult(h.dir), "met\n") << what;
}

ProcessRun quorbelBeside(const std::string& dir, const std::string& host,
                         const std::string& lockDir) {
    ProcessRun r;
    r.argv = receiverArgs(dir, host);
    r.env = receiverEnv(dir, lockDir);
    return r;
}

// Case 1: a second start for the same mail directory, one that fails (unknown host) and one
// that waits for the user lock, while the first receiver has a message in flight.
TEST(InFlight, SecondStartNeverTouchesTheMessageInFlight) {
    const Beside cases[] = {
        {"a second start that fails (unknown host)",
         [](const std::string& dir) { return quorbelBeside(dir, "10.1.2.3", dir + "/run"); }, 8,
         false},
        {"a second start with the same lock place",
         [](const std::string& dir) { return quorbelBeside(dir, "localhost", dir + "/run"); }, 0,
         true},
    };
    for (const Beside& c : cases) {
        HeldRun h = runBesideHeldRetr(c);
        EXPECT_EQ(h.first.exitCode, 0) << c.what << "\n" << h.first.err;
        EXPECT_EQ(h.beside.exitCode, c.exitCode) << c.what << "\n" << h.beside.err;
        expectFiledOnce(h, c.what);
        if (!HasFailure()) {
            removeTree(h.dir);
        }
    }
}

// Case 2: a second receiver with a lock place and a server of its own (cron without
// XDG_RUNTIME_DIR beside the desktop session) on the same mail directory waits for the lock of
// the mail directory: it does not talk to its server while the first has a message in flight,
// then files its own message under a name of its own.
TEST(InFlight, ReceiverWithALockPlaceOfItsOwnWaitsForTheMailDirectory) {
    std::string other;
    pid_t otherServer = -1;
    Beside c{"a second receiver with a lock place of its own",
             [&other, &otherServer](const std::string& dir) {
                 other = dir + "/b";
                 fs::create_directories(other + "/run");
                 fs::create_directories(other + "/drop");
                 writeFile(other + "/drop/01.txt", kHeader + "\nThe other server's message.\n");
                 otherServer = startPopServer(
                     other, {"--maildrop", other + "/drop", "--sessions", "1", "--no-uidl"});
                 ProcessRun r;
                 r.argv = receiverArgs(dir);
                 r.env = receiverEnv(other, other + "/run");
                 return r;
             },
             0, false};
    // The check runs while A still holds its RETR: B has sent nothing to its server.
    std::string sentWhileHeld = "?";
    HeldRun h = runBesideHeldRetr(c, 0700, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs / 3));
        sentWhileHeld = popserverReceived(other);
    });
    waitPopServer(otherServer, 30);
    EXPECT_EQ(sentWhileHeld, "") << "the second receiver went ahead beside the first";
    EXPECT_EQ(h.first.exitCode, 0) << h.first.err;
    EXPECT_EQ(h.beside.exitCode, 0) << h.beside.err;
    EXPECT_EQ(mailFiles(h.dir), (std::vector<std::string>{"33020E14.pop", "33020E15.pop"}));
    EXPECT_EQ(readFile(h.dir + "/mail/33020E14.pop"), crlfText(kHeader + kBody));
    EXPECT_EQ(readFile(h.dir + "/mail/33020E15.pop"),
              crlfText(kHeader + "\nThe other server's message.\n"));
    std::string index = readFile(h.dir + "/index.idx");
    EXPECT_TRUE(inOrder(index, {" 33020E14 pop ", "\r\n", " 33020E15 pop ", "\r\n"})) << index;
    EXPECT_EQ(countOf(index, "\r\n"), 2) << index;
    EXPECT_EQ(popserverSessions(other), "session 1: quit, deleted 1\n");
    if (!HasFailure()) {
        removeTree(h.dir);
    }
}

// A mail directory locked all through the tries ends the run as the user lock does: status 10,
// no connection made.
TEST(InFlight, MailDirectoryLockedElsewhereEndsTheRunWithTen) {
    std::string dir = makeTestDir("mdlocked");
    fs::create_directories(dir + "/mail");
    fs::create_directories(dir + "/run");
    fs::create_directories(dir + "/drop");
    HSEM held = -1;
    ASSERT_EQ(semLockInDirectory(dir + "/mail", ".quorbel.lock", &held), 0);
    pid_t server =
        startPopServer(dir, {"--maildrop", dir + "/drop", "--sessions", "1", "--no-uidl"});
    ASSERT_GT(server, 0);
    ProcessRun r;
    r.argv = receiverArgs(dir);
    r.env = receiverEnv(dir, dir + "/run");
    ProcessResult result = runProcess(r);
    DosCloseSem(held);
    stopPopServer(server);
    EXPECT_EQ(result.exitCode, 10);
    EXPECT_EQ(result.err, "Unable to obtain lock of mail directory " + dir +
                              "/mail/ (rc = 183)\n   Another quorbel holds " + dir +
                              "/mail/.quorbel.lock: it files mail into this mail directory. Wait "
                              "until it has finished (a large message takes a while), then try "
                              "again\n");
    EXPECT_EQ(popserverReceived(dir), "");
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// Case 4: brundel over the README's pattern while a message is in flight indexes nothing of it.
TEST(InFlight, BrundelNeverIndexesAMessageInFlight) {
    Beside c{"brundel *.pop",
             [](const std::string& dir) {
                 ProcessRun r;
                 r.argv = {suiteProgram("brundel"), dir + "/rebuilt.idx", dir + "/mail/*.pop"};
                 return r;
             },
             1, false};
    HeldRun h = runBesideHeldRetr(c);
    // The message in flight has no name yet, so the pattern finds nothing: no index is made.
    EXPECT_EQ(h.beside.exitCode, 1) << h.beside.out << h.beside.err;
    EXPECT_NE(h.beside.err.find("brundel: no file matches"), std::string::npos) << h.beside.err;
    EXPECT_FALSE(fileExists(h.dir + "/rebuilt.idx")) << "a line for a message not yet filed";
    EXPECT_EQ(h.first.exitCode, 0) << h.first.err;
    expectFiledOnce(h, c.what);
    if (!HasFailure()) {
        removeTree(h.dir);
    }
}

// Case 7 during the pass: a FIFO put in place of the index file after start-up is never opened
// in a blocking way. The message is filed and deleted, the lost index line reported, 114.
TEST(InFlight, FifoPutInPlaceOfTheIndexDuringThePassNeverBlocks) {
    Beside c{"a FIFO as the index",
             [](const std::string& dir) {
                 EXPECT_EQ(::mkfifo((dir + "/index.idx").c_str(), 0600), 0);
                 ProcessRun r;
                 r.argv = {"/bin/true"};
                 return r;
             },
             0, false};
    HeldRun h = runBesideHeldRetr(c);
    EXPECT_EQ(h.first.exitCode, 114) << h.first.err;
    EXPECT_EQ(h.first.err, "   Unable to append to index file " + h.dir +
                               "/index.idx : No such device or address\n"
                               "   Index lines could not be written to " +
                               h.dir +
                               "/index.idx - the messages are filed; rebuild the index with "
                               "brundel\n");
    EXPECT_EQ(mailFiles(h.dir), (std::vector<std::string>{"33020E14.pop"}));
    EXPECT_EQ(readFile(h.dir + "/mail/33020E14.pop"), crlfText(kHeader + kBody));
    EXPECT_EQ(countOf(popserverReceived(h.dir), "dele 1"), 1);
    EXPECT_EQ(popserverResult(h.dir), "met\n");
    if (!HasFailure()) {
        removeTree(h.dir);
    }
}

// Where O_TMPFILE is refused, a receiver killed with a message in flight leaves its hidden
// file; the next receiver, holding the mail directory's lock, removes it and files the message
// once.
TEST(InFlight, HiddenFileOfAKilledReceiverIsRemovedByTheNext) {
    std::string dir = makeTestDir("inflight_kill");
    fs::create_directories(dir + "/mail");
    fs::create_directories(dir + "/run");
    std::string message = scriptText(kHeader + kBody);
    writeFile(dir + "/script.txt",
              login() +
                  "expect stat\\r\nsend +OK 1 200\nexpect uidl\\r\nsend -ERR\nexpect retr "
                  "1\\r\nsend +OK\n" +
                  "send-raw " + scriptText(kHeader.substr(0, 50)) + "\nexpect-close\n" + login() +
                  "expect stat\\r\nsend +OK 1 200\nexpect uidl\\r\nsend -ERR\nexpect retr "
                  "1\\r\nsend +OK\nsend-raw " +
                  message + ".\\r\\n\nexpect dele 1\\r\nsend +OK\nexpect quit\\r\nsend +OK\n" +
                  "expect-close\n");
    pid_t server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    ProcessRun run;
    run.argv = receiverArgs(dir);
    run.env = receiverEnv(dir, dir + "/run", {FSFAULT_LIBRARY});
    run.env.push_back("FSFAULT_MODE=no-tmpfile");

    pid_t first = startProcess(run, "", "");
    auto hidden = [&] {
        for (const std::string& name : mailFiles(dir)) {
            if (name.rfind(".quorbel-in-", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(waitFor(
        [&] { return hidden() && popserverReceived(dir).find("retr 1") != std::string::npos; },
        20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the half header stored
    ::kill(first, SIGKILL);
    waitProcess(first, 10);
    EXPECT_TRUE(hidden()) << "the killed receiver's hidden file";

    ProcessResult second = runProcess(run);
    waitPopServer(server, 30);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(mailFiles(dir), (std::vector<std::string>{"33020E14.pop"}));
    EXPECT_EQ(readFile(dir + "/mail/33020E14.pop"), crlfText(kHeader + kBody));
    EXPECT_EQ(countOf(readFile(dir + "/index.idx"), "\r\n"), 1);
    EXPECT_EQ(popserverResult(dir), "met\n");
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// Case 3: a mail directory that everyone may write. Names planted there while the message is in
// flight (the old temporary name, a symbolic link, a hidden name) are never filed or indexed.
TEST(InFlight, FilePlantedInAWritableMailDirectoryIsNeverFiled) {
    Beside c{"another writer of the mail directory",
             [](const std::string& dir) {
                 std::string mail = dir + "/mail/";
                 writeFile(mail + "incoming.pop", "Subject: forged\r\n\r\nforged\r\n");
                 writeFile(dir + "/outside", "Subject: outside\r\n\r\n");
                 ::symlink((dir + "/outside").c_str(), (mail + ".quorbel-in-1").c_str());
                 ProcessRun r;
                 r.argv = {"/bin/true"};
                 return r;
             },
             0, false};
    HeldRun h = runBesideHeldRetr(c, 0777);
    EXPECT_EQ(h.first.exitCode, 0) << h.first.err;
    EXPECT_EQ(h.first.err, "Warning: other users may write mail directory " + h.dir +
                               "/mail and so remove or replace filed messages (chmod go-w " +
                               h.dir + "/mail)\n");
    std::string stored = crlfText(kHeader + kBody);
    EXPECT_EQ(readFile(h.dir + "/mail/33020E14.pop"), stored);
    EXPECT_EQ(readFile(h.dir + "/mail/incoming.pop"), "Subject: forged\r\n\r\nforged\r\n");
    EXPECT_EQ(readFile(h.dir + "/outside"), "Subject: outside\r\n\r\n");
    EXPECT_EQ(mailFiles(h.dir),
              (std::vector<std::string>{".quorbel-in-1", "33020E14.pop", "incoming.pop"}));
    std::string index = readFile(h.dir + "/index.idx");
    EXPECT_EQ(countOf(index, "\r\n"), 1) << index;
    EXPECT_EQ(index.find("forged"), std::string::npos);
    EXPECT_EQ(countOf(popserverReceived(h.dir), "dele 1"), 1);
    if (!HasFailure()) {
        removeTree(h.dir);
    }
}

} // namespace
