// quorbel -r over imaps:// and imap:// against Dovecot's imapd (TLS required, IDLE, UIDPLUS;
// root only, in a network namespace): every message filed once, byte for byte, with its index
// line; --keep twice files nothing and sets no \Seen; a message delivered while a cycling
// receiver idles is filed within seconds; a new UIDVALIDITY refiles nothing; --check and
// --max-size; random SIGKILLs during passes over 2000 messages leave each filed exactly once.
#include "tests/realservers/dovecotfixture.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTlsHost = "pop.test"; // a name of the test certificate
constexpr int kRunSeconds = 300;

class DovecotImapReceive : public DovecotBox {
  protected:
    DovecotImapReceive() : DovecotBox("dir") {}

    void SetUp() override {
        std::string reason = dovecotImapUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir(prefix);
        mailDir = dir + "/mail";
        indexPath = dir + "/mail.idx";
        fs::create_directories(mailDir);
        fs::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        fs::create_directories(dir + "/certs");
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        server.imap = true;
        // Not the client's own address, which the server would count as secure.
        server.address = "127.0.0.2";
        server.hostsLine = std::string("127.0.0.2 ") + kTlsHost;
        server.extraConfig = extraConfig;
        traceOn(dir);
        ASSERT_EQ(startDovecot(server, dir), "");
    }

    ProcessRun quorbelRun(const std::vector<std::string>& options, const std::string& word,
                          const std::string& cycle = "") const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.insert(run.argv.end(),
                        {"-r", word, kDovecotUser, kDovecotPassword, mailDir, indexPath});
        if (!cycle.empty()) {
            run.argv.push_back(cycle);
        }
        run.env = quorbelEnv();
        run.timeoutSeconds = kRunSeconds;
        return run;
    }

    ProcessResult receive(const std::vector<std::string>& options = {},
                          const std::string& word = std::string("imaps://") + kTlsHost) {
        ProcessResult r = runInNamespace(server, quorbelRun(options, word));
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The flags Dovecot keeps in its Maildir file names (":2,FLAGS"), of every message.
    std::string maildirFlags() const {
        std::string flags;
        for (const char* sub : {"/new", "/cur"}) {
            for (const auto& e : fs::directory_iterator(server.maildir + sub)) {
                std::string name = e.path().filename().string();
                std::size_t at = name.find(":2,");
                flags += (at == std::string::npos ? "" : name.substr(at + 3)) + ";";
            }
        }
        return flags;
    }

    TestCerts certs;
    std::string extraConfig;
};

// The index lines written so far: each comes once its message is filed.
std::size_t indexLines(const std::string& path) {
    std::string text = readFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

int summaries(const ProcessResult& r) {
    int n = 0;
    for (std::size_t at = r.out.find("   ["); at != std::string::npos;
         at = r.out.find("   [", at + 1)) {
        ++n;
    }
    return n;
}

// Over imaps:// and imap:// (STARTTLS) every message of a realistic mailbox is filed once,
// byte for byte as the server sends it, with its index line, and removed from the server.
TEST_F(DovecotImapReceive, FilesEveryMessageOnceOverBothForms) {
    std::vector<MailboxMessage> messages = realisticMailbox();
    int serial = 0;
    for (const MailboxMessage& m : messages) {
        deliver(m, ++serial);
    }
    ProcessResult r = receive();
    ASSERT_EQ(r.exitCode, 0) << r.err << readFile(server.logPath);
    EXPECT_EQ(summaries(r), serial);
    std::map<int, int> copies = filedCopies();
    EXPECT_EQ(copies.size(), messages.size());
    for (const auto& [s, n] : copies) {
        EXPECT_EQ(n, 1) << "message " << s;
    }
    EXPECT_TRUE(onServer().empty());
    for (int i = 1; i <= 3; ++i) {
        deliver(plainMessage(100 + i), 100 + i);
    }
    r = receive({}, std::string("imap://") + kTlsHost);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 3);
    EXPECT_TRUE(onServer().empty());
    copies = filedCopies();
    EXPECT_EQ(copies.size(), messages.size() + 3);
    std::string trace = traceText(dir);
    if (dbgBuiltIn) {
        EXPECT_THAT(trace, HasSubstr("STARTTLS"));
        EXPECT_THAT(trace, HasSubstr("UID EXPUNGE"));
    }
    EXPECT_THAT(trace, Not(HasSubstr(kDovecotPassword)));
}

// --keep twice: the second pass files nothing, and nothing became \Seen; --check counts and
// --max-size holds a large message, named once.
TEST_F(DovecotImapReceive, KeepCheckAndMaxSize) {
    deliver(plainMessage(1), 1);
    deliver(plainMessage(2), 2);
    ProcessResult r = receive({"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("2 new messages, "));
    r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 2);
    r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 0) << r.out;
    EXPECT_EQ(onServer(), (std::vector<int>{1, 2}));
    EXPECT_THAT(maildirFlags(), Not(HasSubstr("S"))) << maildirFlags();
    r = receive({"--check", "--keep"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "No new mail\n");

    MailboxMessage large = plainMessage(3);
    large.text += std::string(200000, 'z') + "\n";
    deliver(large, 3);
    r = receive({"--max-size=100000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("is larger than --max-size=100000, left on the server: from " +
                                 large.fromaddr));
    EXPECT_EQ(onServer(), (std::vector<int>{3}));
    r = receive({"--max-size=100000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("larger than")));
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}}));
}

