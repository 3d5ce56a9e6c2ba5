// tests/store/filesafety_test.cpp — quorbel -r refuses an index file it cannot use safely
// before any connection, and warns about a mail directory that others may write.
#include "tests/support/popserver_support.h"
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

const std::string kMessage = "Date: 15 Mar 94 10:20\nFrom: operator\nSubject: Local note\n\nbody\n";

struct SafetyRun {
    std::string dir;
    ProcessResult client;
    std::string trace() const { return traceText(dir); }
};

// One message on the maildrop server; `prepare` shapes the test directory first; the index
// file is `index` under the test directory.
SafetyRun receiveWith(const std::string& index,
                      const std::function<void(const std::string&)>& prepare,
                      mode_t mailMode = 0700) {
    SafetyRun r;
    r.dir = makeTestDir("fsafe");
    fs::create_directories(r.dir + "/mail");
    fs::create_directories(r.dir + "/drop");
    ::chmod((r.dir + "/mail").c_str(), mailMode);
    writeFile(r.dir + "/drop/01.txt", kMessage);
    traceOn(r.dir);
    prepare(r.dir);
    pid_t server = startPopServer(r.dir, {"--maildrop", r.dir + "/drop", "--sessions", "1"});
    EXPECT_GT(server, 0);
    std::vector<std::string> env = popserverEnv(r.dir);
    env.push_back("XDG_RUNTIME_DIR=" + r.dir);
    env.push_back("QUORBEL=" + r.dir);
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", r.dir + "/mail",
                r.dir + "/" + index};
    run.env = env;
    run.timeoutSeconds = 30; // a blocking open of a FIFO would hang here
    r.client = runProcess(run);
    stopPopServer(server);
    return r;
}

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
        bool rootOnly = false;
    };
    auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"a FIFO", "index.idx",
         [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/index.idx").c_str(), 0600), 0); }, 7,
         "Index file @index.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"a folder", "index.idx",
         [](const std::string& d) { fs::create_directories(d + "/index.idx"); }, 7,
         "Index file @index.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"a device", "null.idx",
         [](const std::string& d) {
             ASSERT_EQ(::symlink("/dev/null", (d + "/null.idx").c_str()), 0);
         },
         7,
         "Index file @null.idx is not a regular file (a FIFO, a device or a folder) - give the "
         "mail reader's index file\n"},
        {"written by others", "index.idx",
         [](const std::string& d) {
             writeFile(d + "/index.idx", "");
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
             chownToNobody(d + "/index.idx");
         },
         7, "Index file @index.idx belongs to another user - give an index file of your own\n",
         true},
        {"in a folder that does not exist", "gone/index.idx", nothing, 9,
         "The folder @gone of index file @gone/index.idx does not exist - create it or give "
         "another index "
         "file\n"},
        {"in a folder that is a file", "plain/index.idx",
         [](const std::string& d) { writeFile(d + "/plain", ""); }, 9,
         "The folder @plain of index file @plain/index.idx does not exist - create it or give "
         "another index "
         "file\n"},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a file of another user\n", c.what);
            continue;
        }
        SafetyRun r = receiveWith(c.index, c.prepare);
        std::string err = c.err;
        for (std::size_t at = err.find('@'); at != std::string::npos; at = err.find('@')) {
            err.replace(at, 1, r.dir + "/");
        }
        const std::string& expected = err;
        EXPECT_EQ(r.client.exitCode, c.exitCode) << c.what << "\n" << r.client.err;
        EXPECT_EQ(r.client.err, expected) << c.what;
        if (dbgBuiltIn) {
            EXPECT_NE(r.trace().find(expected.substr(0, expected.size() - 1) + "\r\n"),
                      std::string::npos)
                << c.what;
        }
        EXPECT_EQ(popserverReceived(r.dir), "") << c.what << ": a connection was made";
        EXPECT_TRUE(fileExists(r.dir + "/drop/01.txt")) << c.what;
        EXPECT_TRUE(fs::is_empty(r.dir + "/mail")) << c.what;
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
        mode_t mode;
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
                if (c.otherOwner) {
                    chownToNobody(d + "/mail");
                }
            },
            c.mode);
        std::string warning = c.warning;
        for (std::size_t at = warning.find('@'); at != std::string::npos; at = warning.find('@')) {
            warning.replace(at, 1, r.dir + "/mail");
        }
        EXPECT_EQ(r.client.exitCode, 0) << c.what << "\n" << r.client.err;
        EXPECT_EQ(r.client.err, warning) << c.what;
        if (dbgBuiltIn && !warning.empty()) {
            EXPECT_NE(r.trace().find(warning.substr(0, warning.size() - 1) + "\r\n"),
                      std::string::npos)
                << c.what;
        }
        EXPECT_TRUE(fileExists(r.dir + "/mail/430F0A50.pop")) << c.what;
        EXPECT_FALSE(fileExists(r.dir + "/drop/01.txt")) << c.what;
        if (!HasFailure()) {
            removeTree(r.dir);
        }
    }
}

