// The platform stand-ins quorbel runs on: named lock, idle priority, break handler, keyboard.
#include "platform/breaksignal.h"
#include "platform/keyboard.h"
#include "platform/namedlock.h"
#include "platform/priority.h"
#include "tests/support/forkrun.h"
#include "tests/support/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Every test asks for this one name and looks for it on disk as quorbel.lock in the chosen folder.
constexpr const char* kLockName = "\\SEM\\QUORBEL\\LOCK";

// Points XDG_RUNTIME_DIR at a folder made for the test, so the lock cannot meet one held elsewhere
// under the user's real runtime folder.
class NamedLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("namedlock");
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST_F(NamedLockTest, OneHolderAtATimeUntilClosed) {
    HSEM first = -1;
    ASSERT_EQ(DosCreateSem(0, &first, kLockName), 0);
    EXPECT_TRUE(fileExists(dir + "/quorbel.lock"));

    // A second open of the lock file stands for a second process: flock locks belong to the
    // open file, not to the process.
    HSEM second = -1;
    // The refused call must also leave the handle alone: it still holds the -1 it started with.
    EXPECT_EQ(DosCreateSem(0, &second, kLockName), kSemOwnedElsewhere);
    EXPECT_EQ(second, -1);

    EXPECT_EQ(DosCloseSem(first), 0);
    ASSERT_EQ(DosCreateSem(0, &second, kLockName), 0);
    EXPECT_EQ(DosCloseSem(second), 0);
    EXPECT_TRUE(fileExists(dir + "/quorbel.lock")) << "the lock file stays";
}

TEST_F(NamedLockTest, EndOfProcessReleasesTheName) {
    std::string reported;
    // The child ends with 0 when it got the lock and 2 when it did not, so the check below proves
    // the name was really held before the process went away.
    ChildEnd end = runForked(
        [](int) {
            HSEM h = -1;
            return DosCreateSem(0, &h, kLockName) == 0 ? 0 : 2; // ends without closing
        },
        reported);
    ASSERT_EQ(end.exitCode, 0);
    HSEM h = -1;
    EXPECT_EQ(DosCreateSem(0, &h, kLockName), 0);
    DosCloseSem(h);
}

TEST_F(NamedLockTest, LockFileThroughASymbolicLinkIsRefused) {
    std::string target = dir + "/elsewhere";
    writeFile(target, "keep");
    // The link is in place before the lock is first asked for. The target keeping its text shows
    // that it was neither cut to nothing nor written through the link.
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/quorbel.lock").c_str()), 0);
    HSEM h = -1;
    EXPECT_EQ(DosCreateSem(0, &h, kLockName), kSemAccessDenied);
    EXPECT_EQ(readFile(target), "keep");
}

