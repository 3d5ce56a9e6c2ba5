// tests/receive/msgstore_test.cpp — the private temporary file, exact bytes, no-replace moves.
#include "transfer/msgstore.h"

#include "suitelimits.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Runs the message store against real files: a temporary file is created, given lines one at a
// time and finished, and a finished file can then be moved to its final name. Failures come back
// as errno values, with 0 for success. A test works in a directory of its own and removes it in
// its last step, so a failed ASSERT leaves the files behind to be looked at.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(MsgStore, TemporaryFileIsPrivateAndEmptiedEvenWhenItExisted) {
    std::string dir = makeTestDir("msgstore_private");
    std::string path = dir + "/incoming.pop";
    writeFile(path, "old text of another message\r\n");
    // A wider mode is set first, so the 0600 found below can come only from msgStoreCreate.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, path.c_str()));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(msgStoreFinish(file), 0);
    EXPECT_EQ(readFile(path), "");
    removeTree(dir);
}

TEST(MsgStore, TemporaryFileNeverEmptiesAFileItIsLinkedTo) {
    std::string dir = makeTestDir("msgstore_links");
    std::string path = dir + "/incoming.pop";
    struct Case {
        const char* what;
        int (*makeLink)(const char* target, const char* name);
    } cases[] = {
        {"a hard link left by the link fallback", ::link},
        {"a symbolic link", ::symlink},
    };
    for (const Case& c : cases) {
        std::string filed = dir + "/33020E14.pop";
        writeFile(filed, "filed message\r\n");
        ASSERT_EQ(c.makeLink(filed.c_str(), path.c_str()), 0) << c.what;

        MsgStoreFile file;
        // Both names lead to the filed message here, so truncating through this path would empty
        // it. The checks below hold only if the path gets a new file of its own.
        ASSERT_TRUE(msgStoreCreate(file, path.c_str())) << c.what;
        msgStoreAddLine(file, "next message");
        EXPECT_EQ(msgStoreFinish(file), 0) << c.what;
        EXPECT_EQ(readFile(filed), "filed message\r\n") << c.what;
        EXPECT_EQ(readFile(path), "next message\r\n") << c.what;
        EXPECT_EQ(modeOf(path), 0600u) << c.what;
        ::unlink(path.c_str());
        ::unlink(filed.c_str());
    }
    removeTree(dir);
}

TEST(MsgStore, EveryByteOfEveryLineIsKeptAndOnlyTheLineEndIsStored) {
    std::string dir = makeTestDir("msgstore_bytes");
    std::string path = dir + "/incoming.pop";
    // The string with NULs needs its length of 17, since without it the constructor would stop at
    // the first NUL and keep just three characters.
    const std::string lines[] = {
        "Subject: plain",
        "",
        std::string("NUL\0in\0the middle", 17),
        std::string(100000, 'x'),
        "a CR inside\rstays",
        "\x1a Ctrl+Z is text here",
        "trailing blanks   ",
    };
    std::string expected;
    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, path.c_str()));
    // Enough lines to cross several write blocks.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& line : lines) {
            msgStoreAddLine(file, line);
            expected += line + "\r\n";
        }
    }
    // One round is 100087 bytes of text plus 7 line ends of 2, so three rounds make 300303 bytes.
    // A block size above 150151 would stop the test here.
    ASSERT_GT(expected.size(), 2 * kMsgStoreBlock);
    EXPECT_EQ(msgStoreFinish(file), 0);
    EXPECT_TRUE(readFile(path) == expected);
    removeTree(dir);
}

TEST(MsgStore, WriteErrorIsReportedAtTheEnd) {
    std::string dir = makeTestDir("msgstore_fsize");
    std::string path = dir + "/incoming.pop";
    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, path.c_str()));

    // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; with it ignored, write returns the error
    // instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops, so an unprivileged process can raise it again.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 2000; ++i) {
        msgStoreAddLine(file, std::string(80, 'y'));
    }
    // The result is kept and checked after the limit is restored, because the limit covers the
    // whole process, test output to a file included.
    int rc = msgStoreFinish(file);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, EFBIG);
    EXPECT_EQ(file.fd, -1);
    removeTree(dir);
}

TEST(MsgStore, PlaceNeverReplacesAFile) {
    std::string dir = makeTestDir("msgstore_place");
    std::string from = dir + "/incoming.pop";
    std::string taken = dir + "/33020E14.pop";
    std::string free = dir + "/33020E15.pop";
    writeFile(from, "new message\r\n");
    writeFile(taken, "earlier message\r\n");

    EXPECT_EQ(msgStorePlace(from.c_str(), taken.c_str()), EEXIST);
    EXPECT_EQ(readFile(taken), "earlier message\r\n");
    EXPECT_EQ(readFile(from), "new message\r\n");

    EXPECT_EQ(msgStorePlace(from.c_str(), free.c_str()), 0);
    EXPECT_EQ(readFile(free), "new message\r\n");
    EXPECT_FALSE(fileExists(from));
    EXPECT_EQ(msgStoreSyncDir(free.c_str()), 0);

    // The move above took the source away, hence ENOENT.
    EXPECT_EQ(msgStorePlace(from.c_str(), (dir + "/other.pop").c_str()), ENOENT);
    EXPECT_EQ(msgStoreSyncDir((dir + "/missing/x.pop").c_str()), ENOENT);
    removeTree(dir);
}

} // namespace
