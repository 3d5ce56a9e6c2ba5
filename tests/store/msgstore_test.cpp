// tests/store/msgstore_test.cpp — the private message file in flight, exact bytes, names
// given from the descriptor that never replace a file.
#include "store/msgstore.h"

#include "store/uidstate.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

int openDescriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator{}));
}

// The message file owns its descriptor: a move hands it on, and a file that goes without a
// name leaves neither a descriptor nor a file behind; one that was named keeps its name.
TEST(MsgStore, FileReleasesItsDescriptorAndAnUnnamedFileItself) {
    std::string dir = makeTestDir("msgstore_owned");
    std::string mail = dir + "/";
    int before = openDescriptors();
    {
        MsgStoreFile first;
        ASSERT_TRUE(msgStoreCreate(first, mail));
        msgStoreAddLine(first, "Subject: moved");
        MsgStoreFile second = std::move(first);
        EXPECT_EQ(first.fd, -1);
        ASSERT_EQ(msgStoreFinish(second), 0);
        ASSERT_EQ(msgStorePlace(second, (mail + "33020E14.pop").c_str()), 0);
        MsgStoreFile unnamed;
        ASSERT_TRUE(msgStoreCreate(unnamed, mail));
        msgStoreAddLine(unnamed, "never named");
        ASSERT_EQ(msgStoreFinish(unnamed), 0);
        ASSERT_TRUE(msgStoreCreate(unnamed, mail)) << "a file still held is closed first";
        EXPECT_EQ(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"33020E14.pop"});
    EXPECT_EQ(readFile(mail + "33020E14.pop"), "Subject: moved\r\n");
    removeTree(dir);
}

// A name is chosen past the names the folder holds and the names other files of the group
// were given; an hour whose every name is taken gives none.
TEST(MsgStore, ChosenNameIsTheFirstFreeOfItsHour) {
    std::string dir = makeTestDir("msgstore_choose");
    std::string mail = dir + "/";
    writeFile(mail + "33020E14.pop", "filed\r\n");
    MsgStoreFolder folder;
    msgStoreReadFolder(mail, folder);
    MsgNameBase base = msgNameBase(MsgNameDate{93, 3, 2, 14, 5});
    struct Case {
        const char* what;
        std::vector<std::string> chosen;
        const char* name;
    } cases[] = {
        {"past the folder's name", {}, "33020E15.pop"},
        {"past the group's names", {"33020E15.pop", "33020E16.pop"}, "33020E17.pop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        ASSERT_TRUE(msgStoreChooseName(folder, mail, base, c.chosen, name));
        EXPECT_EQ(name, c.name);
    }
    MsgStoreFolder full;
    full.known = true;
    char slot[kMsgNameLength + 1];
    for (int attempt = 0; msgNameForAttempt(base, attempt, slot); ++attempt) {
        msgStoreNoteName(full, slot);
    }
    std::string none;
    EXPECT_FALSE(msgStoreChooseName(full, mail, base, {}, none));
    removeTree(dir);
}

// A message in flight has no name in the directory; its first name comes from the descriptor
// and files already there keep their bytes, links and symbolic links included.
TEST(MsgStore, FileInFlightHasNoNameAndTouchesNothingThere) {
    std::string dir = makeTestDir("msgstore_private");
    std::string mail = dir + "/";
    writeFile(mail + "33020E14.pop", "filed message\r\n");
    writeFile(dir + "/outside", "not mail");
    ASSERT_EQ(::link((mail + "33020E14.pop").c_str(), (mail + "incoming.pop").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/outside").c_str(), (mail + "planted.pop").c_str()), 0);
    const std::vector<std::string> before = namesIn(dir);

    mode_t umask = ::umask(0); // the mode is exactly 0600 whatever the umask
    MsgStoreFile file;
    bool created = msgStoreCreate(file, mail);
    ::umask(umask);
    ASSERT_TRUE(created);
    msgStoreAddLine(file, "Subject: new");
    EXPECT_EQ(namesIn(dir), before) << "nothing to open, replace or index while in flight";
    EXPECT_EQ(msgStoreFinish(file), 0);
    EXPECT_EQ(namesIn(dir), before);
    EXPECT_EQ(msgStorePlace(file, (mail + "33020E15.pop").c_str()), 0);
    msgStoreClose(file);
    EXPECT_EQ(file.fd, -1);

    EXPECT_EQ(readFile(mail + "33020E15.pop"), "Subject: new\r\n");
    EXPECT_EQ(modeOf(mail + "33020E15.pop"), 0600u);
    EXPECT_EQ(readFile(mail + "33020E14.pop"), "filed message\r\n");
    EXPECT_EQ(readFile(mail + "incoming.pop"), "filed message\r\n");
    EXPECT_EQ(readFile(dir + "/outside"), "not mail");
    std::vector<std::string> after = before;
    after.push_back("33020E15.pop");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(namesIn(dir), after);
    removeTree(dir);
}

TEST(MsgStore, EveryByteOfEveryLineIsKeptAndOnlyTheLineEndIsStored) {
    std::string dir = makeTestDir("msgstore_bytes");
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
    ASSERT_TRUE(msgStoreCreate(file, dir + "/"));
    // Enough lines to cross several write blocks.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& line : lines) {
            msgStoreAddLine(file, line);
            expected += line + "\r\n";
        }
    }
    ASSERT_GT(expected.size(), 2 * kMsgStoreBlock);
    EXPECT_EQ(msgStoreFinish(file), 0);
    EXPECT_EQ(msgStorePlace(file, (dir + "/m.pop").c_str()), 0);
    msgStoreClose(file);
    EXPECT_TRUE(readFile(dir + "/m.pop") == expected);
    removeTree(dir);
}

TEST(MsgStore, WriteErrorIsReportedAtTheEndAndNothingIsLeft) {
    std::string dir = makeTestDir("msgstore_fsize");
    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, dir + "/"));

    // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 2000; ++i) {
        msgStoreAddLine(file, std::string(80, 'y'));
    }
    int rc = msgStoreFinish(file);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, EFBIG);
    msgStoreClose(file);
    EXPECT_EQ(file.fd, -1);
    EXPECT_TRUE(namesIn(dir).empty());
    removeTree(dir);
}