TEST_F(NamedLockTest, WithoutRuntimeDirAPrivateFolderUnderTmpIsUsed) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", dir.c_str(), 1);
    // The folder name carries the effective user id: for user 1000 it is quorbel-1000 under
    // TMPDIR.
    std::string own = dir + "/quorbel-" + std::to_string(::geteuid());

    HSEM h = -1;
    ASSERT_EQ(DosCreateSem(0, &h, kLockName), 0);
    DosCloseSem(h);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fileExists(own + "/quorbel.lock"));

    // Once others may write the folder, a lock file in it could be swapped under us.
    ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
    EXPECT_EQ(DosCreateSem(0, &h, kLockName), kSemAccessDenied);
    // The path lookup reports the same refusal as an empty string.
    EXPECT_EQ(semLockPath(kLockName), "");
    // Each refusal is undone before the next is set up, so one cause at a time is tested. With the
    // mode left at 0777, the owner check below would pass for the wrong reason.
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);

    // A folder of that name that another user owns is refused too (only root can make one).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        EXPECT_EQ(DosCreateSem(0, &h, kLockName), kSemAccessDenied);
        // The folder goes back to root first; from here the lock file's owner is the one thing out
        // of order.
        ASSERT_EQ(::chown(own.c_str(), 0, 0), 0);
        // And so is a lock file that another user owns.
        ASSERT_EQ(::chown((own + "/quorbel.lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(DosCreateSem(0, &h, kLockName), kSemAccessDenied);
    }

    // A symbolic link in the folder's place is refused as well.
    removeTree(own);
    // The link leads to the test's own folder, which is accepted when named directly, so the
    // refusal must come from the link itself. The real folder had to go first, since symlink fails
    // on a name that exists.
    ASSERT_EQ(::symlink(dir.c_str(), own.c_str()), 0);
    EXPECT_EQ(DosCreateSem(0, &h, kLockName), kSemAccessDenied);
}

// Where the locks go for each state of XDG_RUNTIME_DIR, and what the place says about it.
TEST_F(NamedLockTest, RuntimeFolderIsUsedOnlyWhenItIsTheUsersOwn) {
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::string own = dir + "/quorbel-" + std::to_string(::geteuid());
    std::string open = dir + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask, so chmod sets the group's write bit for certain.
    ASSERT_EQ(::chmod(open.c_str(), 0770), 0);
    writeFile(dir + "/file", "");
    // One state of the variable and what must come of it. When `set` is false the variable is
    // removed, and `runtime` is then just the text expected back in runtimeDir.
    struct Row {
        bool set;
        std::string runtime;
        SemRuntime state;
        std::string folder;
    };
    // An empty value counts as unset. A path that does not exist is `missing`, while one that
    // exists but is open to the group, or is no folder, is `notOwn`. All of these fall back to the
    // folder under TMPDIR; the last row alone keeps the locks in the runtime folder.
    const Row rows[] = {
        {false, "", SemRuntime::unset, own},
        {true, "", SemRuntime::unset, own},
        {true, "/nonexistent/run/user/1000", SemRuntime::missing, own},
        {true, open, SemRuntime::notOwn, own},
        {true, dir + "/file", SemRuntime::notOwn, own},
        {true, dir, SemRuntime::used, dir},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.set ? row.runtime : "(unset)");
        if (!row.set) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", row.runtime.c_str(), 1);
        }
        SemLockPlace place = semLockPlace();
        EXPECT_EQ(static_cast<int>(place.runtime), static_cast<int>(row.state));
        EXPECT_EQ(place.folder, row.folder);
        // The refused value is still handed back, so a caller can name it in a message.
        EXPECT_EQ(place.runtimeDir, row.runtime);
        HSEM h = -1;
        ASSERT_EQ(DosCreateSem(0, &h, kLockName), 0);
        // Several rows share the fallback folder, so the lock must be free again before the next
        // row asks for it.
        DosCloseSem(h);
        EXPECT_TRUE(fileExists(row.folder + "/quorbel.lock"));
    }
}

TEST(IdlePriority, CallingProcessJoinsTheIdleClass) {
    std::string reported;
    // Run in a child so that the test process keeps its own scheduling class. Exit code 2 means
    // the call failed, 3 that it claimed success without changing the class.
    ChildEnd end = runForked(
        [](int) {
            if (DosSetPrty(kPrtyScopeThread, kPrtyClassIdle, 31, 0) != 0) {
                return 2;
            }
            return ::sched_getscheduler(0) == SCHED_IDLE ? 0 : 3;
        },
        reported);
    EXPECT_EQ(end.exitCode, 0);
}

constexpr const char* kBreakText = "\r\nbreak seen\r\n";

// A child whose descriptor 0 is the write end of a pipe, so the break message can be read.
// `steps` runs after the handler is installed; it reports progress on `report`.
ChildEnd runWithBreak(const std::function<void(int report)>& steps, std::string& message,
                      std::string& reported) {
    int msg[2];
    if (::pipe(msg) != 0) {
        return {};
    }
    ChildEnd end = runForked(
        [&](int report) {
            ::dup2(msg[1], 0);
            ::close(msg[0]);
            // A break is expected to end the child with code 1. Steps that run to their end give
            // 0, which tells the two outcomes apart.
            breakInstall(kBreakText, 1);
            steps(report);
            return 0;
        },
        reported);
    ::close(msg[1]);
    message.clear();
    char buf[256];
    ssize_t n;
    // The read ends once no write end is left open: the child's went when it ended, the parent's
    // was closed just above. Without that close this loop would wait forever.
    while ((n = ::read(msg[0], buf, sizeof buf)) > 0) {
        message.append(buf, static_cast<std::size_t>(n));
    }
    ::close(msg[0]);
    return end;
}

// Writes straight to the descriptor, with no stdio buffer between, so the text gets through even
// if the process ends on the very next line.
void say(int fd, const char* text) {
    ssize_t n = ::write(fd, text, std::strlen(text));
    (void)n;
}

