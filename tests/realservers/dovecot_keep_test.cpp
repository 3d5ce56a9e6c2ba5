// quorbel -r --keep against a real POP3 server (its UIDL): only new messages are filed, none is
// deleted; with --keep=DAYS, under a moved clock, the old ones are deleted and the new ones stay.
#include "tests/realservers/dovecotfixture.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

constexpr int kReceiveTimeoutSeconds = 120;

class DovecotKeep : public DovecotBox {
  protected:
    DovecotKeep() : DovecotBox("dk") {}

    // One pass with `option` before the mode word; `fakeTime` moves the clock quorbel sees.
    ProcessResult pass(const std::string& option, const std::string& fakeTime = "") {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), option,  "-r",     "localhost", kDovecotUser,
                    kDovecotPassword,        mailDir, indexPath};
        run.env = quorbelEnv();
        if (!fakeTime.empty()) {
            // Set by env(1) inside the namespace, so only quorbel runs on the moved clock: ip
            // itself, preloaded with a sanitizer's runtime and libfaketime, can hang.
            run.argv.insert(run.argv.begin(), {"/usr/bin/env", preloadEntry({fakeTimeLibrary()}),
                                               "FAKETIME=" + fakeTime, "FAKETIME_DONT_RESET=1"});
        }
        run.timeoutSeconds = kReceiveTimeoutSeconds;
        ProcessResult r = runInNamespace(server, run);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    void deliver(int serial) { DovecotBox::deliver(plainMessage(serial), serial); }

    static int summaries(const ProcessResult& r) {
        int n = 0;
        for (std::size_t at = r.out.find("   ["); at != std::string::npos;
             at = r.out.find("   [", at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(DovecotKeep, SecondPassFilesNothingAndANewMessageIsTheOnlyOneFiled) {
    deliver(1);
    deliver(2);
    ProcessResult first = pass("--keep");
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(summaries(first), 2);
    EXPECT_EQ(onServer(), (std::vector<int>{1, 2}));

    ProcessResult second = pass("--keep");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(summaries(second), 0) << second.out;

    deliver(3);
    ProcessResult third = pass("--keep");
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_EQ(summaries(third), 1) << third.out;
    EXPECT_NE(third.out.find("Plain message number 3"), std::string::npos) << third.out;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(onServer(), (std::vector<int>{1, 2, 3}));
}

TEST_F(DovecotKeep, KeepDaysDeletesTheOldMessagesAndKeepsTheNew) {
#ifdef __SANITIZE_ADDRESS__
    // Preloaded ahead of libfaketime alone, the sanitizer's allocator asks the faked clock for
    // the time while it holds its own lock, and libfaketime's first lookup allocates: the
    // process hangs at start. The scripted-server test of --keep=DAYS runs in this build.
    GTEST_SKIP() << "libfaketime hangs the sanitizer's allocator in this combination";
#endif
    deliver(1);
    deliver(2);
    ProcessResult old = pass("--keep=7", "-10d");
    EXPECT_EQ(old.exitCode, 0) << old.err;
    EXPECT_EQ(summaries(old), 2);

    deliver(3);
    ProcessResult now = pass("--keep=7");
    EXPECT_EQ(now.exitCode, 0) << now.err;
    EXPECT_EQ(summaries(now), 1) << now.out;
    // Filed ten days ago: deleted; filed now: kept.
    EXPECT_EQ(onServer(), (std::vector<int>{3}));

    ProcessResult again = pass("--keep=7");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(summaries(again), 0) << again.out;
    EXPECT_EQ(onServer(), (std::vector<int>{3}));
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

} // namespace
