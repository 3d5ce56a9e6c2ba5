// tests/app/passwordcommand_test.cpp — the password command run, its first line taken.
#include "app/passwordcommand.h"

#include "suitelimits.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kPlentyMs = 20000;

TEST(PasswordCommand, TakesTheFirstLineWithoutItsLineEnd) {
    const struct {
        const char* command;
        const char* secret;
    } cases[] = {
        {"echo secret", "secret"},
        {"printf 'tok\\r\\nsecond line\\n'", "tok"},
        {"printf 'no line end'", "no line end"},
        {"printf ' spaced  \\n'", " spaced  "},
        {"printf 'a\\rb\\n'", "a\rb"},             // only a CR before the LF is a line end
        {"echo 'p@ss w=rd;$x'", "p@ss w=rd;$x"},   // the shell quotes, not we
        {"echo tok; echo noise >&2", "tok"},       // standard error passes through
        {"echo tok; yes | head -c 500000", "tok"}, // more output is read, not cut by SIGPIPE
        {"cat; echo after-eof", "after-eof"},      // standard input is empty, not ours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string secret;
        std::string why;
        EXPECT_TRUE(passwordCommandRun(c.command, kPlentyMs, secret, why)) << why;
        EXPECT_EQ(secret, c.secret);
    }
}

TEST(PasswordCommand, FailsWithAReasonAndNoSecret) {
    const struct {
        const char* command;
        int timeoutMs;
        const char* whyPart;
    } cases[] = {
        {"exit 3", kPlentyMs, "ended with status 3"},
        {"echo tok; exit 1", kPlentyMs, "ended with status 1"},
        {"/nonexistent/helper", kPlentyMs, "ended with status 127"},
        {"echo tok; kill -TERM $$", kPlentyMs, "ended by signal 15"},
        {"true", kPlentyMs, "printed nothing"},
        {"echo", kPlentyMs, "first line of the password command is empty"},
        {"printf '\\r\\nsecond\\n'", kPlentyMs, "first line of the password command is empty"},
        {"echo tok >&2", kPlentyMs, "printed nothing"},
        {"head -c 70000 /dev/zero | tr '\\0' a", kPlentyMs, "longer than 65536 bytes"},
        {"echo tok; exec yes", kPlentyMs, "printed more than 1048576 bytes and was stopped"},
        // exec: the command itself is what times out and is stopped, leaving nothing behind.
        {"exec sleep 30", 300, "did not finish within 1 seconds"},
        {"echo tok; exec sleep 30", 300, "did not finish within 1 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string secret = "untouched";
        std::string why;
        EXPECT_FALSE(passwordCommandRun(c.command, c.timeoutMs, secret, why));
        EXPECT_NE(why.find(c.whyPart), std::string::npos) << why;
        EXPECT_EQ(secret, "untouched");
    }
}

TEST(PasswordCommand, EndsWhenTheCommandEndsThoughAHelperHoldsItsOutput) {
    std::string dir = makeTestDir("pwcmd-helper");
    std::string pidFile = dir + "/helper.pid";
    std::string secret;
    std::string why;
    bool ok =
        passwordCommandRun("sleep 60 & echo $! >" + pidFile + "; echo tok", kPlentyMs, secret, why);
    pid_t helper = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
    if (helper > 0) {
        ::kill(helper, SIGKILL);
    }
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(secret, "tok");
    EXPECT_GT(helper, 0);
    removeTree(dir);
}

// The command leads a process group of its own, so that at the time-out all it started ends
// with it; a helper of a command that finished in time is left alone.
TEST(PasswordCommand, RunsInAGroupOfItsOwnThatEndsWholeAtTheTimeOut) {
    std::string secret;
    std::string why;
    ASSERT_TRUE(passwordCommandRun(
        "if [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ]; then echo own; else echo shared; fi",
        kPlentyMs, secret, why))
        << why;
    EXPECT_EQ(secret, "own");

    std::string dir = makeTestDir("pwcmd-group");
    std::string pidFile = dir + "/helper.pid";
    EXPECT_FALSE(passwordCommandRun("sleep 30 & echo $! >" + pidFile + "; wait", 300, secret, why));
    EXPECT_NE(why.find("did not finish"), std::string::npos) << why;
    pid_t helper = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
    ASSERT_GT(helper, 0);
    // Killed at once; its parent is gone, so whoever adopts it reaps it in its own time.
    std::string state;
    for (int i = 0; i < 100; ++i) {
        std::string stat = readFile("/proc/" + std::to_string(helper) + "/stat");
        std::size_t close = stat.rfind(')');
        state = close == std::string::npos ? "gone" : stat.substr(close + 2, 1);
        if (state == "gone" || state == "Z") {
            break;
        }
        ::usleep(20 * 1000);
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
    ::kill(helper, SIGKILL);
    removeTree(dir);
}

TEST(PasswordCommand, AFirstLineAtTheLimitIsTakenWhole) {
    std::string command = "head -c " + std::to_string(kPasswordCommandOutputLimit - 1) +
                          " /dev/zero | tr '\\0' a; echo; echo more";
    std::string secret;
    std::string why;
    ASSERT_TRUE(passwordCommandRun(command, kPlentyMs, secret, why)) << why;
    EXPECT_EQ(secret, std::string(kPasswordCommandOutputLimit - 1, 'a'));
}

TEST(PasswordCommand, GetsNoDescriptorOfOursAndNoIgnoredSignal) {
    int leaked = ::open("/dev/null", O_RDONLY); // no close-on-exec, like an old socket
    ASSERT_GE(leaked, 3);
    auto* previous = std::signal(SIGPIPE, SIG_IGN); // as quorbel runs
    std::string fdCheck = "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                          " ]; then echo leaked; else echo closed; fi";
    std::string fdSecret;
    std::string fdWhy;
    bool fdOk = passwordCommandRun(fdCheck, kPlentyMs, fdSecret, fdWhy);
    std::string ignoredSecret;
    std::string ignoredWhy;
    bool ignoredOk = passwordCommandRun("awk '/^SigIgn/ {print $2}' /proc/$$/status", kPlentyMs,
                                        ignoredSecret, ignoredWhy);
    std::signal(SIGPIPE, previous);
    ::close(leaked);

    ASSERT_TRUE(fdOk) << fdWhy;
    EXPECT_EQ(fdSecret, "closed");
    ASSERT_TRUE(ignoredOk) << ignoredWhy;
    unsigned long long ignored = std::strtoull(ignoredSecret.c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << ignoredSecret;
}

} // namespace