TEST(BreakSignal, BreaksEndTheProcessOrWaitForTheOutermostRelease) {
    struct Case {
        const char* name;
        std::function<void(int)> steps;
        const char* reported; // progress the child made before its break took effect
    };
    // raise returns after the handler has run, so an "after" in the report would mean the break
    // did not end the process in time.
    const Case cases[] = {
        {"ctrl-c at once",
         [](int r) {
             ::raise(SIGINT);
             say(r, "after");
         },
         ""},
        {"break key at once",
         [](int r) {
             ::raise(SIGQUIT);
             say(r, "after");
         },
         ""},
        {"held until release",
         [](int r) {
             breakHold();
             ::raise(SIGINT);
             say(r, "held;");
             breakRelease();
             say(r, "after");
         },
         "held;"},
        {"nested holds",
         [](int r) {
             // Two holds need two releases. After the first, one hold is left and "inner;" still
             // gets out; the second lets the waiting break take effect, so "after" is not written.
             breakHold();
             breakHold();
             ::raise(SIGQUIT);
             breakRelease();
             say(r, "inner;");
             breakRelease();
             say(r, "after");
         },
         "inner;"},
    };
    for (const Case& c : cases) {
        std::string message, reported;
        ChildEnd end = runWithBreak(c.steps, message, reported);
        EXPECT_EQ(end.exitCode, 1) << c.name;
        EXPECT_EQ(message, kBreakText) << c.name;
        EXPECT_EQ(reported, c.reported) << c.name;
    }
}

TEST(BreakSignal, ReleaseWithoutABreakGoesOn) {
    std::string message, reported;
    ChildEnd end = runWithBreak(
        [](int r) {
            // With no signal in between, the release must leave nothing behind: the steps go on,
            // the child ends with 0 and no message appears.
            breakHold();
            breakRelease();
            say(r, "on");
        },
        message, reported);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(reported, "on");
    EXPECT_EQ(message, "");
}

TEST(BreakSignal, DeferredBreakFlushesFinishedOutputFirst) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string message, reported;
    ChildEnd end = runWithBreak(
        [&](int) {
            ::dup2(out[1], 1);
            // Full buffering keeps the short line inside the process until something flushes it.
            // It reaches the pipe only if ending by a break flushes stdout.
            std::setvbuf(stdout, nullptr, _IOFBF, 4096);
            breakHold();
            ::raise(SIGINT);
            std::fputs("summary line\n", stdout);
            breakRelease();
        },
        message, reported);
    ::close(out[1]);
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    EXPECT_EQ(end.exitCode, 1);
    // A failed read gives -1, which as a size would be huge, so it is turned into an empty string.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "summary line\n");
}

// A forked body on a terminal that reads keys until Enter and reports their codes, each
// followed by a blank, then whether the terminal's echo came back.
int readKeysUntilEnter(int report) {
    KbdSession kbd;
    if (!kbdOpen(kbd)) {
        return 2;
    }
    // Said after the keyboard is open, so the test types no key while the terminal still echoes.
    say(report, "ready;");
    std::string codes;
    // kKeyNone also ends the loop, so a terminal with no more keys to give cannot keep it turning.
    // The key that ends it is still added to the list.
    for (int key = 0; key != kKeyEnter && key != kKeyNone;) {
        key = KbdCharIn(kbd);
        codes += std::to_string(key) + " ";
    }
    kbdClose(kbd);
    // Zero-filled because tcgetattr leaves it untouched when descriptor 0 is no terminal. The echo
    // bit then reads as clear and the report ends in "no echo".
    termios t{};
    ::tcgetattr(0, &t);
    codes += (t.c_lflag & ECHO) != 0 ? "echo" : "no echo";
    say(report, codes.c_str());
    return 0;
}

TEST(Keyboard, ReadsKeyCodesFromTheTerminalWithoutEcho) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    PtyChild child;
    ASSERT_TRUE(ptyFork(child, [&]() {
        ::close(pipeFds[0]);
        // Standard input is not the terminal: the keys must still come from it.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        return readKeysUntilEnter(pipeFds[1]);
    }));
    ::close(pipeFds[1]);
    char ready[16] = {};
    // Takes exactly the six bytes of "ready;", so what is read later starts with the first key
    // code.
    ASSERT_EQ(::read(pipeFds[0], ready, 6), 6);
    // The keys come back as a = 97, DEL and backspace both as 8, 0xe9 as 233 and Enter as 13. A
    // byte above 127 must not turn negative, which a signed char would make of it (-23).
    ptyType(child, std::string("a\x7f\b") + "\xe9\r");
    ChildEnd end = ptyWait(child, 10);
    std::string codes;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) {
        codes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(codes, "97 8 8 233 13 no echo") << "standard input is /dev/null here";
    EXPECT_EQ(child.screen, "") << "typed keys must not be echoed";
}

