// tests/receive/filesafety_test.cpp — quorbel -r refuses an index file it cannot use safely
// before any connection, and warns about a mail directory that others may write.
#include "tests/popserver/popserver_support.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The Date header decides the name the filed message gets: the mail directory test looks for
// 430F0A50.pop, where 4 and 3 match year 94 and March, 0F is day 15 and 0A is hour 10. A change of
// date here needs a new name there.
const std::string kMessage = "Date: 15 Mar 94 10:20\nFrom: operator\nSubject: Local note\n\nbody\n";

// Outcome of one run. The test directory outlives the run so that the caller can look at the
// trace, the server's record and the mail and drop folders; the caller removes it, and must call
// trace() before that.
struct SafetyRun {
    std::string dir;
    ProcessResult client;
    std::string trace() const { return traceText(dir); }
};

// One message on the maildrop server; `prepare` shapes the test directory first; the index
// file is `index` under the test directory.
SafetyRun receiveWith(const std::string& index, const std::function<void(const std::string&)>& prepare,
                mode_t mailMode = 0700) {
    SafetyRun r;
    r.dir = makeTestDir("fsafe");
    // Folders are created with a mode cut by the umask (0777 becomes 0755 under umask 022), so the
    // mail directory gets its exact mode from the chmod that follows.
    fs::create_directories(r.dir + "/mail");
    fs::create_directories(r.dir + "/drop");
    ::chmod((r.dir + "/mail").c_str(), mailMode);
    writeFile(r.dir + "/drop/01.txt", kMessage);
    traceOn(r.dir);
    // Runs once both folders exist and before either process starts, so it can change the owner of
    // the mail directory or plant an index file that the client meets at start-up. An ASSERT that
    // fails inside it leaves only the callback; the run still goes on.
    prepare(r.dir);
    // The server is up even for cases that must be refused: an empty record of received commands
    // then means that the client stayed away, not that it had nothing to connect to.
    pid_t server = startPopServer(r.dir, {"--maildrop", r.dir + "/drop", "--sessions", "1"});
    EXPECT_GT(server, 0);
    std::vector<std::string> env = popserverEnv(r.dir);
    // Keeps the client's lock place inside the test directory, so a receiver running elsewhere for
    // the same user cannot hold this one up.
    env.push_back("XDG_RUNTIME_DIR=" + r.dir);
    env.push_back("QUORBEL=" + r.dir);
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", r.dir + "/mail",
                r.dir + "/" + index};
    run.env = env;
    run.timeoutSeconds = 30; // a blocking open of a FIFO would hang here
    r.client = runProcess(run);
    // A refused client never uses the one session the server offers, so the server is stopped
    // rather than waited for.
    stopPopServer(server);
    return r;
}

// Giving a file away needs root, so callers check geteuid() first. The account is looked up by
// name and tested before use, as getpwnam returns null when there is no such entry.
void chownToNobody(const std::string& path) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
}

// Cases 6 and 7 of the index at start-up: each refused with its code and its message, with no
// connection made, so the message stays on the server and nothing is filed.
TEST(IndexFileSafety, UnusableIndexFileIsRefusedBeforeAnyConnection) {
    struct Case {
        const char* what;
        std::string index;
        std::function<void(const std::string&)> prepare;
        int exitCode;
        std::string err; // "@" stands for the test directory and "/"
        // Last and with a default, so that only the row that needs root has to name it.
        bool rootOnly = false;
    };
    auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"a FIFO", "index.idx",
         [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/index.idx").c_str(), 0600), 0); },
         7,
         "Index file @index.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"a folder", "index.idx",
         [](const std::string& d) { fs::create_directories(d + "/index.idx"); }, 7,
         "Index file @index.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"a device", "null.idx",
         [](const std::string& d) {
             // A link to /dev/null gives the client a device to open without mknod, which would
             // need root.
             ASSERT_EQ(::symlink("/dev/null", (d + "/null.idx").c_str()), 0);
         },
         7,
         "Index file @null.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"written by others", "index.idx",
         [](const std::string& d) {
             writeFile(d + "/index.idx", "");
             // Set explicitly, since the umask would normally strip the write bits at creation.
             // The refusal concerns the bits 022: 0666 has both of them, while 0620 in the next
             // row has only the group's 020.
             ASSERT_EQ(::chmod((d + "/index.idx").c_str(), 0666), 0);
         },
         7, "Other users may write index file @index.idx - refused (chmod go-w @index.idx)\n"},
        {"written by the group", "index.idx",
         [](const std::string& d) {
             writeFile(d + "/index.idx", "");
             ASSERT_EQ(::chmod((d + "/index.idx").c_str(), 0620), 0);
         },
         7, "Other users may write index file @index.idx - refused (chmod go-w @index.idx)\n"},
        {"another user's", "index.idx",
         [](const std::string& d) {
             writeFile(d + "/index.idx", "");
             ::chmod((d + "/index.idx").c_str(), 0644);
             // The file has mode 0644, with no write bit for group or others, so ownership is the
             // only ground left for refusing it.
             chownToNobody(d + "/index.idx");
         },
         7, "Index file @index.idx belongs to another user - give an index file of your own\n",
         true},
        {"in a folder that does not exist", "gone/index.idx", nothing, 9,
         "The folder @gone of index file @gone/index.idx does not exist - create it or give another index "
         "file\n"},
        {"in a folder that is a file", "plain/index.idx",
         [](const std::string& d) { writeFile(d + "/plain", ""); }, 9,
         "The folder @plain of index file @plain/index.idx does not exist - create it or give another index "
         "file\n"},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a file of another user\n", c.what);
            continue;
        }
        SafetyRun r = receiveWith(c.index, c.prepare);
        std::string err = c.err;
        // Each search starts again from the front, which ends only because the inserted path has
        // no "@" of its own. The slash is part of the replacement: "@gone" becomes the test
        // directory followed by "/gone".
        for (std::size_t at = err.find('@'); at != std::string::npos; at = err.find('@')) {
            err.replace(at, 1, r.dir + "/");
        }
        const std::string& expected = err;
        EXPECT_EQ(r.client.exitCode, c.exitCode) << c.what << "\n" << r.client.err;
        EXPECT_EQ(r.client.err, expected) << c.what;
        if (dbgBuiltIn) {
            // The trace ends its lines with CR LF where standard error has a bare LF, so the last
            // character is cut off and "\r\n" put in its place. Every row has a message, so size()
            // - 1 cannot wrap.
            EXPECT_NE(r.trace().find(expected.substr(0, expected.size() - 1) + "\r\n"),
                      std::string::npos)
                << c.what;
        }
        EXPECT_EQ(popserverReceived(r.dir), "") << c.what << ": a connection was made";
        EXPECT_TRUE(fileExists(r.dir + "/drop/01.txt")) << c.what;
        EXPECT_TRUE(fs::is_empty(r.dir + "/mail")) << c.what;
        // HasFailure() covers the whole test so far, not just this case: after one failure the
        // directories of later cases are kept as well.
        if (!HasFailure()) {
            removeTree(r.dir);
        }
    }
}

