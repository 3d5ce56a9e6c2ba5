// tests/store/recordkey_test.cpp — one record of filed messages per mailbox, whatever the spelling
// of its server word: the URL forms name the record by the host in lower case, the port and the
// user, and a record named by the server word as written (earlier versions) is taken over.
#include "trace/tracelog.h"
#include "store/uidstate.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string messageText(int n) {
    return "Date: Tue, 12 Mar 2024 10:0" + std::to_string(n) +
           ":00 +0000\nFrom: sender@relay.example.org\nSubject: Message " + std::to_string(n) +
           "\n\nBody of message " + std::to_string(n) + ".\n";
}

// A mailbox on a TLS server (port 995) in a socket_wrapper network of the test's own.
class RecordKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("recordkey");
        for (const char* sub : {"/drop", "/mail", "/run", "/certs"}) {
            ::mkdir((dir + sub).c_str(), 0700);
        }
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        traceOn(dir);
        server =
            startPopServer(dir, {"--maildrop", dir + "/drop", "--port", "995", "--cert",
                                 certs.server.cert, "--key", certs.server.key, "--tls-implicit"});
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    }
    void TearDown() override {
        stopPopServer(server);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    void deliver(int n) const {
        writeFile(dir + "/drop/0" + std::to_string(n) + ".txt", messageText(n));
    }

    ProcessResult pass(const std::string& serverWord) const {
        return runPopClient(dir,
                            {suiteProgram("quorbel"), "--keep", "--ca-file=" + certs.caFile, "-r",
                             serverWord, "alice", "secret", dir + "/mail", dir + "/index.idx"},
                            {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run"});
    }

    // How many files of the mail directory hold message n, by message.
    std::map<int, int> filedCopies() const {
        std::map<int, int> copies;
        for (const auto& e : fs::directory_iterator(dir + "/mail")) {
            std::string text = readFile(e.path());
            for (int n = 1; n <= 9; ++n) {
                copies[n] += text == crlfText(messageText(n)) ? 1 : 0;
            }
        }
        std::erase_if(copies, [](const auto& c) { return c.second == 0; });
        return copies;
    }
    std::vector<std::string> hiddenFiles() const {
        std::vector<std::string> names;
        for (const std::string& name : folderNames(dir + "/mail")) {
            if (name[0] == '.' && name != ".quorbel.lock") {
                names.push_back(name);
            }
        }
        return names;
    }
    std::string mail(const std::string& name) const { return dir + "/mail/" + name; }

    std::string dir;
    TestCerts certs;
    pid_t server = -1;
};

// A harmless edit of a unit's settings (the port written out, the host in capitals) used to
// start a new record, and with --keep the whole mailbox was filed again.
TEST_F(RecordKeyTest, ThreeSpellingsWithKeepShareOneRecord) {
    const char* const spellings[] = {"pop3s://localhost", "pop3s://localhost:995",
                                     "pop3s://LOCALHOST/"};
    deliver(1);
    deliver(2);
    int n = 2;
    for (const char* word : spellings) {
        deliver(++n);
        ProcessResult r = pass(word);
        ASSERT_EQ(r.exitCode, 0) << word << ": " << r.err;
    }
    std::map<int, int> once{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
    EXPECT_EQ(filedCopies(), once);
    std::string base = uidStateBaseName("localhost:995", "alice");
    EXPECT_EQ(hiddenFiles(),
              (std::vector<std::string>{base + ".jnl", base + ".notes", base + ".uid"}));
    EXPECT_NE(readFile(mail(base + ".uid")).find("\naccount localhost:995 alice\n"),
              std::string::npos);
}

// A record that an earlier version made under the server word as written: its first pass with
// the new name takes it over (record, journal, notes), so nothing filed before is filed again.
TEST_F(RecordKeyTest, RecordOfTheServerWordAsWrittenIsTakenOver) {
    for (int n = 1; n <= 4; ++n) {
        deliver(n);
    }
    // Message 1 in the record, message 2 in its journal since, a note that the server
    // pipelines badly.
    std::string former = uidStateBaseName("pop3s://LocalHost", "alice");
    writeFile(mail(former + ".uid"), "quorbel filed messages 1\n"
                                     "account pop3s://LocalHost alice\n"
                                     "01.txt 1710237600 48C0A28.pop\n"
                                     "end 1\n");
    writeFile(mail(former + ".jnl"),
              "F 02.txt 48C0A29.pop 10 20\nD 02.txt 48C0A29.pop 1710237660\n");
    writeFile(mail(former + ".notes"), "quorbel account notes 1\nlockstep\n");
    for (const char* suffix : {".uid", ".jnl", ".notes"}) {
        ::chmod(mail(former + suffix).c_str(), 0600);
    }

    ProcessResult r = pass("pop3s://LocalHost");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{3, 1}, {4, 1}}));
    std::string base = uidStateBaseName("localhost:995", "alice");
    EXPECT_EQ(hiddenFiles(),
              (std::vector<std::string>{base + ".jnl", base + ".notes", base + ".uid"}));
    std::string record = readFile(mail(base + ".uid"));
    EXPECT_NE(record.find("\naccount localhost:995 alice\n01.txt 1710237600 48C0A28.pop\n"
                          "02.txt 1710237660 48C0A29.pop\n"),
              std::string::npos)
        << record;
    // The note taken over is kept; the server's CAPA answer joins it.
    EXPECT_EQ(readFile(mail(base + ".notes")),
              "quorbel account notes 1\ncapa USER\ncapa PIPELINING\ncapa UIDL\ncapa TOP\n"
              "lockstep\n");
    if (dbgBuiltIn) {
        EXPECT_NE(traceText(dir).find("taken over from " + dir + "/mail/" + former + ".uid, " +
                                      dir + "/mail/" + former + ".jnl, " + dir + "/mail/" + former +
                                      ".notes"),
                  std::string::npos)
            << traceText(dir);
    }

    // Another spelling's record, made earlier, stays as it is: the new record is the one.
    std::string other = uidStateBaseName("pop3s://localhost:995", "alice");
    writeFile(mail(other + ".uid"), "quorbel filed messages 1\naccount pop3s://localhost:995 "
                                    "alice\nend 0\n");
    ::chmod(mail(other + ".uid").c_str(), 0600);
    deliver(5);
    r = pass("pop3s://localhost:995");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filedCopies(), (std::map<int, int>{{3, 1}, {4, 1}, {5, 1}}));
    EXPECT_TRUE(fileExists(mail(other + ".uid")));
}

// A former record that does not read as this account's is never taken for an empty one: the
// pass ends with 32 before anything is filed, and nothing is renamed.
TEST_F(RecordKeyTest, FormerRecordOfAnotherAccountStopsThePass) {
    deliver(1);
    std::string former = uidStateBaseName("pop3s://localhost", "alice");
    writeFile(mail(former + ".uid"), "quorbel filed messages 1\naccount pop3s://elsewhere alice\n"
                                     "end 0\n");
    ::chmod(mail(former + ".uid").c_str(), 0600);
    ProcessResult r = pass("pop3s://localhost");
    EXPECT_EQ(r.exitCode, 32) << r.err;
    EXPECT_EQ(r.err, "   " + mail(former + ".uid") +
                         " belongs to another account (pop3s://elsewhere alice) - nothing filed "
                         "this pass; restore it from the backup of the mail directory, or remove "
                         "it to have every message still on the server filed again (see "
                         "quorbel(1))\n");
    EXPECT_EQ(filedCopies(), (std::map<int, int>{}));
    EXPECT_EQ(hiddenFiles(), (std::vector<std::string>{former + ".uid"}));
}

} // namespace
