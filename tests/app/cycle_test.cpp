// The background receiver's rules without a process: the wait after failed passes, the table
// of passing and permanent failures against the exit codes and the unit's list, and the file
// of messages named as too large.
#include "app/cycle.h"
#include "app/exitkind.h"
#include "receive/newmail.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

TEST(CycleWait, GrowsOnFailuresInARowUpToHalfAnHour) {
    struct Case {
        std::int32_t cycle;
        int failures;
        std::int32_t wait;
    };
    const Case cases[] = {
        {60, 0, 60},      // a pass that went well: as planned
        {60, 1, 60},      // a first failure: the next pass as planned
        {60, 2, 120},     // then doubled for each further failure
        {60, 3, 240},     //
        {60, 6, 1800},    // 1920 cut to the half hour
        {60, 1000, 1800}, // and it stays there, without overflow
        {1, 12, 1800},    // 2048 cut
        {1, 11, 1024},    //
        {3600, 5, 3600},  // never shorter than the cycle time itself
        {INT32_MAX, 40, INT32_MAX},
        {0, 3, 0}, // no cycle: no pause
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cycleWaitSeconds(c.cycle, c.failures), c.wait)
            << "cycle " << c.cycle << ", failures " << c.failures;
    }
    EXPECT_EQ(kCycleFailureWaitLongestSeconds, 30 * 60);
}

// The values of every code in report/exitcodes.h.
std::set<int> declaredCodes() {
    std::string text = readFile(std::string(SUITE_SOURCE_DIR) + "/src/report/exitcodes.h");
    std::set<int> codes;
    std::regex entry(R"(kExit\w+\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        codes.insert(std::stoi((*it)[1]));
    }
    return codes;
}

std::set<int> permanentCodes() {
    std::set<int> codes;
    for (const ExitKindRow& row : exitKindTable()) {
        if (row.kind == ExitKind::permanent) {
            codes.insert(row.code);
        }
    }
    return codes;
}

TEST(ExitKind, EveryExitCodeIsClassifiedOnce) {
    std::set<int> classified;
    for (const ExitKindRow& row : exitKindTable()) {
        EXPECT_TRUE(classified.insert(row.code).second) << "twice in the table: " << row.code;
    }
    for (QuorbelExit code : exitKindSendOnly()) {
        EXPECT_TRUE(classified.insert(code).second) << "receiving and sending: " << code;
    }
    classified.insert(kExitOk);
    for (int code : declaredCodes()) {
        EXPECT_EQ(classified.count(code), 1u)
            << "exit code " << code << " of report/exitcodes.h is neither passing nor "
            << "permanent: add it to the table of app/exitkind.cpp";
    }
}

TEST(ExitKind, TheKindsOfWhatMatters) {
    EXPECT_EQ(exitKindOf(kExitConnect), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitReceiveError), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitConnectionReset), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitPass), ExitKind::permanent);
    EXPECT_EQ(exitKindOf(kExitAuth), ExitKind::permanent);
    // A login refused for a passing reason: another session holds the mailbox, logged in too
    // recently, a passing fault of the server.
    EXPECT_EQ(exitKindOf(kExitInUse), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitLoginDelay), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitSysTemp), ExitKind::passing);
    EXPECT_EQ(exitKindOf(kExitCertUntrusted), ExitKind::permanent);
    EXPECT_EQ(exitKindOf(kExitMailDir), ExitKind::permanent);
    EXPECT_EQ(exitKindOf(static_cast<QuorbelExit>(250)), ExitKind::permanent);
}

// The example units let a service manager restart a receiver on exactly the passing failures.
TEST(ExitKind, UnitsPreventRestartOnThePermanentOnes) {
    int units = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(SUITE_SOURCE_DIR) + "/packaging")) {
        if (e.path().extension() != ".service") {
            continue;
        }
        std::string text = readFile(e.path().string());
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(text, m, std::regex(R"(\nRestartPreventExitStatus=([^\n]*))")))
            << e.path();
        std::set<int> listed;
        std::istringstream words(m[1].str());
        for (int code = 0; words >> code;) {
            listed.insert(code);
        }
        EXPECT_EQ(listed, permanentCodes()) << e.path();
        ++units;
    }
    EXPECT_GT(units, 0);
}

// Every exit code has its entry under EXIT STATUS in the man page and a row in the README's
// table.
TEST(ExitKind, ManPageAndReadmeDescribeEveryCode) {
    std::string man = readFile(std::string(SUITE_SOURCE_DIR) + "/man/quorbel.1");
    std::string readme = readFile(std::string(SUITE_SOURCE_DIR) + "/README.md");
    std::size_t status = man.find("\n.SH EXIT STATUS\n");
    ASSERT_NE(status, std::string::npos);
    std::string section = man.substr(status, man.find("\n.SH ", status + 1) - status);
    for (int code : declaredCodes()) {
        EXPECT_NE(section.find("\n.B " + std::to_string(code) + "\n"), std::string::npos)
            << "exit code " << code << " has no entry under EXIT STATUS in man/quorbel.1";
        EXPECT_TRUE(
            std::regex_search(readme, std::regex("\n\\| " + std::to_string(code) + " +\\|")))
            << "exit code " << code << " has no row in the README's table";
    }
}

