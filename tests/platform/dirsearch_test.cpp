// Directory search stand-in: the wildcard matcher and the find-first/next/close life cycle.
#include "platform/dirsearch.h"
#include "tests/support/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests a wildcard matcher by itself and then through searches of a real folder. The fixture gives
// each test a fresh folder and afterwards closes the system search and removes the tree. findAll
// drives one whole search, from find-first through find-next to close, and hands back the names
// with the code that ended it. The order of names is checked against a plain readdir of the same
// folder. The search behind HDIR_SYSTEM outlives a single call, so a test that leaves it open
// would spoil the checks that expect no open search.
TEST(DirMatchPattern, WildcardsAndCase) {
    // The pattern has to cover the whole name: "*.pop" refuses "x.pop.bak" because ".bak" is left
    // over. A star may take nothing, a "?" takes exactly one character, case counts, and a bracket
    // opens no set. In "x*y*z" against "xzzyyz" the first star takes "zz" and the second takes the
    // other "y".
    struct MatchCase {
        const char* pattern;
        const char* name;
        bool matches;
    } const cases[] = {
        {"*", "abc", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"?", "a", true},
        {"?", "ab", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*.pop", "430F0A50.pop", true},
        {"*.pop", "430F0A50.POP", false},
        {"*.pop", "x.pop.bak", false},
        {"*.pop", ".pop", true},
        {"a*", "a", true},
        {"*a", "*xa", true},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},
        {"**", "x", true},
        {"x*y*z", "xzzyyz", true},
        {"[a]", "a", false},
        {"name.pop", "name.pop", true},
        {"name.pop", "Name.pop", false},
        {"4?0F*.p?p", "430F0A50.pop", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirMatchPattern(c.pattern, c.name), c.matches)
            << "'" << c.pattern << "' vs '" << c.name << "'";
    }
}

TEST(DirMatchPattern, ManyStarsStayFast) {
    // Exponential backtracking would not finish this within the test's time limit.
    std::string pattern;
    // Sixty stars can share out 5000 letters in a vast number of ways, and the closing "b" makes
    // each of them fail, so a matcher that retries every earlier star would try them all.
    for (int i = 0; i < 60; ++i) {
        pattern += "*a";
    }
    pattern += "b";
    EXPECT_FALSE(dirMatchPattern(pattern, std::string(5000, 'a')));
}

class DirSearchTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("dirsearch"); }
    // The result of the close is dropped on purpose: after a finished test no search is open and
    // the call reports an invalid handle, while a test ended early by an ASSERT may still hold
    // one.
    void TearDown() override {
        DosFindClose(HDIR_SYSTEM);
        removeTree(dir);
    }

    // Every name the search returns, with the result of the call that ended it.
    std::vector<std::string> findAll(const std::string& pattern, std::uint16_t& lastRc) {
        std::vector<std::string> names;
        HDIR handle = HDIR_SYSTEM;
        FILEFINDBUF found{};
        // The count works both ways: it asks for one entry and comes back as the number delivered.
        std::uint16_t count = 1;
        std::uint16_t rc =
            DosFindFirst(pattern.c_str(), &handle, FILE_NORMAL, &found, sizeof found, &count, 0);
        while (rc == NO_ERROR) {
            EXPECT_EQ(count, 1);
            // The stored length leaves out the ending NUL, so "a.pop" gives 5.
            EXPECT_EQ(found.cchName, std::string(found.achName).size());
            names.emplace_back(found.achName);
            count = 1;
            rc = DosFindNext(handle, &found, sizeof found, &count);
        }
        // Whichever call ended the search, the first or a later one, it must report that nothing
        // was delivered.
        EXPECT_EQ(count, 0);
        lastRc = rc;
        // A search that found nothing, or whose folder is missing, still has to be closed, and
        // that close succeeds.
        EXPECT_EQ(DosFindClose(handle), NO_ERROR);
        return names;
    }

    // The names of `sub` in the directory's own order, filtered to `wanted`.
    std::vector<std::string> inDirectoryOrder(const std::string& sub,
                                              const std::vector<std::string>& wanted) {
        // The order readdir gives depends on the file system, so the expected list is taken from
        // the folder itself and not written out in the test.
        std::vector<std::string> names;
        DIR* d = ::opendir(sub.c_str());
        while (const dirent* e = ::readdir(d)) {
            for (const auto& w : wanted) {
                if (w == e->d_name) {
                    names.push_back(w);
                }
            }
        }
        ::closedir(d);
        return names;
    }

    std::string dir;
};

