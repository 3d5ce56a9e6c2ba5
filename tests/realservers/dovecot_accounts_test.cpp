// tests/realservers/dovecot_accounts_test.cpp — one receiver of every account against two real POP3
// servers: two Dovecot instances (127.0.0.1 and 127.0.0.2, TLS required) in one network
// namespace, three accounts of the accounts file (two users of the first server, one of the
// second) cycling side by side for several passes. Root only.
#include "tests/realservers/dovecotserver.h"
#include "tests/realservers/mailbox.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecondUser = "tester2";

struct Account {
    const char* name;
    int server; // 0: 127.0.0.1, 1: 127.0.0.2
    const char* user;
};

const Account kAccounts[] = {
    {"first", 0, kDovecotUser},
    {"second", 0, kSecondUser},
    {"third", 1, kDovecotUser},
};

class DovecotAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("dva");
        fs::create_directories(dir + "/certs");
        fs::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        const char* addresses[] = {"127.0.0.1", "127.0.0.2"};
        for (int i = 0; i < 2; ++i) {
            servers[i].certFile = certs.server.cert;
            servers[i].keyFile = certs.server.key;
            servers[i].address = addresses[i];
            if (i == 0) {
                servers[i].moreUsers = {kSecondUser};
            } else {
                servers[i].joinNetns = servers[0].netns;
            }
            fs::create_directories(dir + "/server-" + std::to_string(i));
            ASSERT_EQ(startDovecot(servers[i], dir + "/server-" + std::to_string(i)), "");
        }
        std::string file;
        for (const Account& a : kAccounts) {
            std::string mail = dir + "/mail-" + a.name;
            fs::create_directories(mail);
            file += std::string("[") + a.name + "]\nserver = pop3s://" + addresses[a.server] +
                    "\nuser = " + a.user + "\npassword = " + kDovecotPassword +
                    "\nca-file = " + certs.caFile + "\nmaildir = " + mail + "\nindex = " + mail +
                    "/index\nevery = 1\n";
        }
        writeFile(dir + "/accounts.conf", file);
        ::chmod((dir + "/accounts.conf").c_str(), 0600);
    }
    void TearDown() override {
        if (receiver > 0) {
            ::kill(receiver, SIGKILL);
            waitProcess(receiver, 10);
        }
        stopDovecot(servers[1]); // in the first one's namespace: stopped before it goes
        stopDovecot(servers[0]);
        if (!HasFailure() && !dir.empty()) {
            removeTree(dir);
        }
    }

    ProcessRun quorbel(const std::vector<std::string>& words) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--accounts-file=" + dir + "/accounts.conf"};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        run.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"};
        run.timeoutSeconds = 120;
        return run;
    }
    int filed(const Account& a) const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir + "/mail-" + a.name)) {
            std::string name = e.path().filename().string();
            n += name.size() > 4 && name.substr(name.size() - 4) == ".pop";
        }
        return n;
    }
    std::size_t onServer(const Account& a) const {
        return dovecotMailboxOf(servers[a.server], a.user).size();
    }

    std::string dir;
    TestCerts certs;
    DovecotServer servers[2];
    pid_t receiver = -1;
};

// Three accounts on two servers, each cycling every second in one process: each round's
// messages are filed within seconds into their own account's folder and deleted from their own
// mailbox; every line names its account; SIGTERM ends all with 0; --accounts shows each one's
// last pass. An account passes every second, so SIGTERM may meet one at work: that one then
// says once that it stopped, and its last pass is the one cut short.
TEST_F(DovecotAccounts, ThreeAccountsOnTwoServersCycleInOneProcess) {
    receiver = startInNamespace(servers[0], quorbel({"--all-accounts", "-r"}), dir + "/q.out",
                                dir + "/q.err");
    ASSERT_GT(receiver, 0);
    constexpr int kRounds = 3;
    int serial = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        for (const Account& a : kAccounts) {
            MailboxMessage m = plainMessage(++serial);
            deliverToDovecotUser(servers[a.server], a.user, m.text);
        }
        auto begin = std::chrono::steady_clock::now();
        bool all = waitUntil(
            [&] {
                for (const Account& a : kAccounts) {
                    if (filed(a) != round || onServer(a) != 0) {
                        return false;
                    }
                }
                return true;
            },
            30);
        ASSERT_TRUE(all) << readFile(dir + "/q.err") << readFile(dir + "/q.out");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    }
    ::kill(receiver, SIGTERM);
    ProcessResult ended = waitProcess(receiver, 30);
    receiver = -1;
    EXPECT_EQ(ended.exitCode, 0) << readFile(dir + "/q.err");
    std::string out = readFile(dir + "/q.out");
    for (const Account& a : kAccounts) {
        EXPECT_EQ(filed(a), kRounds) << a.name;
        std::string led = std::string("[") + a.name + "]    [";
        std::size_t summaries = 0;
        for (std::size_t at = out.find(led); at != std::string::npos; at = out.find(led, at + 1)) {
            ++summaries;
        }
        EXPECT_EQ(summaries, static_cast<std::size_t>(kRounds)) << a.name << "\n" << out;
    }
    std::string err = readFile(dir + "/q.err");
    std::vector<std::string> stopped; // the accounts SIGTERM met in a pass
    for (const Account& a : kAccounts) {
        std::string said = std::string("[") + a.name +
                           "]    Stopped by SIGTERM before the pass was done - what was not "
                           "filed stays on the server for the next pass\n";
        if (std::size_t at = err.find(said); at != std::string::npos) {
            err.erase(at, said.size());
            stopped.push_back(a.name);
        }
    }
    EXPECT_EQ(err, "") << "no other words on standard error";

    ProcessResult listed = runInNamespace(servers[0], quorbel({"--accounts"}));
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    for (const Account& a : kAccounts) {
        std::string line = std::string("[") + a.name + "] " + a.user + " at pop3s://127.0.0." +
                           std::to_string(a.server + 1) + ", every 1 seconds: last pass ";
        std::size_t at = listed.out.find(line);
        ASSERT_NE(at, std::string::npos) << listed.out;
        std::string shown = listed.out.substr(at, listed.out.find('\n', at) - at);
        if (std::find(stopped.begin(), stopped.end(), a.name) == stopped.end()) {
            EXPECT_EQ(shown.find("(failed"), std::string::npos) << listed.out;
        }
    }
}

} // namespace