// The man page lists the same codes in its section CYCLING.
TEST(ExitKind, ManPageListsThePermanentOnes) {
    std::string text = readFile(std::string(SUITE_SOURCE_DIR) + "/man/quorbel.1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nPermanent failures: ([0-9, ]+)\.\n)")));
    std::set<int> listed;
    std::string list = m[1].str();
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream words(list);
    for (int code = 0; words >> code;) {
        listed.insert(code);
    }
    EXPECT_EQ(listed, permanentCodes());
}

// And the passing ones after them, "A to B" standing for a run of codes.
TEST(ExitKind, ManPageListsThePassingOnes) {
    std::string text = readFile(std::string(SUITE_SOURCE_DIR) + "/man/quorbel.1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex(R"(Every other status a receiver can end with passes \(([0-9, to\n]+)\))")));
    std::set<int> listed;
    std::string list = m[1].str();
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream words(list);
    int last = -1;
    for (std::string word; words >> word;) {
        if (word == "to") {
            int end = 0;
            ASSERT_TRUE(last >= 0 && words >> end) << list;
            for (int code = last + 1; code <= end; ++code) {
                listed.insert(code);
            }
            continue;
        }
        last = std::stoi(word);
        listed.insert(last);
    }
    std::set<int> passing;
    for (const ExitKindRow& row : exitKindTable()) {
        if (row.kind == ExitKind::passing) {
            passing.insert(row.code);
        }
    }
    EXPECT_EQ(listed, passing);
}

// The README's table of quorbel's exit codes has a row for each code of report/exitcodes.h
// (quorbel(1) has its paragraph for each, checked by tests/install).
TEST(ExitKind, ReadmeTableListsEveryCode) {
    std::string text = readFile(std::string(SUITE_SOURCE_DIR) + "/README.md");
    std::set<int> rows;
    std::regex row(R"(\n\| (\d+) +\|)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row);
         it != std::sregex_iterator(); ++it) {
        rows.insert(std::stoi((*it)[1]));
    }
    for (int code : declaredCodes()) {
        EXPECT_EQ(rows.count(code), 1u) << "README.md has no row for exit code " << code;
    }
}

class LargeFile : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("big") + "/"; }
    void TearDown() override {
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
    std::string dir;
};

TEST_F(LargeFile, KeepsTheIdsPrivately) {
    std::string path = newMailLargeFileName(dir, "pop3s://mail.example", "alice");
    EXPECT_EQ(path.substr(dir.size(), 9), ".quorbel-");
    EXPECT_EQ(path.substr(path.size() - 4), ".big");
    std::set<std::string> ids;
    std::string why;
    ASSERT_TRUE(newMailLoadLarge(path, ids, why)) << why; // none yet
    EXPECT_TRUE(ids.empty());
    ASSERT_TRUE(newMailSaveLarge(path, {"b-2", "a-1"}, why)) << why;
    EXPECT_EQ(readFile(path), "quorbel messages named as too large 1\na-1\nb-2\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(newMailLoadLarge(path, ids, why)) << why;
    EXPECT_EQ(ids, (std::set<std::string>{"a-1", "b-2"}));
}

TEST_F(LargeFile, RefusesWhatItCannotTrust) {
    std::string path = dir + ".quorbel-0000000000000000.big";
    struct Case {
        const char* name;
        std::string text;
        unsigned mode;
        const char* whyHas;
    };
    const Case cases[] = {
        {"others may write it", "quorbel messages named as too large 1\na\n", 0622, "only you"},
        {"no title", "a\nb\n", 0600, "damaged"},
        {"cut line", "quorbel messages named as too large 1\na", 0600, "damaged"},
        {"id with a blank", "quorbel messages named as too large 1\na b\n", 0600, "damaged"},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        writeFile(path, c.text);
        ::chmod(path.c_str(), c.mode);
        std::set<std::string> ids;
        std::string why;
        EXPECT_FALSE(newMailLoadLarge(path, ids, why)) << c.name;
        EXPECT_NE(why.find(c.whyHas), std::string::npos) << c.name << ": " << why;
    }
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
    std::set<std::string> ids;
    std::string why;
    EXPECT_FALSE(newMailLoadLarge(path, ids, why)) << "a link planted in its place";
}

} // namespace
