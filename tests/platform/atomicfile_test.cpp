// tests/platform/atomicfile_test.cpp — replacing a file whole and syncing its folder: the text,
// mode and owner the new file gets, what a failed replace leaves, which folders count as synced.
#include "platform/atomicfile.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A new file and a file replaced both get the rule's mode whatever the umask, and nothing but
// the file itself is left in the folder.
TEST(AtomicReplace, GivesTheTextAndTheModeAndLeavesNothingBeside) {
    struct Case {
        const char* name;
        const char* before; // nullptr: no file there yet
        mode_t beforeMode;
        mode_t mode;
        bool durable;
    } cases[] = {
        {"new.txt", nullptr, 0, 0600, true},
        {".hidden.rec", "old text, longer than the new\n", 0644, 0600, true},
        {"shared.ini", "old\n", 0600, 0644, true},
        {"notes", "old\n", 0600, 0600, false},
    };
    std::string dir = makeTestDir("atomic-replace");
    mode_t saved = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        if (c.before != nullptr) {
            writeFile(path, c.before);
            ASSERT_EQ(::chmod(path.c_str(), c.beforeMode), 0);
        }
        AtomicReplaceRule rule{c.mode};
        rule.durable = c.durable;
        ASSERT_EQ(atomicReplace(path, "new text\n", rule), 0);
        EXPECT_EQ(readFile(path), "new text\n");
        EXPECT_EQ(fileModeOf(path), c.mode);
        EXPECT_EQ(folderNames(dir), std::vector<std::string>{c.name});
        std::filesystem::remove(path);
    }
    ::umask(saved);
    removeTree(dir);
}

// A replace that cannot finish leaves the old file whole and takes its new file away again.
TEST(AtomicReplace, FailureLeavesTheOldFileAndNoNewOne) {
    std::string dir = makeTestDir("atomic-fail");
    // A folder of that name cannot be renamed over.
    std::string busy = dir + "/record";
    std::filesystem::create_directory(busy);
    writeFile(busy + "/inside", "kept\n");
    int rc = atomicReplace(busy, "new\n", AtomicReplaceRule{});
    EXPECT_TRUE(rc == EISDIR || rc == ENOTEMPTY) << rc;
    EXPECT_EQ(readFile(busy + "/inside"), "kept\n");
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"record"});
    // No folder to make the new file in.
    EXPECT_EQ(atomicReplace(dir + "/missing/file", "new\n", AtomicReplaceRule{}), ENOENT);
    removeTree(dir);
}

// Names planted beside the file, where a writer with a fixed name for its new file would look,
// neither block the replace nor get written through.
TEST(AtomicReplace, PlantedNamesBesideTheFileDoNotStopIt) {
    std::string dir = makeTestDir("atomic-planted");
    std::string path = dir + "/record";
    std::filesystem::create_directory(dir + "/.record.new");
    std::filesystem::create_directory(dir + "/record.new");
    writeFile(dir + "/elsewhere", "untouched\n");
    ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/.record.tmp").c_str()), 0);
    ASSERT_EQ(atomicReplace(path, "new\n", AtomicReplaceRule{}), 0);
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_EQ(readFile(dir + "/elsewhere"), "untouched\n");
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{".record.new", ".record.tmp", "elsewhere",
                                                          "record", "record.new"}));
    removeTree(dir);
}

// Root rewriting another user's file leaves it that user's.
TEST(AtomicReplace, KeepsTheOwnerWhenAsked) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file away";
    }
    std::string dir = makeTestDir("atomic-owner");
    std::string path = dir + "/profile.ini";
    AtomicReplaceRule rule{0640};
    rule.keepOwner = true;
    rule.owner = 65534;
    rule.group = 65534;
    ASSERT_EQ(atomicReplace(path, "x=1\n", rule), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    removeTree(dir);
}

// The folder of a path is the part before its last "/", the current one for a bare name; a file
// system that cannot sync a folder (/proc answers EINVAL) counts as synced, a missing folder not.
TEST(AtomicSyncFolder, SyncsTheFolderOfThePath) {
    std::string dir = makeTestDir("atomic-sync");
    struct Case {
        std::string path;
        int rc;
    } cases[] = {
        {dir + "/file", 0},
        {dir + "/", 0},
        {"/file", 0},
        {"file", 0},
        {"/proc/file", 0},
        {dir + "/missing/file", ENOENT},
        {dir + "/file/inside", ENOENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(atomicSyncFolderOf(c.path), c.rc) << c.path;
    }
    removeTree(dir);
}

} // namespace