TEST(Keyboard, NoControllingTerminalIsReported) {
    std::string reported;
    ChildEnd end = runForked(
        [](int) {
            ::setsid(); // leaves the controlling terminal behind
            KbdSession kbd;
            return kbdOpen(kbd) ? 2 : 0;
        },
        reported);
    EXPECT_EQ(end.exitCode, 0);
}

// A prompt that reads one key on its terminal and says "ready" first.
int promptForOneKey() {
    // Here descriptor 0 is the terminal itself, so the break text shows up on the screen that the
    // tests watch.
    breakInstall(kBreakText, 1);
    KbdSession kbd;
    if (!kbdOpen(kbd)) {
        return 2;
    }
    ssize_t n = ::write(1, "ready\r\n", 7);
    (void)n;
    int key = KbdCharIn(kbd);
    kbdClose(kbd);
    // Code 0 proves that the typed x arrived as the key; 2 means no keyboard, 3 another key.
    return key == 'x' ? 0 : 3;
}

TEST(Keyboard, BreakDuringAReadGivesTheEchoBack) {
    PtyChild child;
    ASSERT_TRUE(ptyFork(child, promptForOneKey));
    ASSERT_TRUE(ptyWaitFor(child, "ready", 10));
    EXPECT_FALSE(ptyEchoOn(child));
    ptyType(child, "\x03");
    ASSERT_TRUE(ptyWaitFor(child, "break seen", 10));
    // Looked at as soon as the message is on the screen and before the child is reaped, so the
    // echo must be back by the time the message is written.
    EXPECT_TRUE(ptyEchoOn(child));
    ChildEnd end = ptyWait(child, 10);
    EXPECT_EQ(end.exitCode, 1);
}

// Waits for the child to stop (`stopped`) or to end; returns its status, or -1 after
// `seconds`. An ended child is reaped; its terminal stays open for a look.
int waitChild(pid_t pid, bool stopped, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this a poll, so the deadline holds. With `stopped` set an ended child is
        // reported too, so callers must still check which of the two they got.
        if (::waitpid(pid, &status, WNOHANG | (stopped ? WUNTRACED : 0)) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(Keyboard, TerminationDuringAReadGivesTheEchoBack) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        PtyChild child;
        if (!ptyFork(child, promptForOneKey)) {
            // Not an ASSERT, which would leave the test and skip the other signal.
            ADD_FAILURE() << "no terminal for the prompt";
            continue;
        }
        EXPECT_TRUE(ptyWaitFor(child, "ready", 10));
        EXPECT_FALSE(ptyEchoOn(child));
        ::kill(child.pid, sig);
        int status = waitChild(child.pid, false, 10);
        // Nothing came in time, so the child is killed and reaped rather than left behind. The
        // status then names SIGKILL, and the check below fails as it should.
        if (status == -1) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
        }
        // The child must die of the signal itself, not exit with a code, so that its parent sees
        // the true cause.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << "the signal still ends the process: " << sig;
        EXPECT_TRUE(ptyEchoOn(child)) << "signal " << sig;
        ::close(child.master);
    }
}

TEST(Keyboard, StopDuringAReadGivesTheEchoBackUntilContinued) {
    PtyChild child;
    ASSERT_TRUE(ptyFork(child, promptForOneKey));
    ASSERT_TRUE(ptyWaitFor(child, "ready", 10));
    ::kill(child.pid, SIGTSTP);
    int status = waitChild(child.pid, true, 10);
    EXPECT_TRUE(status != -1 && WIFSTOPPED(status));
    EXPECT_TRUE(ptyEchoOn(child)) << "a stopped prompt leaves the terminal usable";
    ::kill(child.pid, SIGCONT);
    // Back at the prompt: the echo goes off again before the key is read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // SIGCONT is handled in the child's own time, so the echo is polled. Typing the key too early
    // would let the terminal echo it and spoil the last check.
    while (ptyEchoOn(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(ptyEchoOn(child));
    ptyType(child, "x");
    status = waitChild(child.pid, false, 10);
    // A clean exit with 0 shows that the read went on after the stop and got the x.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ptyEchoOn(child));
    // Expected to run out: it gives a wrongly echoed x a second to reach the screen. "ready" has
    // no x in it, so one found there could not come from the prompt's own text.
    ptyWaitFor(child, "x", 1);
    EXPECT_EQ(child.screen.find('x'), std::string::npos) << "the key is not echoed";
    ::close(child.master);
}

} // namespace