// The server loses its index (a new UIDVALIDITY, every message a new UID): the kept messages
// are recognised by their text and not filed again; a new one is.
TEST_F(DovecotImapReceive, NewUidValidityRefilesNothing) {
    deliver(plainMessage(1), 1);
    deliver(plainMessage(2), 2);
    ProcessResult r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 2);
    // Dovecot's UIDVALIDITY is the time it makes its list of UIDs: a second later it differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const auto& e : fs::directory_iterator(server.maildir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("dovecot", 0) == 0) {
            fs::remove_all(e.path());
        }
    }
    deliver(plainMessage(3), 3);
    r = receive({"--keep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 1) << r.out;
    if (dbgBuiltIn) {
        EXPECT_THAT(traceText(dir), HasSubstr("new UIDVALIDITY"));
    }
    r = receive();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaries(r), 0) << r.out;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(onServer().empty());
}

// A cycling receiver with a cycle time of 600 seconds idles: a message delivered meanwhile is
// filed within 5 seconds; SIGTERM ends the run with 0.
TEST_F(DovecotImapReceive, IdleFilesADeliveryWithinFiveSeconds) {
    deliver(plainMessage(1), 1);
    pid_t client = startInNamespace(server,
                                    quorbelRun({}, std::string("imaps://") + kTlsHost, "600"),
                                    dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(client, 0);
    ASSERT_TRUE(waitUntil([&] { return indexLines(indexPath) == 1; }, 30))
        << readFile(dir + "/err.txt");
    // The pass ends and IDLE begins; a message delivered before IDLE is announced as it does.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int n = 2; n <= 3; ++n) {
        auto delivered = std::chrono::steady_clock::now();
        deliver(plainMessage(n), n);
        EXPECT_TRUE(waitUntil([&] { return indexLines(indexPath) == static_cast<std::size_t>(n); },
                              5))
            << readFile(dir + "/err.txt");
        EXPECT_LT(std::chrono::steady_clock::now() - delivered, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::kill(client, SIGTERM);
    ProcessResult end = waitProcess(client, 20);
    EXPECT_EQ(end.exitCode, 0) << readFile(dir + "/err.txt");
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(onServer().empty());
}

// Whether process `pid` has ended (a zombie not yet reaped).
bool ended(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Message n of many, each of a minute of its own: a file name's hour holds 256 names.
MailboxMessage manyMessage(int n) {
    MailboxMessage m = plainMessage(n);
    char date[64];
    std::snprintf(date, sizeof date, "Date: %d Mar 2024 %02d:%02d:00 +0000\n", 1 + n / 1440 % 28,
                  n / 60 % 24, n % 60);
    std::size_t at = m.text.find("Date: ");
    m.text.replace(at, m.text.find('\n', at) + 1 - at, date);
    return m;
}

// 2000 messages; passes killed with SIGKILL at 20 random moments while they file, then a pass
// to the end: every message is filed exactly once, with its index line, and the server holds
// none.
TEST_F(DovecotImapReceive, RandomKillsFileEachMessageExactlyOnce) {
    constexpr int kMessages = 2000;
    constexpr int kKills = 20;
    for (int n = 1; n <= kMessages; ++n) {
        deliver(manyMessage(n), n);
    }
    std::uint32_t seed = 20270103;
    if (const char* given = std::getenv("KILLTEST_SEED"); given != nullptr && *given != '\0') {
        seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 0));
    }
    std::mt19937 random(seed);
    // Each kill meets a pass at work: once it has filed a drawn number of messages more (its
    // groups being synced, named, indexed, removed), after a drawn moment more, so it lands in
    // any step of the filing and of the texts around it.
    std::uniform_int_distribution<int> moreFiled(1, 40);
    std::uniform_int_distribution<int> thenUs(0, 20000);
    for (int k = 0; k < kKills; ++k) {
        std::size_t before = indexLines(indexPath);
        std::size_t wanted = before + static_cast<std::size_t>(moreFiled(random));
        int after = thenUs(random);
        pid_t client = startInNamespace(server, quorbelRun({}, std::string("imaps://") + kTlsHost),
                                        dir + "/out.txt", dir + "/err.txt");
        ASSERT_GT(client, 0);
        waitUntil([&] { return indexLines(indexPath) >= wanted || ended(client); }, 60);
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        ::kill(client, SIGKILL);
        waitProcess(client, 30);
    }
    // The kills met passes at work: messages were filed by them.
    EXPECT_GT(indexLines(indexPath), 0u) << "seed " << seed;
    ProcessResult r = receive();
    ASSERT_EQ(r.exitCode, 0) << "seed " << seed << ": " << r.err;
    std::map<int, int> copies = filedCopies();
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kMessages)) << "seed " << seed;
    for (const auto& [s, n] : copies) {
        EXPECT_EQ(n, 1) << "message " << s << ", seed " << seed;
    }
    EXPECT_TRUE(onServer().empty()) << "seed " << seed;
}

} // namespace