// A mail directory that others may write, or that belongs to another user, gives a warning
// on standard error and in the trace; the run goes on and files the message.
TEST(MailDirSafety, MailDirectoryOthersMayWriteGivesAWarningAndTheRunGoesOn) {
    struct Case {
        const char* what;
        // In a sticky directory (01000) only the owner of a file, the owner of the directory or
        // root may remove or rename it. So 01777 and 01770 expect the milder warning about added
        // files, and 0777 and 0770 the one about removed or replaced mail.
        mode_t mode;
        // This row also has mode 0777, yet expects the ownership warning alone: it takes the place
        // of the one about write permission.
        bool otherOwner;
        std::string warning; // "@" stands for the mail directory
    } cases[] = {
        {"0777", 0777, false,
         "Warning: other users may write mail directory @ and so remove or replace filed messages "
         "(chmod go-w @)\n"},
        {"0770", 0770, false,
         "Warning: other users may write mail directory @ and so remove or replace filed messages "
         "(chmod go-w @)\n"},
        {"1777, sticky", 01777, false,
         "Warning: other users may put files of their own into mail directory @ (chmod go-w "
         "@)\n"},
        {"1770, sticky", 01770, false,
         "Warning: other users may put files of their own into mail directory @ (chmod go-w "
         "@)\n"},
        {"0755", 0755, false, ""},
        {"another user's", 0777, true,
         "Warning: mail directory @ belongs to another user, who may remove or replace filed "
         "messages (use a mail directory of your own)\n"},
    };
    for (const Case& c : cases) {
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a folder of another user\n", c.what);
            continue;
        }
        SafetyRun r = receiveWith(
            "index.idx",
            [&c](const std::string& d) {
                // Reached only as root, which can still file into a directory that now belongs to
                // nobody; that is why this case too can expect exit code 0.
                if (c.otherOwner) {
                    chownToNobody(d + "/mail");
                }
            },
            c.mode);
        std::string warning = c.warning;
        for (std::size_t at = warning.find('@'); at != std::string::npos; at = warning.find('@')) {
            // Here "@" is the mail directory without a slash after it, unlike in the index file
            // cases.
            warning.replace(at, 1, r.dir + "/mail");
        }
        EXPECT_EQ(r.client.exitCode, 0) << c.what << "\n" << r.client.err;
        // Compares all of standard error, so a second warning would fail the case, and the 0755
        // row, with its empty text, demands complete silence.
        EXPECT_EQ(r.client.err, warning) << c.what;
        // The 0755 row has no warning to look for, and size() - 1 on an empty string would wrap
        // around.
        if (dbgBuiltIn && !warning.empty()) {
            EXPECT_NE(r.trace().find(warning.substr(0, warning.size() - 1) + "\r\n"),
                      std::string::npos)
                << c.what;
        }
        EXPECT_TRUE(fileExists(r.dir + "/mail/430F0A50.pop")) << c.what;
        // The message has left the server's drop folder, so the warning stopped neither the filing
        // nor the deletion that follows it.
        EXPECT_FALSE(fileExists(r.dir + "/drop/01.txt")) << c.what;
        if (!HasFailure()) {
            removeTree(r.dir);
        }
    }
}

} // namespace
