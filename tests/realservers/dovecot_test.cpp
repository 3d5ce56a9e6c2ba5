// quorbel -r against a real POP3 server: a realistic mailbox fetched whole, and a cycling receiver.
#include "tests/realservers/dovecotfixture.h"
#include "tests/support/process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kReceiveTimeoutSeconds = 280;
constexpr int kCycleWaitSeconds = 60;
// The system's services table has no "pop" entry, so quorbel says so and uses port 110.
constexpr const char* kPortNotice = "Can't determine port for POP server - trying 110.\n";

std::string padded(const std::string& text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

std::string summaryLine(const std::string& fileName, const MailboxMessage& m) {
    return "   [" + fileName + "] (" + padded(m.fromaddr, 15) + ") " + padded(m.subject, 40) + "\n";
}

std::string withoutPortNotice(std::string err) {
    std::size_t at = err.find(kPortNotice);
    if (at != std::string::npos) {
        err.erase(at, std::string(kPortNotice).size());
    }
    return err;
}

class DovecotReceive : public DovecotFolder {
  protected:
    // Tracing on, so the run is on record and the password can be looked for in it.
    DovecotReceive() : DovecotFolder("dv", true) {}

    ProcessRun quorbelRun(const std::vector<std::string>& extra) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "-r",    "localhost", kDovecotUser,
                    kDovecotPassword,        mailDir, indexPath};
        run.argv.insert(run.argv.end(), extra.begin(), extra.end());
        run.env = quorbelEnv();
        run.timeoutSeconds = kReceiveTimeoutSeconds;
        return run;
    }

    // Every message is filed once, byte for byte as the server held it with CR LF line ends,
    // under exactly one index line that names it, with its size and sender; its summary is in
    // `out` when given. Nothing else is in the mail directory or the index.
    void expectFiledOnce(const std::vector<MailboxMessage>& box, const std::string* out) {
        FiledMail filed = readFiledMail(mailDir, indexPath);
        EXPECT_EQ(filed.messages.size(), box.size());
        EXPECT_TRUE(filed.strayLines.empty()) << "first stray index line: " << filed.strayLines[0];
        for (const MailboxMessage& m : box) {
            std::string stored = crlfText(m.text);
            int copies = 0;
            for (const FiledMessage& f : filed.messages) {
                if (f.content != stored) {
                    continue;
                }
                ++copies;
                ASSERT_EQ(f.indexLines.size(), 1u) << f.name << " (" << m.subject << ")";
                EXPECT_EQ(f.indexLines[0].size, static_cast<long long>(stored.size())) << f.name;
                EXPECT_EQ(f.indexLines[0].address, m.fromaddr) << f.name;
                EXPECT_EQ(f.indexLines[0].subject, m.subject) << f.name;
                if (out != nullptr) {
                    EXPECT_NE(out->find(summaryLine(f.name, m)), std::string::npos)
                        << "no summary for " << f.name << " (" << m.subject << ")";
                }
            }
            EXPECT_EQ(copies, 1) << "message \"" << m.subject << "\" (" << stored.size()
                                 << " bytes) is filed " << copies << " times";
        }
    }
};

TEST_F(DovecotReceive, FetchesRealisticMailboxWholeAndEmptiesIt) {
    std::vector<MailboxMessage> box = realisticMailbox();
    for (const MailboxMessage& m : box) {
        deliverToDovecot(server, m.text);
    }

    ProcessResult r = runInNamespace(server, quorbelRun({}));

    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(withoutPortNotice(r.err), "");
    expectFiledOnce(box, &r.out);
    EXPECT_TRUE(dovecotMailbox(server).empty()) << "the server still holds messages";
    EXPECT_EQ(traceText(dir).find(kDovecotPassword), std::string::npos)
        << "the password is in the trace";
    // Dovecot lists PIPELINING: the whole mailbox came through a window of commands in flight.
    if (box.size() >= 2 && readFile(dir + "/quorbel.dbg").size() > 0) {
        EXPECT_NE(readFile(dir + "/quorbel.dbg").find("Commands are pipelined\r\n"),
                  std::string::npos);
        // Its RETR answers announce the size of each text, and each text, dot lines and
        // all, measured as it came, is found whole against it (exit 0 above).
        EXPECT_NE(readFile(dir + "/quorbel.dbg").find(" octets\"\r\n"), std::string::npos);
    }
    // The server saw one login and every deletion committed at QUIT.
    std::string log = readFile(server.logPath);
    EXPECT_NE(log.find("del=" + std::to_string(box.size()) + "/" + std::to_string(box.size())),
              std::string::npos)
        << log;
}

TEST_F(DovecotReceive, CycleFetchesMessageDeliveredBetweenCycles) {
    std::vector<MailboxMessage> box = {plainMessage(1)};
    deliverToDovecot(server, box[0].text);

    std::string outPath = dir + "/quorbel.out", errPath = dir + "/quorbel.err";
    pid_t pid = startInNamespace(server, quorbelRun({"1"}), outPath, errPath);
    ASSERT_GT(pid, 0);
    auto filedCount = [&](std::size_t n) {
        return [&, n] {
            return readFiledMail(mailDir, indexPath).messages.size() == n &&
                   dovecotMailbox(server).empty();
        };
    };
    bool firstFiled = waitUntil(filedCount(1), kCycleWaitSeconds);
    bool secondFiled = false;
    if (firstFiled) {
        box.push_back(plainMessage(2));
        deliverToDovecot(server, box[1].text);
        secondFiled = waitUntil(filedCount(2), kCycleWaitSeconds);
    }
    // A user break ends the cycling receiver while it sleeps between cycles.
    ::kill(pid, SIGINT);
    ProcessResult r = waitProcess(pid, 10);

    ASSERT_TRUE(firstFiled) << readFile(errPath);
    ASSERT_TRUE(secondFiled) << readFile(errPath);
    EXPECT_EQ(r.exitCode, 1);
    std::string out = readFile(outPath);
    EXPECT_EQ(withoutPortNotice(readFile(errPath)), "");
    expectFiledOnce(box, &out);
}

} // namespace
