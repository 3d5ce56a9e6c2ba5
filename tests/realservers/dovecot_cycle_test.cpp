// quorbel -r against a real POP3 server for the background receiver: --check counts without
// touching anything, --max-size leaves large messages and names each once, and SIGTERM in the
// middle of a pipelined pass loses nothing and deletes nothing unfiled.
#include "suitelimits.h"
#include "tests/realservers/dovecotfixture.h"
#include "tests/support/process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kReceiveTimeoutSeconds = 120;

// A plain message with a body of about `bodyBytes`.
MailboxMessage paddedMessage(int serial, std::size_t bodyBytes) {
    MailboxMessage m = plainMessage(serial);
    for (std::size_t n = 0; n < bodyBytes; n += 71) {
        m.text += std::string(70, 'a' + static_cast<char>(serial % 26)) + "\n";
    }
    return m;
}

class DovecotCycle : public DovecotBox {
  protected:
    DovecotCycle() : DovecotBox("dc") {}

    ProcessRun quorbel(const std::vector<std::string>& options,
                       const std::vector<std::string>& after = {}) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel")};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.insert(run.argv.end(),
                        {"-r", "localhost", kDovecotUser, kDovecotPassword, mailDir, indexPath});
        run.argv.insert(run.argv.end(), after.begin(), after.end());
        run.env = quorbelEnv();
        run.timeoutSeconds = kReceiveTimeoutSeconds;
        return run;
    }
    ProcessResult pass(const std::vector<std::string>& options) {
        ProcessResult r = runInNamespace(server, quorbel(options));
        EXPECT_FALSE(r.timedOut);
        return r;
    }
};

TEST_F(DovecotCycle, CheckCountsNewMailAndTouchesNothing) {
    ProcessResult r = pass({"--check"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "No new mail\n");

    deliver(plainMessage(1), 1);
    deliver(paddedMessage(2, 30000), 2);
    std::size_t bytes1 = crlfText(box[1].text).size(), bytes2 = crlfText(box[2].text).size();
    r = pass({"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2 new messages, " + std::to_string(bytes1 + bytes2) + " bytes\n");
    r = pass({"--check", "--max-size=10000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1 new message, " + std::to_string(bytes1) + " bytes\n");
    EXPECT_TRUE(filedCopies().empty());
    EXPECT_EQ(onServer(), (std::vector<int>{1, 2}));

    // With --keep, what was filed is no longer new.
    r = pass({"--keep", "--max-size=10000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = pass({"--keep", "--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1 new message, " + std::to_string(bytes2) + " bytes\n");
    r = pass({"--keep", "--check", "--max-size=10000", "--quiet"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(onServer(), (std::vector<int>{1, 2}));
}

TEST_F(DovecotCycle, MaxSizeNamesALargeMessageOnceAndLeavesIt) {
    deliver(plainMessage(1), 1);
    deliver(paddedMessage(2, 30000), 2);
    ProcessResult r = pass({"--max-size=10000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string named = "   Message 2 of " + std::to_string(crlfText(box[2].text).size()) +
                        " bytes is larger than --max-size=10000, left on the server: from " +
                        box[2].fromaddr + ", subject \"" + box[2].subject + "\"\n";
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(onServer(), (std::vector<int>{2}));

    deliver(plainMessage(3), 3);
    r = pass({"--max-size=10000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("larger than"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(box[3].subject), std::string::npos) << r.out;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {3, 1}}));
    EXPECT_EQ(onServer(), (std::vector<int>{2}));
}

// SIGTERM once the first messages are filed: the pass asks for nothing more, files what is on
// its way, deletes only what it filed, says QUIT and ends with 0. Every message is then either
// filed once (and gone from the server) or still on the server, never both, never neither.
// Both only when the grace ran out before all that was on its way had come, as it can on a
// loaded machine: the DELEs then never take effect, and the record of what was filed makes the
// next pass delete those messages without filing them again.
TEST_F(DovecotCycle, SigtermInAPipelinedPassLosesNothing) {
    constexpr int kMessages = 200;
    for (int serial = 1; serial <= kMessages; ++serial) {
        deliver(paddedMessage(serial, 60000), serial);
    }
    std::string outPath = dir + "/quorbel.out", errPath = dir + "/quorbel.err";
    // Each sync made in the background waits a while, as on a slow disk, so the pass is still
    // at work when SIGTERM comes however fast the link is.
    ProcessRun run = quorbel({}, {"3600"});
    run.argv.insert(run.argv.begin(),
                    {"/usr/bin/env", preloadEntry({FSFAULT_LIBRARY}), "FSFAULT_MODE=slow-sync:20"});
    pid_t pid = startInNamespace(server, run, outPath, errPath);
    ASSERT_GT(pid, 0);
    bool started = waitUntil([&] { return readFile(outPath).find("   [") != std::string::npos; },
                             kReceiveTimeoutSeconds);
    auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    ProcessResult r = waitProcess(pid, kReceiveTimeoutSeconds);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(started) << readFile(errPath);
    EXPECT_EQ(r.exitCode, 0) << readFile(errPath);
    EXPECT_EQ(readFile(errPath).find("failed"), std::string::npos) << readFile(errPath);

    std::map<int, int> copies = filedCopies();
    std::vector<int> left = onServer();
    EXPECT_FALSE(left.empty()) << "the pass ended before SIGTERM came: nothing was tested";
    int both = 0;
    for (int serial = 1; serial <= kMessages; ++serial) {
        bool isLeft = std::find(left.begin(), left.end(), serial) != left.end();
        int filed = copies.count(serial) != 0 ? copies[serial] : 0;
        EXPECT_TRUE(filed == 1 || (filed == 0 && isLeft))
            << "message " << serial << ": filed " << filed << (isLeft ? ", on the server" : "");
        both += filed == 1 && isLeft ? 1 : 0;
    }
    // Dovecot deleted at QUIT exactly what was filed and gone (nothing when no QUIT came).
    std::string log = readFile(server.logPath);
    std::string deleted = "del=" + std::to_string(kMessages - static_cast<int>(left.size())) + "/";
    EXPECT_NE(log.find(deleted), std::string::npos) << log;
    if (both > 0) {
        EXPECT_GE(seconds, kStopGraceMs / 1000.0)
            << both << " messages filed and still on the server, with the grace not over";
        ProcessResult next = pass({});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_TRUE(onServer().empty());
        std::map<int, int> after = filedCopies();
        EXPECT_EQ(after.size(), static_cast<std::size_t>(kMessages));
        for (const auto& [serial, filed] : after) {
            EXPECT_EQ(filed, 1) << "message " << serial << " filed again by the next pass";
        }
    }
}

} // namespace
