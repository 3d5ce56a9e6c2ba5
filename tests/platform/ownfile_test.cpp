// tests/platform/ownfile_test.cpp — which files a safe open takes, which it refuses and why,
// under each caller's rule.
#include "platform/ownfile.h"
#include "tests/support/process.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs one safe open over a table of files and checks the descriptor, the doubt and the errno
// together. Each case starts from an emptied folder, makes its file and opens it under its own
// rule. There are three outcomes: an open file, an open that failed with an errno, and a file that
// was refused with a doubt. The last case must stay last, since the checks after the loop use the
// file it creates.
struct OpenCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    OwnFileRule rule;
    int flags;
    OwnFileDoubt doubt; // none with `error` 0: opened
    int error;          // the errno of a failed open
};

TEST(OwnFile, OpensOnlyWhatTheRuleTakes) {
    std::string dir = makeTestDir("ownfile");
    const std::string path = dir + "/f";
    // The mode is captured by value because the returned maker runs later, when this call's
    // parameter is gone. The chmod comes after the write so that the umask has no say in the mode.
    auto file = [](mode_t mode) {
        return [mode](const std::string& p) {
            writeFile(p, "x");
            ::chmod(p.c_str(), mode);
        };
    };
    // The target is a private file that would pass by itself, so a refusal can come only from the
    // link.
    auto link = [&](const std::string& p) {
        writeFile(dir + "/target", "x");
        ::chmod((dir + "/target").c_str(), 0600);
        ASSERT_EQ(::symlink((dir + "/target").c_str(), p.c_str()), 0);
    };
    // Both names lead to one file with a link count of 2; neither is a symbolic link, so following
    // links plays no part.
    auto hardLink = [&](const std::string& p) {
        file(0600)(dir + "/target");
        ASSERT_EQ(::link((dir + "/target").c_str(), p.c_str()), 0);
    };
    // The forbidden bits are tested against the file's mode: 0640 with 077 leaves 040, so the file
    // is refused. The default rule lets others read but refuses writing by the group, as 0644
    // passes and 0620 does not. The FIFO row would hang the test if the open waited for a writer.
    const OpenCase cases[] = {
        {"a private file", file(0600), {}, O_RDONLY, OwnFileDoubt::none, 0},
        {"others may read it", file(0644), {}, O_RDONLY, OwnFileDoubt::none, 0},
        {"others may read it, under a rule that forbids it",
         file(0640),
         {.forbidden = 077},
         O_RDONLY,
         OwnFileDoubt::othersMode,
         0},
        {"the group may write it", file(0620), {}, O_RDONLY, OwnFileDoubt::othersMode, 0},
        {"the group may write it, under a rule that allows it",
         file(0620),
         {.forbidden = 0},
         O_RDONLY,
         OwnFileDoubt::none,
         0},
        {"a symbolic link", link, {}, O_RDONLY, OwnFileDoubt::none, ELOOP},
        {"a symbolic link, followed", link, {.followLink = true}, O_RDONLY, OwnFileDoubt::none, 0},
        {"a second name", hardLink, {}, O_RDONLY, OwnFileDoubt::none, 0},
        {"a second name, under one name only",
         hardLink,
         {.oneName = true},
         O_RDONLY,
         OwnFileDoubt::moreNames,
         0},
        {"a FIFO nobody writes, not waited for",
         [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         {},
         O_RDONLY,
         OwnFileDoubt::notRegular,
         0},
        {"a folder",
         [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
         {},
         O_RDONLY,
         OwnFileDoubt::notRegular,
         0},
        {"missing", [](const std::string&) {}, {}, O_RDONLY, OwnFileDoubt::none, ENOENT},
        {"missing, made", [](const std::string&) {}, {}, O_RDWR | O_CREAT, OwnFileDoubt::none, 0},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is made again under the same name, and the path built before the loop relies
        // on getting the same folder back.
        removeTree(dir);
        makeTestDir("ownfile");
        c.make(path);
        struct stat st {};
        // Starts at a value no case expects, so the call must set the doubt even when the open
        // fails.
        OwnFileDoubt doubt = OwnFileDoubt::unexamined;
        errno = 0;
        int fd = ownFileOpen(path.c_str(), c.flags, 0600, c.rule, st, doubt);
        // Saved at once, before the expectations or the close can change errno.
        int error = errno;
        EXPECT_EQ(doubt, c.doubt);
        if (c.doubt == OwnFileDoubt::none && c.error == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Opened without waiting, never to become the controlling terminal, closed on exec.
            EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        } else {
            // A refused file may have been opened to examine it, but the caller gets no descriptor
            // and so has nothing to close.
            EXPECT_EQ(fd, -1);
            if (c.error != 0) {
                EXPECT_EQ(error, c.error);
            }
        }
    }
    // The last case made the file: with the mode asked for.
    EXPECT_EQ(fileModeOf(path) & 0777, 0600u);
    // Other users cannot give a file away, so this part is skipped for them. For root the mode is
    // no obstacle to the open, which leaves the owner check as the reason for the refusal.
    if (::geteuid() == 0) {
        // Root may give a file away: another user's file is refused, even where root's may pass.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        struct stat st {};
        OwnFileDoubt doubt = OwnFileDoubt::none;
        EXPECT_EQ(ownFileOpen(path.c_str(), O_RDONLY, 0, {.rootMay = true}, st, doubt), -1);
        EXPECT_EQ(doubt, OwnFileDoubt::othersOwn);
    }
    removeTree(dir);
}

} // namespace