TEST(MsgStore, PlaceNeverReplacesAFileAndUnplaceTakesOnlyItsOwnName) {
    std::string dir = makeTestDir("msgstore_place");
    std::string taken = dir + "/33020E14.pop";
    std::string free = dir + "/33020E15.pop";
    writeFile(taken, "earlier message\r\n");

    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, dir + "/"));
    msgStoreAddLine(file, "new message");
    ASSERT_EQ(msgStoreFinish(file), 0);
    EXPECT_EQ(msgStorePlace(file, taken.c_str()), EEXIST);
    EXPECT_EQ(readFile(taken), "earlier message\r\n");
    EXPECT_EQ(msgStoreUnplace(file, taken.c_str()), ENOENT) << "another file's name stays";
    EXPECT_EQ(readFile(taken), "earlier message\r\n");

    EXPECT_EQ(msgStorePlace(file, free.c_str()), 0);
    EXPECT_EQ(readFile(free), "new message\r\n");
    EXPECT_EQ(msgStoreSyncDir(free.c_str()), 0);
    EXPECT_EQ(msgStoreUnplace(file, free.c_str()), 0);
    EXPECT_FALSE(fileExists(free));
    msgStoreClose(file);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"33020E14.pop"}));

    EXPECT_EQ(msgStoreSyncDir((dir + "/missing/x.pop").c_str()), ENOENT);
    EXPECT_FALSE(msgStoreCreate(file, dir + "/missing/"));
    EXPECT_FALSE(msgStoreCanFile(dir + "/missing/"));
    EXPECT_TRUE(msgStoreCanFile(dir + "/"));
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"33020E14.pop"}));
    removeTree(dir);
}

