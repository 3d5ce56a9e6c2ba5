// tests/store/maildirlock_test.cpp — the lock file in a mail directory: one holder at a time,
// and nothing planted under its name can stall or take it.
#include "platform/namedlock.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kName = ".quorbel.lock";

TEST(MailDirLock, OneHolderAtATimeUntilClosed) {
    std::string dir = makeTestDir("mdlock_one");
    HSEM first = -1;
    HSEM second = -1;
    ASSERT_EQ(semLockInDirectory(dir, kName, &first), 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(semLockInDirectory(dir + "/", kName, &second), kSemOwnedElsewhere);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(DosCloseSem(first), 0);
    EXPECT_EQ(semLockInDirectory(dir, kName, &second), 0);
    DosCloseSem(second);
    removeTree(dir);
}

// A FIFO would block an ordinary open for ever; a symbolic link would lock a file elsewhere; a
// file of another user may be held by that user for ever.
TEST(MailDirLock, WhatIsPlantedUnderItsNameIsRefusedAtOnce) {
    struct Case {
        const char* what;
        bool rootOnly;
        void (*plant)(const std::string& path, const std::string& dir);
    } cases[] = {
        {"a FIFO", false,
         [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0666); }},
        {"a symbolic link", false,
         [](const std::string& path, const std::string& dir) {
             writeFile(dir + "/elsewhere", "");
             ::symlink((dir + "/elsewhere").c_str(), path.c_str());
         }},
        {"a directory", false,
         [](const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0700); }},
        {"another user's file", true,
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             const passwd* nobody = ::getpwnam("nobody");
             if (nobody != nullptr && ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                 ADD_FAILURE() << "chown";
             }
         }},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a file of another user\n", c.what);
            continue;
        }
        std::string dir = makeTestDir("mdlock_planted");
        c.plant(dir + "/" + kName, dir);
        HSEM h = -1;
        EXPECT_EQ(semLockInDirectory(dir, kName, &h), kSemAccessDenied) << c.what;
        EXPECT_EQ(h, -1) << c.what;
        removeTree(dir);
    }
}

} // namespace