TEST_F(DirSearchTest, FindsOrdinaryFilesInTheDirectorysOrder) {
    // The matcher alone would take ".hidden.pop", so it is the search that must leave out names
    // with a leading dot. "Big.POP" fails on case and "c.txt" on its ending.
    for (const char* name : {"a.pop", "b.pop", "c.txt", ".hidden.pop", "ro.pop", "Big.POP"}) {
        writeFile(dir + "/" + name, "x");
    }
    ::chmod((dir + "/ro.pop").c_str(), 0444);
    ::mkdir((dir + "/sub.pop").c_str(), 0755);
    ::mkfifo((dir + "/fifo.pop").c_str(), 0644);
    ::symlink("a.pop", (dir + "/link.pop").c_str());
    ::symlink("missing", (dir + "/dangling.pop").c_str());
    ::symlink("sub.pop", (dir + "/dirlink.pop").c_str());

    std::uint16_t rc = 0;
    std::vector<std::string> found = findAll(dir + "/*.pop", rc);
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    // A link counts as what it points to: the one to a regular file is listed, while the dangling
    // one and the one to a folder are not. The folder and the FIFO are left out too, and a
    // read-only file is ordinary.
    EXPECT_EQ(found, inDirectoryOrder(dir, {"a.pop", "b.pop", "ro.pop", "link.pop"}));
}

TEST_F(DirSearchTest, DirectoryPartAsWritten) {
    ::mkdir((dir + "/sub").c_str(), 0755);
    writeFile(dir + "/sub/m.pop", "x");
    writeFile(dir + "/m.pop", "x");
    std::uint16_t rc = 0;
    // Names come back without the folder part, however that part is spelled: with "..", or with
    // doubled separators.
    EXPECT_EQ(findAll(dir + "/sub/*", rc), std::vector<std::string>{"m.pop"});
    EXPECT_EQ(findAll(dir + "/sub/../sub/m.pop", rc), std::vector<std::string>{"m.pop"});
    EXPECT_EQ(findAll(dir + "//sub//m.pop", rc), std::vector<std::string>{"m.pop"});
    // A separator in the first position alone is the root directory: it is searched.
    EXPECT_TRUE(findAll("/no such name here?*", rc).empty());
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
}

TEST_F(DirSearchTest, NothingFound) {
    writeFile(dir + "/m.pop", "x");
    // The two codes tell apart a folder that holds no match and a folder part that cannot be
    // searched, either missing or a plain file. A pattern ending in the separator leaves an empty
    // wildcard, which matches no name.
    struct EmptyCase {
        std::string pattern;
        std::uint16_t rc;
    } const cases[] = {
        {dir + "/*.msg", ERROR_NO_MORE_FILES},    {dir + "/M.pop", ERROR_NO_MORE_FILES},
        {dir + "/", ERROR_NO_MORE_FILES},         {dir + "/missing/*.pop", ERROR_PATH_NOT_FOUND},
        {dir + "/m.pop/*", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::uint16_t rc = 0;
        EXPECT_TRUE(findAll(c.pattern, rc).empty()) << c.pattern;
        EXPECT_EQ(rc, c.rc) << c.pattern;
    }
}

TEST_F(DirSearchTest, HandleAndParameterChecks) {
    writeFile(dir + "/m.pop", "x");
    std::string pattern = dir + "/*";
    FILEFINDBUF found{};
    std::uint16_t count = 1;
    // Callers pass this size with each call, so a change in the structure's layout must show here
    // first.
    EXPECT_EQ(sizeof found, 280u);

    // Nothing has been opened on the handle yet, so neither going on nor closing is possible.
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &found, sizeof found, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), ERROR_INVALID_HANDLE);

    HDIR other = 7;
    EXPECT_EQ(DosFindFirst(pattern.c_str(), &other, FILE_NORMAL, &found, sizeof found, &count, 0),
              ERROR_INVALID_HANDLE);
    HDIR handle = HDIR_SYSTEM;
    EXPECT_EQ(DosFindFirst(pattern.c_str(), &handle, 0x10, &found, sizeof found, &count, 0),
              ERROR_INVALID_PARAMETER);
    // One byte less than the structure, 279 of 280, is already too small.
    EXPECT_EQ(
        DosFindFirst(pattern.c_str(), &handle, FILE_NORMAL, &found, sizeof found - 1, &count, 0),
        ERROR_BUFFER_OVERFLOW);

    // A new search on the handle starts over; the old one is gone.
    ASSERT_EQ(DosFindFirst(pattern.c_str(), &handle, FILE_NORMAL, &found, sizeof found, &count, 0),
              NO_ERROR);
    ASSERT_EQ(DosFindFirst(pattern.c_str(), &handle, FILE_NORMAL, &found, sizeof found, &count, 0),
              NO_ERROR);
    // The second find-first begins again at the only file; had the old search gone on, there would
    // be no name left.
    EXPECT_STREQ(found.achName, "m.pop");
    EXPECT_EQ(DosFindNext(handle, &found, sizeof found, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(count, 0);
    // The count is still 0 from the call before, and asking for zero entries is a parameter error.
    // With the count back at 1 the search reports its end again: reaching the end does not close
    // the handle.
    EXPECT_EQ(DosFindNext(handle, &found, sizeof found, &count), ERROR_INVALID_PARAMETER);
    count = 1;
    EXPECT_EQ(DosFindNext(handle, &found, sizeof found, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(handle), NO_ERROR);
    EXPECT_EQ(DosFindClose(handle), ERROR_INVALID_HANDLE);
}

} // namespace