// What a killed receiver left where O_TMPFILE is refused goes; nothing else does, not a
// symbolic link, a folder or a file of another user under such a name, nor the lock file.
TEST(MsgStore, SweepRemovesOnlyHiddenMessageFilesOfTheUsersOwn) {
    std::string dir = makeTestDir("msgstore_sweep");
    writeFile(dir + "/outside", "not mail");
    writeFile(dir + "/.quorbel-in-4711-00000000deadbeef", "Subject: half");
    writeFile(dir + "/33020E14.pop", "filed\r\n");
    ASSERT_EQ(::link((dir + "/33020E14.pop").c_str(), (dir + "/.quorbel-in-4711-1").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/outside").c_str(), (dir + "/.quorbel-in-link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/.quorbel-in-dir").c_str(), 0700), 0);
    writeFile(dir + "/.quorbel.lock", "");
    std::vector<std::string> kept = {".quorbel-in-dir", ".quorbel-in-link", ".quorbel.lock",
                                     "33020E14.pop", "outside"};
    if (::geteuid() == 0) {
        writeFile(dir + "/.quorbel-in-other", "");
        ASSERT_EQ(::chown((dir + "/.quorbel-in-other").c_str(), 65534, 65534), 0);
        kept.insert(kept.begin() + 2, ".quorbel-in-other");
    } else {
        std::printf("another user's file not tried: needs root\n");
    }

    EXPECT_EQ(msgStoreSweep(dir + "/"), 2);
    EXPECT_EQ(namesIn(dir), kept);
    EXPECT_EQ(readFile(dir + "/33020E14.pop"), "filed\r\n");
    EXPECT_EQ(readFile(dir + "/outside"), "not mail");
    EXPECT_EQ(msgStoreSweep(dir + "/missing/"), 0);
    removeTree(dir);
}

// What the index and the record learn of a message comes from the bytes as they were written:
// the header scanned, the size and the checksum equal to those of the file read back, for a
// message larger than one write block.
TEST(MsgStore, HeaderSizeAndChecksumAreTakenAsTheTextIsWritten) {
    std::string dir = makeTestDir("msgstore_scan");
    std::string mail = dir + "/";
    MsgStoreFile file;
    ASSERT_TRUE(msgStoreCreate(file, mail));
    msgStoreAddLine(file, "Date: 2 Mar 93 14:05:00 +0100");
    msgStoreAddBytes(file, "Subject: in ");
    msgStoreAddBytes(file, "two pieces");
    msgStoreAddLineEnd(file);
    msgStoreAddLine(file, "");
    msgStoreAddLine(file, "Subject: of the body, never scanned");
    for (int i = 0; i < 3000; ++i) {
        msgStoreAddLine(file, std::string(70, static_cast<char>('a' + i % 26)));
    }
    ASSERT_EQ(msgStoreFinish(file), 0);
    ASSERT_EQ(msgStorePlace(file, (mail + "33020E14.pop").c_str()), 0);
    std::string why;
    IndexEntry* entry = headerScanFinish(file.header, (mail + "33020E14.pop").c_str(),
                                         static_cast<long long>(file.size), why);
    ASSERT_NE(entry, nullptr) << why;
    EXPECT_STREQ(entry->subject, "in two pieces");
    EXPECT_EQ(entry->minute, 5);
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    ASSERT_EQ(uidFileChecksum((mail + "33020E14.pop").c_str(), size, crc), 0);
    EXPECT_EQ(file.size, size);
    EXPECT_EQ(file.checksum, crc);
    EXPECT_EQ(entry->size, static_cast<std::int32_t>(size));
    freeIndexEntry(entry);
    msgStoreClose(file);
    removeTree(dir);
}

// One read of the folder knows every name a message could be given that something there
// holds, whatever its kind; a folder that cannot be read leaves every name to a lookup.
TEST(MsgStore, FolderReadKnowsTheTakenNames) {
    std::string dir = makeTestDir("msgstore_names");
    std::string mail = dir + "/";
    writeFile(mail + "33020E14.pop", "filed\r\n");
    ASSERT_EQ(::mkdir((mail + "33020E15.pop").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (mail + "33020E16.pop").c_str()), 0);
    writeFile(mail + "33020E17.txt", "");
    MsgStoreFolder folder;
    EXPECT_EQ(msgStoreReadFolder(mail, folder), 0);
    EXPECT_TRUE(folder.known);
    for (const char* name : {"33020E14.pop", "33020E15.pop", "33020E16.pop"}) {
        EXPECT_TRUE(msgStoreNameTaken(folder, mail, name)) << name;
    }
    EXPECT_FALSE(msgStoreNameTaken(folder, mail, "33020E17.pop"));
    msgStoreNoteName(folder, "33020E17.pop");
    EXPECT_TRUE(msgStoreNameTaken(folder, mail, "33020E17.pop"));

    MsgStoreFolder missing;
    EXPECT_EQ(msgStoreReadFolder(mail + "missing/", missing), 0);
    EXPECT_FALSE(missing.known);
    EXPECT_TRUE(msgStoreNameTaken(missing, mail, "33020E14.pop")) << "looked up on disk";
    EXPECT_FALSE(msgStoreNameTaken(missing, mail, "33020E18.pop"));
    removeTree(dir);
}

// The folder read for a pass is held open: the pass's files are made, named, taken back and the
// folder synced in that directory, even once its path leads to another; the descriptor goes with
// the folder, and a folder that could not be opened works by the path.
TEST(MsgStore, FolderHeldForThePassIsWhereItsFilesAreMadeNamedAndSynced) {
    std::string dir = makeTestDir("msgstore_held");
    std::string mail = dir + "/mail/";
    std::filesystem::create_directory(mail);
    writeFile(mail + "33020E14.pop", "earlier message\r\n");
    int before = openDescriptors();
    {
        MsgStoreFolder read;
        EXPECT_EQ(msgStoreReadFolder(mail, read), 0);
        ASSERT_GE(read.fd, 0);
        MsgStoreFolder folder = std::move(read);
        EXPECT_EQ(read.fd, -1);
        EXPECT_EQ(openDescriptors(), before + 1);
        std::filesystem::rename(dir + "/mail", dir + "/moved");
        std::filesystem::create_directory(mail);

        MsgStoreFile file;
        ASSERT_TRUE(msgStoreCreate(file, folder, mail));
        msgStoreAddLine(file, "new message");
        ASSERT_EQ(msgStoreFinish(file), 0);
        EXPECT_EQ(msgStorePlace(file, folder, mail, "33020E14.pop"), EEXIST);
        EXPECT_EQ(readFile(dir + "/moved/33020E14.pop"), "earlier message\r\n");
        EXPECT_EQ(msgStoreUnplace(file, folder, mail, "33020E14.pop"), ENOENT);
        ASSERT_EQ(msgStorePlace(file, folder, mail, "33020E15.pop"), 0);
        EXPECT_EQ(msgStoreSyncFolder(folder, mail), 0);
        EXPECT_EQ(readFile(dir + "/moved/33020E15.pop"), "new message\r\n");
        EXPECT_TRUE(namesIn(mail).empty()) << "nothing goes to the path's new directory";
        EXPECT_EQ(msgStoreUnplace(file, folder, mail, "33020E15.pop"), 0);
        EXPECT_EQ(namesIn(dir + "/moved"), std::vector<std::string>{"33020E14.pop"});
    }
    EXPECT_EQ(openDescriptors(), before);

    MsgStoreFolder missing;
    EXPECT_EQ(msgStoreReadFolder(dir + "/missing/", missing), 0);
    EXPECT_EQ(missing.fd, -1);
    MsgStoreFile file;
    EXPECT_FALSE(msgStoreCreate(file, missing, dir + "/missing/"));
    EXPECT_EQ(msgStoreSyncFolder(missing, dir + "/missing/"), ENOENT);
    ASSERT_TRUE(msgStoreCreate(file, missing, mail)) << "by the path where none is held";
    msgStoreAddLine(file, "by path");
    ASSERT_EQ(msgStoreFinish(file), 0);
    EXPECT_EQ(msgStorePlace(file, missing, mail, "33020E16.pop"), 0);
    EXPECT_EQ(msgStoreSyncFolder(missing, mail), 0);
    EXPECT_EQ(readFile(mail + "33020E16.pop"), "by path\r\n");
    removeTree(dir);
}

} // namespace
