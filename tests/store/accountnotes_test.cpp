// tests/store/accountnotes_test.cpp — the account notes on disk: what is believed when read back,
// and the file a save leaves.
#include "store/accountnotes.h"
#include "store/uidstate.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

const std::string kTitle = "quorbel account notes 1\n";

// Notes the program wrote read back whole; anything else on a short line makes the notes
// unbelieved (empty), never a number read another way (a sign, a wrapped value, a wide CRC).
TEST(AccountNotes, ReadsOnlyNotesAsTheyAreWritten) {
    struct Case {
        const char* name;
        std::string text;
        bool believed;
    } cases[] = {
        {"as written",
         kTitle + "lockstep\ntop-unstuffed\nshort uid:a 100 40 4294967295 33020E14.pop\n", true},
        {"a sign", kTitle + "short uid:a -1 40 7 -\n", false},
        {"a word of no note", kTitle + "top-unstuffed yes\nshort uid:a 100 40 7 -\n", false},
        {"a plus sign", kTitle + "short uid:a +100 40 7 -\n", false},
        {"a crc wider than 32 bits", kTitle + "short uid:a 100 40 4294967296 -\n", false},
        {"all of it received", kTitle + "short uid:a 100 100 7 -\n", false},
        {"a field too many", kTitle + "short uid:a 100 40 7 - x\n", false},
        {"no digits", kTitle + "short uid:a 1e2 40 7 -\n", false},
    };
    std::string dir = makeTestDir("notes-read");
    std::string mail = dir + "/";
    std::string path = mail + uidStateBaseName("pop.example.org", "alice") + ".notes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        ::chmod(path.c_str(), 0600);
        AccountNotes notes;
        accountNotesLoad(notes, mail, "pop.example.org", "alice");
        EXPECT_EQ(!notes.shorts.empty(), c.believed);
        EXPECT_EQ(notes.topUnstuffed, c.believed);
        if (c.believed) {
            EXPECT_TRUE(notes.lockstep);
            ASSERT_EQ(notes.shorts.size(), 1u);
            EXPECT_EQ(notes.shorts[0].key, "uid:a");
            EXPECT_EQ(notes.shorts[0].announced, 100u);
            EXPECT_EQ(notes.shorts[0].received, 40u);
            EXPECT_EQ(notes.shorts[0].crc, 4294967295u);
            EXPECT_EQ(notes.shorts[0].name, "33020E14.pop");
        }
    }
    removeTree(dir);
}

// A save replaces the notes whole, private to the user, with nothing left beside them.
TEST(AccountNotes, SaveLeavesThePrivateNotesAlone) {
    std::string dir = makeTestDir("notes-save");
    std::string mail = dir + "/";
    AccountNotes notes;
    accountNotesLoad(notes, mail, "pop.example.org", "alice");
    ShortText text;
    text.key = "uid:b";
    text.announced = 900;
    text.received = 512;
    text.crc = 77;
    accountNotesPutShort(notes, text);
    ::umask(0);
    ASSERT_TRUE(accountNotesSave(notes, false));
    ::umask(022);
    EXPECT_EQ(readFile(notes.path), kTitle + "short uid:b 900 512 77 -\n");
    struct stat st {};
    ASSERT_EQ(::stat(notes.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    removeTree(dir);
}

} // namespace
