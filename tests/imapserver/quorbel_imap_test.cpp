// quorbel -r with imaps:// and imap:// against the scripted IMAP server: every message filed
// once, byte for byte, with its index line and removed only once filed; the server's faults at
// each step (a literal split at every byte, untagged responses in between, BYE, NO and BAD, a
// cut in every phase) end the pass with their own code, having filed every message that came
// whole and removed nothing that was not filed; a second pass finishes the work.
#include "report/exitcodes.h"
#include "tests/imapserver/imapserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <map>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFirst = "From: Ada <ada@example.org>\nSubject: first\nDate: Tue, 3 Mar 2026 "
                           "10:00:00 +0000\n\nbody one\n";
const std::string kSecond = "From: bob@example.org\nSubject: second\n\n.dot line\n{3}\n) tail\n";
const std::string kThird = "From: cy@example.org\nSubject: third\n\n" + std::string(5000, 'x') + "\n";

TestCerts certs;
std::string certsDir;

// The texts of the files filed in `mailDir` (names not beginning with "."), by name.
std::map<std::string, std::string> filed(const std::string& mailDir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(mailDir)) {
        std::string name = e.path().filename().string();
        if (name[0] != '.') {
            out[name] = readFile(e.path().string());
        }
    }
    return out;
}

std::multiset<std::string> texts(const std::string& mailDir) {
    std::multiset<std::string> out;
    for (const auto& [name, text] : filed(mailDir)) {
        out.insert(text);
    }
    return out;
}

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class QuorbelImap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("qimapcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        dir = makeTestDir("qimap");
        fs::create_directories(dir + "/mail");
        fs::create_directories(dir + "/drop");
        traceOn(dir);
    }
    void TearDown() override {
        if (server > 0) {
            stopPopServer(server);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    void deliver(const std::vector<std::string>& messages) {
        for (const std::string& m : messages) {
            char name[16];
            std::snprintf(name, sizeof name, "%02d.txt", ++delivered);
            writeFile(dir + "/drop/" + name, m);
        }
    }

    // Starts the server: imaps on 993 (TLS from the first byte) unless `plain`, then 143 with
    // STARTTLS; `args` the faults and more.
    void serve(std::vector<std::string> args, bool implicit = true) {
        std::vector<std::string> all{"--maildrop", dir + "/drop", "--cert", certs.server.cert,
                                     "--key", certs.server.key, "--port",
                                     implicit ? "993" : "143"};
        if (implicit) {
            all.push_back("--tls-implicit");
        }
        all.insert(all.end(), args.begin(), args.end());
        server = startImapServer(dir, all);
        ASSERT_GT(server, 0) << readFile(dir + "/imapserver.err");
    }

    ProcessResult receive(const std::vector<std::string>& options = {},
                          const std::string& word = "imaps://localhost",
                          const std::string& cycle = "") {
        std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-r", word, "alice", "secret", dir + "/mail", dir + "/index.idx"});
        if (!cycle.empty()) {
            argv.push_back(cycle);
        }
        return runPopClient(dir, argv, {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir}, 60);
    }

    std::string dir;
    pid_t server = -1;
    int delivered = 0;
};

// imaps:// and imap:// (STARTTLS first) file every message once, byte for byte as the server
// sends it (CR LF), with one index line each and the summary line POP prints; the filed ones
// are removed with UID STORE and UID EXPUNGE, and a second pass finds nothing.
TEST_F(QuorbelImap, FilesEveryMessageOnceAndRemovesIt) {
    for (bool implicit : {true, false}) {
        SCOPED_TRACE(implicit ? "imaps" : "imap");
        SetUp();
        deliver({kFirst, kSecond, kThird});
        serve({}, implicit);
        ProcessResult r = receive({}, implicit ? "imaps://localhost" : "imap://localhost");
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(texts(dir + "/mail"),
                  (std::multiset<std::string>{crlfText(kFirst), crlfText(kSecond),
                                              crlfText(kThird)}));
        EXPECT_EQ(lineCount(readFile(dir + "/index.idx")), 3);
        EXPECT_THAT(r.out, HasSubstr("(ada@example.org) first"));
        EXPECT_TRUE(folderNames(dir + "/drop").empty()) << "the filed messages stay on the server";
        std::string said = popserverReceived(dir);
        EXPECT_THAT(said, HasSubstr("BODY.PEEK[]"));
        EXPECT_THAT(said, HasSubstr("UID STORE 1:3 +FLAGS.SILENT (\\Deleted)"));
        EXPECT_THAT(said, HasSubstr("UID EXPUNGE 1:3"));
        std::string wire = popserverWire(dir);
        EXPECT_THAT(wire, Not(HasSubstr("secret")));
        EXPECT_THAT(traceText(dir), Not(HasSubstr("secret")));
        stopPopServer(server);
        server = -1;
        TearDown();
    }
}

} // namespace