// "Unable to create files in mail directory" used to be all a user learned, the same words for
// a missing folder, a file in its place, one they may not write and a full disk. The sentence
// stays first; the line after it names what was found and the fix. Each case ends with 4
// before any connection. The root-only cases shape the mail directory in a mount namespace of
// the run's own (a read-only mount, a file system out of inodes); as root, a folder the user
// may not write is met by a run as nobody.
TEST(MailDirSafety, MailDirectoryThatTakesNoFilesSaysWhatWasFound) {
    struct Case {
        const char* what;
        const char* prepare; // shell lines run first, $m the mail directory; with `mount`, in a
                             // mount namespace of the run's own
        std::string second;  // "@" stands for the mail directory
        bool rootOnly = false;
        bool asNobody = false; // as root: run as nobody, who owns the folder
    };
    const Case cases[] = {
        {"missing", "rmdir \"$m\"",
         "   The mail directory @ does not exist - create it (mkdir -m 700 @) or give another "
         "mail directory\n"},
        {"a file in its place", "rmdir \"$m\" && : > \"$m\"",
         "   The mail directory @ is not a folder - move that file away and create the folder "
         "(mkdir -m 700 @), or give another mail directory\n"},
        {"not writable", "chmod 500 \"$m\"",
         "   The mail directory @ may not be written (Permission denied) - make it writable by "
         "you (chmod u+rwx @)\n",
         false, true},
        {"mounted read-only", "mount --bind \"$m\" \"$m\" && mount -o remount,bind,ro \"$m\"",
         "   The mail directory @ is on a file system mounted read-only - give a mail directory "
         "on a writable one\n",
         true},
        {"full (no inode left)",
         "mount -t tmpfs -o size=64k,nr_inodes=2,mode=0700 none \"$m\" && : > \"$m/taken\"",
         "   The file system of mail directory @ is full (No space left on device) - make room "
         "there, then start again\n",
         true},
    };
    for (const Case& c : cases) {
        bool root = ::geteuid() == 0;
        if (c.rootOnly && !root) {
            std::printf("skipped \"%s\": needs root for a mount namespace\n", c.what);
            continue;
        }
        std::string dir = makeTestDir("fsafe-mail");
        std::string mail = dir + "/mail";
        fs::create_directories(mail);
        ::chmod(dir.c_str(), 0755);
        bool nobody = c.asNobody && root;
        if (nobody) {
            chownToNobody(mail);
        }
        std::string script = std::string("m=$1; shift; ") + c.prepare + " && exec \"$@\"";
        ProcessRun run;
        if (c.rootOnly) {
            run.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
        } else if (nobody) {
            const passwd* pw = ::getpwnam("nobody");
            ASSERT_NE(pw, nullptr);
            run.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                        "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"};
        }
        run.argv.insert(run.argv.end(),
                        {"/bin/sh", "-c", script, "sh", mail, suiteProgram("quorbel"), "-r",
                         "localhost", "alice", "secret", mail, dir + "/index.idx"});
        run.env = {"XDG_RUNTIME_DIR=" + dir + "/run", "TMPDIR=" + dir};
        run.unsetEnv = {"QUORBEL"};
        ProcessResult r = runProcess(run);
        std::string second = c.second;
        for (std::size_t at = second.find('@'); at != std::string::npos; at = second.find('@')) {
            second.replace(at, 1, mail);
        }
        EXPECT_EQ(r.exitCode, 4) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, "Unable to create files in mail directory " + mail + "\n" + second)
            << c.what;
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// A mail directory whose file system has no block left still takes a file, but no message:
// a warning says so before the pass, which goes on (an empty mailbox passes as ever).
TEST(MailDirSafety, FullFileSystemGivesAWarningAndThePassGoesOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a small file system in a mount namespace";
    }
    std::string dir = makeTestDir("fsafe-full");
    std::string mail = dir + "/mail";
    fs::create_directories(mail);
    fs::create_directories(dir + "/drop");
    pid_t server = startPopServer(dir, {"--maildrop", dir + "/drop", "--sessions", "1"});
    ASSERT_GT(server, 0);
    ProcessRun run;
    run.argv = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "m=$1; shift; mount -t tmpfs -o size=64k,mode=0700 none \"$m\" && "
                "head -c 1048576 /dev/zero > \"$m/fill\" 2>/dev/null; exec \"$@\"",
                "sh",
                mail,
                suiteProgram("quorbel"),
                "-r",
                "localhost",
                "alice",
                "secret",
                mail,
                dir + "/index.idx"};
    run.env = popserverEnv(dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + dir);
    run.unsetEnv = {"QUORBEL"};
    ProcessResult r = runProcess(run);
    stopPopServer(server);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: the file system of mail directory " + mail +
                         " is full: no message can be filed until there is room (df " + mail +
                         ")\n");
    if (!HasFailure()) {
        removeTree(dir);
    }
}

} // namespace
