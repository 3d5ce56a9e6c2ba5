// tests/install/recipe_test.cpp — the README's recipes run as a new user would type them, in a
// private home, against the scripted servers: the commands are read from README.md itself, so
// a recipe that stops working as written fails here.
//
// What stands in for the world outside: the user's home is a folder of the test's, jdoe's
// /home/jdoe in the recipes is that folder, pop.example.org is the scripted POP server on
// localhost (socket_wrapper), the system's trust store is the test CA (SSL_CERT_FILE), and
// /usr/local/bin and the examples folder are the build's own programs and unit.
#include "tests/popserver/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const kMessage = "Date: Tue, 15 Mar 1994 10:20:00 +0000\n"
                             "From: Night Desk <desk@harbour.example>\n"
                             "Subject: Meeting notes\n"
                             "\n"
                             "See you at ten.\n";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The code blocks of the README between the first line holding `after` and the next heading:
// each a run of lines indented by four blanks or more, the block's indentation taken off, that
// a blank line or a line of prose ends.
std::vector<std::vector<std::string>> readmeBlocks(const std::string& after) {
    std::istringstream readme(readFile(SUITE_SOURCE_DIR "/README.md"));
    std::vector<std::vector<std::string>> blocks;
    std::string line;
    bool found = false;
    bool inBlock = false;
    std::size_t indent = 0;
    while (std::getline(readme, line)) {
        if (!found) {
            found = line.find(after) != std::string::npos;
            continue;
        }
        if (line.rfind("#", 0) == 0) {
            break;
        }
        std::size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos || text < 4) {
            inBlock = false;
            continue;
        }
        if (!inBlock) {
            blocks.emplace_back();
            indent = text;
        }
        inBlock = true;
        blocks.back().push_back(line.substr(std::min(indent, text)));
    }
    return blocks;
}

class RecipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("recipe");
        home = dir + "/home";
        for (const std::string& sub : {home, dir + "/tmp", dir + "/certs"}) {
            fs::create_directories(sub);
        }
        ::chmod(home.c_str(), 0755);
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        bin = fs::path(suiteProgram("quorbel")).parent_path();
    }
    void TearDown() override {
        for (pid_t pid : servers) {
            stopPopServer(pid);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // A recipe's line as it applies to this test's user and servers.
    std::string forThisUser(const std::string& line) const {
        std::string out = replaceAll(line, "/home/jdoe", home);
        out = replaceAll(out, "pop.example.org", "localhost");
        return replaceAll(out, "/usr/local/bin", bin);
    }

    // What every program of a recipe needs to reach the scripted servers, and nothing of the
    // user's: the socket_wrapper network, the test CA as the system's trust store, a temporary
    // folder of the test's own (the lock folder under it stands for /tmp's).
    std::vector<std::string> plumbing() const {
        std::vector<std::string> env = popserverEnv(dir);
        env.push_back("SSL_CERT_FILE=" + certs.caFile);
        env.push_back("TMPDIR=" + dir + "/tmp");
        return env;
    }

    // A shell line of a recipe, typed by the user at a terminal's shell in the home folder.
    ProcessResult typed(const std::string& line, const std::string& input = "") const {
        ProcessRun run;
        run.argv = {"/bin/sh", "-c", forThisUser(line)};
        run.env = plumbing();
        run.env.push_back("HOME=" + home);
        run.env.push_back("PATH=" + bin + ":/usr/bin:/bin");
        run.cwd = home;
        run.input = input;
        return runProcess(run);
    }

    // The maildrop of jdoe on the TLS port 995, with `messages`.
    void startMailServer(const std::string& user, int messages) {
        std::string drop = dir + "/drop";
        fs::create_directories(drop);
        for (int n = 1; n <= messages; ++n) {
            writeFile(drop + "/0" + std::to_string(n) + ".txt", kMessage);
        }
        pid_t pid = startPopServer(dir, {"--maildrop", drop, "--user", user, "--pass", "secret",
                                         "--port", "995", "--cert", certs.server.cert, "--key",
                                         certs.server.key, "--tls-implicit"});
        ASSERT_GT(pid, 0) << readFile(dir + "/popserver.err");
        servers.push_back(pid);
    }

    std::string dir, home, bin;
    TestCerts certs;
    std::vector<pid_t> servers;
};

// The cron recipe used to set XDG_RUNTIME_DIR=/run/user/1000, which is gone once the user has
// logged out (and is someone else's uid): every pass ended with 10. Now it sets none, and runs
// as cron runs it: `env -i` with the crontab's PATH, HOME, LOGNAME and SHELL, the line given to
// /bin/sh -c.
TEST_F(RecipeTest, CronLineRunsUnderEnvIAndLogsOnlyPassesThatBringMail) {
    std::vector<std::vector<std::string>> blocks = readmeBlocks("The same job from cron");
    ASSERT_EQ(blocks.size(), 2u) << "the setup commands, then the crontab lines";
    for (const std::string& line : blocks[0]) {
        if (line.rfind("crontab", 0) == 0) {
            continue; // the lines below are the crontab
        }
        ProcessResult r = typed(line, line.find("cat >") != std::string::npos ? "secret\n" : "");
        ASSERT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    }
    EXPECT_EQ(fileModeOf(home + "/Mail"), 0700u);
    EXPECT_EQ(fileModeOf(home + "/.config/quorbel"), 0700u);
    EXPECT_EQ(fileModeOf(home + "/.config/quorbel/jdoe.pass"), 0600u);

    ASSERT_EQ(blocks[1].size(), 2u);
    ASSERT_EQ(blocks[1][0].rfind("PATH=", 0), 0u) << blocks[1][0];
    std::string path = forThisUser(blocks[1][0].substr(5));
    std::string job = blocks[1][1];
    for (int field = 0; field < 5; ++field) {
        job = job.substr(job.find(' ') + 1);
    }
    ASSERT_EQ(job.find("XDG_RUNTIME_DIR"), std::string::npos) << job;
    ProcessRun cron;
    cron.argv = {"/usr/bin/env", "-i", "PATH=" + path, "HOME=" + home, "LOGNAME=jdoe",
                 "SHELL=/bin/sh"};
    for (const std::string& entry : plumbing()) {
        cron.argv.push_back(entry);
    }
    cron.argv.insert(cron.argv.end(), {"/bin/sh", "-c", forThisUser(job)});
    cron.cwd = home;

    startMailServer("jdoe", 2);
    ProcessResult first = runProcess(cron);
    EXPECT_EQ(first.exitCode, 0) << readFile(home + "/Mail/quorbel.log");
    EXPECT_EQ(first.out + first.err, "") << "everything goes to the log";
    std::string log = readFile(home + "/Mail/quorbel.log");
    EXPECT_TRUE(inOrder(log, {"   [430F0A50.pop] (desk@harbour.example) Meeting notes",
                              "   [430F0A51.pop] (desk@harbour.example) Meeting notes"}))
        << log;
    EXPECT_EQ(log.find("Startup Complete"), std::string::npos) << "--quiet: no banner\n" << log;
    EXPECT_TRUE(fileExists(home + "/Mail/430F0A51.pop"));

    // A pass that finds nothing adds nothing to the log.
    ProcessResult second = runProcess(cron);
    EXPECT_EQ(second.exitCode, 0) << readFile(home + "/Mail/quorbel.log");
    EXPECT_EQ(readFile(home + "/Mail/quorbel.log"), log);
    // The account's lock lay in the private folder, as under /tmp.
    std::string lockFolder = dir + "/tmp/quorbel-" + std::to_string(::geteuid());
    EXPECT_EQ(fileModeOf(lockFolder), 0700u);
    std::vector<std::string> locks = folderNames(lockFolder);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].rfind("quorbel.", 0), 0u) << locks[0];
}

} // namespace
