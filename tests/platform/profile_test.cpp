// The profile stand-in: exact values, names it refuses, list form, file rewrites.
#include "platform/profile.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests a profile store kept in GLib's key-file form, both as text in memory and as files. A
// handle is opened, queried or written, and closed; for a file, the close is what writes the
// changes, so a failed write shows in its result and not in the write calls. The helpers here turn
// the query results into strings and name lists. One table of difficult values serves both the
// text and the file round trips.
std::string valueOf(HINI hini, const char* app, const char* key) {
    // The longest value tested has 5001 characters and fits with its NUL. Filling the buffer with
    // x means that the end of the string has to come from the query.
    std::vector<char> buffer(8192, 'x');
    // The default is unlike the values tested, so a missing key is not taken for an empty one.
    PrfQueryProfileString(hini, app, key, "-none-", buffer.data(),
                          static_cast<ULONG>(buffer.size()));
    return buffer.data();
}

// The list a query stored, as names; the list must end inside `size` bytes.
std::vector<std::string> namesOf(const char* list, ULONG size) {
    std::vector<std::string> names;
    std::size_t at = 0;
    // A list is names that each end in a NUL, with one more NUL after the last. For "b", "a", "c"
    // the names start at 0, 2 and 4, and the NUL at 6 ends the walk; the size is then 7. An empty
    // list is a single NUL.
    while (at < size && list[at] != '\0') {
        // The search for the NUL is bounded by what is left of the list, so a missing one is
        // reported and not read past.
        std::size_t length = strnlen(list + at, size - at);
        EXPECT_LT(at + length, size) << "name not terminated inside the list";
        names.emplace_back(list + at, length);
        at += length + 1;
    }
    EXPECT_LT(at, size) << "list not ended inside the stored bytes";
    return names;
}

std::vector<std::string> applicationsOf(HINI hini) {
    char list[4096];
    // The size goes in as the room in the buffer and comes back as the bytes stored.
    ULONG size = sizeof list;
    // With no application and no key the query lists the applications; true means that the list
    // was complete.
    EXPECT_TRUE(PrfQueryProfileData(hini, nullptr, nullptr, list, &size));
    return namesOf(list, size);
}

std::vector<std::string> keysOf(HINI hini, const char* app) {
    char list[4096];
    ULONG size = sizeof list;
    // An application with a null key lists that application's keys.
    EXPECT_TRUE(PrfQueryProfileData(hini, app, nullptr, list, &size));
    return namesOf(list, size);
}

class ProfileFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("profile"); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

// The name labels a failure and is also the key in the file round trip, so names must differ from
// each other and be valid keys: no '=', no brackets and no blanks at either end.
struct ValueCase {
    const char* name;
    std::string value;
};

// Each value holds something that the file form would lose or misread if written bare: blanks at
// the ends, line ends, backslashes, or bytes that are not UTF-8. Values are passed as C strings,
// so none can hold a NUL.
const ValueCase kValueCases[] = {
    {"plain", "quorbel.exe"},
    {"blanks at the start", "  lead"},
    {"blanks at the end", "trail  "},
    {"blanks only", "   "},
    {"empty", ""},
    {"equals hash semicolon", "a=b #c ;d"},
    {"leading hash", "#not a comment"},
    {"leading semicolon", ";x"},
    {"quotes", "\"double\" 'single'"},
    {"backslashes", "c:\\dir\\ \\s\\n\\"},
    {"lone trailing backslash", "end\\"},
    {"line ends and tab", "one\ntwo\r\nthree\tfour\r"},
    {"utf-8", "Grüße, 日本語 ✓"},
    {"8-bit text", "pa\xe9\xff\xfess"},
    {"other control characters", "\x01\x1b[31m\x7f"},
    {"leading tab", "\tx"},
    {"long", std::string(5000, 'v') + "!"},
};

TEST(ProfileValues, RoundTripExactlyThroughTheProfileText) {
    // Every profile call takes a null handle, so a case that fails goes on to its end and the
    // loop to the next case.
    for (const auto& c : kValueCases) {
        SCOPED_TRACE(c.name);
        HINI hini = prfOpenProfileText("");
        EXPECT_NE(hini, kPrfNullHandle);
        EXPECT_TRUE(PrfWriteProfileString(hini, "App", "Key", c.value.c_str())) << c.name;
        // Read once from the open profile and once from its text opened anew, so a failure tells
        // whether the write or the stored form is at fault.
        EXPECT_EQ(valueOf(hini, "App", "Key"), c.value) << c.name;
        std::string text = prfProfileText(hini);
        PrfCloseProfile(hini);

        HINI again = prfOpenProfileText(text);
        EXPECT_NE(again, kPrfNullHandle) << c.name << "\n" << text;
        EXPECT_EQ(valueOf(again, "App", "Key"), c.value) << c.name << "\n" << text;
        // The stored form stays one line, so nothing from a value can start a group or key.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << c.name << "\n" << text;
        PrfCloseProfile(again);
    }
}

TEST(ProfileValues, StoredWithTheKeyFileStringEscapes) {
    HINI hini = prfOpenProfileText("");
    // Blanks at both ends become "\s" while those between words stay as they are.
    PrfWriteProfileString(hini, "G", "s", "  lead and trail  ");
    PrfWriteProfileString(hini, "G", "q", "a=b#c;d\"e'f\\g\nh\ti\rj ü");
    // Backslash, line feed, tab and carriage return are escaped. The equals sign, hash, semicolon
    // and quotes stay bare, since the line is split at its first '='.
    EXPECT_EQ(prfProfileText(hini), "[G]\n"
                                    "s=\\s\\slead and trail\\s\\s\n"
                                    "q=a=b#c;d\"e'f\\\\g\\nh\\ti\\rj ü\n");
    PrfCloseProfile(hini);

    // Text in the form GLib's own string writer gives, trailing blanks left bare.
    HINI written = prfOpenProfileText("[G]\ns=\\s\\slead and trail  \n"
                                      "q=a=b#c;d\"e'f\\\\g\\nh\ti\\rj ü\n"
                                      "odd=a\\qb\n");
    ASSERT_NE(written, kPrfNullHandle);
    EXPECT_EQ(valueOf(written, "G", "s"), "  lead and trail  ");
    // The tab stands bare in this text and reads the same as an escaped one.
    EXPECT_EQ(valueOf(written, "G", "q"), "a=b#c;d\"e'f\\g\nh\ti\rj ü");
    EXPECT_EQ(valueOf(written, "G", "odd"), "a\\qb") << "an unknown escape reads as it stands";
    PrfCloseProfile(written);
}

TEST(ProfileNames, RefusedWhenAKeyFileCannotHoldThem) {
    struct NameCase {
        const char* app;
        const char* key;
        const char* value;
    };
    // An application name may not be empty or hold brackets or control characters. A key may in
    // addition hold no '=', begin with no hash and have no blank at either end. A value starting
    // with a form feed is refused because key files have no escape for it and the reader skips
    // white space before a value.
    const NameCase refused[] = {
        {"", "k", "v"},
        {"a[b", "k", "v"},
        {"a]b", "k", "v"},
        {"a\nb", "k", "v"},
        {"a\x7f", "k", "v"},
        {"A", "", "v"},
        {"A", "k=1", "v"},
        {"A", "#k", "v"},
        {"A", " k", "v"},
        {"A", "k ", "v"},
        {"A", "k[de]", "v"},
        {"A", "k]", "v"},
        {"A", "k\tk", "v"},
        {"A", "k\n", "v"},
        {"A", "k", "\fform feed first"},
        // In the first application any other encoding would make the text unreadable.
        {"A", "Encoding", "latin1"},
        {"A", "Encoding", ""},
        {"A", "Encoding", "UTF-8 "},
    };
    for (const auto& c : refused) {
        // Each case begins with one known key, so a refused write that still changed something
        // shows in the text.
        HINI hini = prfOpenProfileText("[A]\nold=1\n");
        EXPECT_FALSE(PrfWriteProfileString(hini, c.app, c.key, c.value)) << c.app << "/" << c.key;
        EXPECT_EQ(prfProfileText(hini), "[A]\nold=1\n") << c.app << "/" << c.key;
        PrfCloseProfile(hini);
    }
    // A null handle makes the write return false and do nothing else, which lets callers go on
    // after a failed open.
    EXPECT_FALSE(PrfWriteProfileString(kPrfNullHandle, "A", "k", "v"));
    HINI empty = prfOpenProfileText("");
    EXPECT_FALSE(PrfWriteProfileString(empty, nullptr, "k", "v"));
    PrfCloseProfile(empty);

    // Names just inside the rules read back exactly after a round trip through the text.
    HINI hini = prfOpenProfileText("");
    // Blanks at the ends and a leading hash are fine in an application name, because the brackets
    // mark where it begins and ends. A key may begin with a semicolon, as only a hash starts a
    // comment.
    const char* apps[] = {" spaced app ", "#hash", "Grüße", "a=b;c"};
    const char* keys[] = {"a b", "x#y", ";k", "ключ", "Mailer Options"};
    for (const char* app : apps) {
        for (const char* key : keys) {
            // The value is the application's own name, so a read that lands in the wrong
            // application is noticed.
            EXPECT_TRUE(PrfWriteProfileString(hini, app, key, app)) << app << "/" << key;
        }
    }
    HINI again = prfOpenProfileText(prfProfileText(hini));
    PrfCloseProfile(hini);
    // The order is that of the first writes and survives the trip through the text.
    EXPECT_EQ(applicationsOf(again), std::vector<std::string>(std::begin(apps), std::end(apps)));
    for (const char* app : apps) {
        EXPECT_EQ(keysOf(again, app), std::vector<std::string>(std::begin(keys), std::end(keys)));
        EXPECT_EQ(valueOf(again, app, "x#y"), app);
    }
    PrfCloseProfile(again);
}

TEST(ProfileText, ParseErrorsAndAcceptedShapes) {
    struct TextCase {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The NUL row gives its length, 10, as the literal would otherwise end inside the value. A
    // byte order mark is not skipped: it makes the first line something other than a group.
    const TextCase cases[] = {
        {"empty", "", true},
        {"comments only", "# note\n\n# other\n", true},
        {"crlf lines", "[A]\r\nk=v\r\n", true},
        {"no final line end", "[A]\nk=v", true},
        {"line that is no pair", "[A]\njunk\n", false},
        {"key before any group", "k=v\n[A]\n", false},
        {"nul byte", std::string("[A]\nk=a\0b\n", 10), false},
        {"byte order mark", "\xef\xbb\xbf[A]\nk=v\n", false},
        {"unclosed group", "[A\nk=v\n", false},
    };
    for (const auto& c : cases) {
        PrfOpenStatus status;
        HINI hini = prfOpenProfileText(c.text, &status);
        EXPECT_EQ(hini != kPrfNullHandle, c.accepted) << c.name;
        // A text opened from memory counts as a found file when it can be read, so the status
        // means the same as for a file on disk.
        EXPECT_EQ(status.fileFound, c.accepted) << c.name;
        EXPECT_EQ(status.reason, c.accepted ? "" : "Not in profile format") << c.name;
        if (hini != kPrfNullHandle) {
            PrfCloseProfile(hini);
        }
    }
    HINI crlf = prfOpenProfileText("[A]\r\nk=v  \r\n");
    EXPECT_EQ(valueOf(crlf, "A", "k"), "v  ") << "the CR of a CR LF is no part of the value";
    PrfCloseProfile(crlf);
}

TEST(ProfileText, LinesEndingInACarriageReturnKeepItThroughRewrites) {
    // Just one CR before a line feed belongs to the line end. "v", CR, CR, LF therefore reads as
    // "v" with one CR, while two CRs at the very end of the text, with no line feed, both belong
    // to the value.
    struct CrCase {
        const char* name;
        std::string text;
        std::string value; // of A/k as first read
    };
    const CrCase cases[] = {
        {"last line without a line end", "[A]\nk=v\r\r", "v\r\r"},
        {"two CRs before the line feed", "[A]\nk=v\r\r\nz=1\n", "v\r"},
        {"comment ending in a CR", "# note\r\r\n[A]\nk=v\n", "v"},
        {"CR in the middle", "[A]\nk=a\rb\r\n", "a\rb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HINI hini = prfOpenProfileText(c.text);
        EXPECT_NE(hini, kPrfNullHandle) << c.name;
        EXPECT_EQ(valueOf(hini, "A", "k"), c.value) << c.name;
        std::string text = prfProfileText(hini);
        PrfCloseProfile(hini);

        HINI again = prfOpenProfileText(text);
        EXPECT_NE(again, kPrfNullHandle) << c.name;
        EXPECT_EQ(valueOf(again, "A", "k"), c.value) << c.name;
        // The first rewrite may bring the text into the writer's own form; from then on it must
        // not change, or each save would wear the value down a little more.
        EXPECT_EQ(prfProfileText(again), text) << c.name << ": the text changes on a rewrite";
        PrfCloseProfile(again);
    }
}

TEST(ProfileLists, InFileOrderWithEachNameOnce) {
    // The second [zeta] block joins the first, so its key c is listed after b and a. The doubled b
    // keeps its first place in the list but has the later value.
    HINI hini = prfOpenProfileText("# head\n[zeta]\nb=1\na=2\nb=3\n[alpha]\n[mid]\nName[de]=x\n"
                                   "Name=y\n[zeta]\nc=4\n");
    ASSERT_NE(hini, kPrfNullHandle);
    char list[64];
    ULONG size = sizeof list;
    ASSERT_TRUE(PrfQueryProfileData(hini, nullptr, nullptr, list, &size));
    EXPECT_EQ(std::string(list, size), std::string("zeta\0alpha\0mid\0\0", 16));
    // Names with their NULs take 5, 6 and 4 bytes, and the NUL that ends the list makes 16.
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(keysOf(hini, "zeta"), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(valueOf(hini, "zeta", "b"), "3") << "the later of two equal keys holds";
    EXPECT_EQ(keysOf(hini, "alpha"), std::vector<std::string>{});
    EXPECT_EQ(keysOf(hini, "mid"), (std::vector<std::string>{"Name[de]", "Name"}));

    size = sizeof list;
    // An unknown application gives false but still stores an ended, empty list of one byte, so a
    // caller that ignores the result reads no old content.
    EXPECT_FALSE(PrfQueryProfileData(hini, "absent", nullptr, list, &size));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');

    size = 0;
    // The size passed in has no meaning with a null buffer: 0 goes in and the room needed comes
    // out.
    EXPECT_TRUE(PrfQueryProfileData(hini, nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(size, 16u) << "a null buffer asks for the size of the whole list";
    PrfCloseProfile(hini);
}

TEST(ProfileLists, StopInsideTheBufferWithWholeNames) {
    HINI hini = prfOpenProfileText("[aaa]\n[bbbb]\n[cc]\n");
    // The whole list needs 4 + 5 + 3 + 1 = 13 bytes. A name is stored only if its own NUL and the
    // list's last NUL fit too: after "aaa" the next name needs 4 + 5 + 1 = 10, so a buffer of 9
    // stops at the first name with 5 bytes used.
    struct SizeCase {
        ULONG size;
        std::string stored;
        bool complete;
    };
    const SizeCase cases[] = {
        {0, "", false},
        {1, std::string("\0", 1), false},
        {5, std::string("aaa\0\0", 5), false},
        {9, std::string("aaa\0\0", 5), false},
        {10, std::string("aaa\0bbbb\0\0", 10), false},
        {12, std::string("aaa\0bbbb\0\0", 10), false},
        {13, std::string("aaa\0bbbb\0cc\0\0", 13), true},
    };
    for (const auto& c : cases) {
        char buffer[32];
        // The buffer is larger than any size passed, and the marks behind that size show a write
        // beyond it.
        std::memset(buffer, '#', sizeof buffer);
        ULONG size = c.size;
        EXPECT_EQ(PrfQueryProfileData(hini, nullptr, nullptr, buffer, &size), c.complete) << c.size;
        // The size comes back as the bytes used and not as the room given: 12 goes in and 10 comes
        // out.
        EXPECT_EQ(std::string(buffer, size), c.stored) << c.size;
        EXPECT_EQ(std::string(buffer + c.size, sizeof buffer - c.size),
                  std::string(sizeof buffer - c.size, '#'))
            << "written past a buffer of " << c.size;
    }
    PrfCloseProfile(hini);
}

TEST(ProfileStrings, DefaultForMissingAndCutInsideTheBuffer) {
    HINI hini = prfOpenProfileText("[A]\nk=0123456789\n");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // Five bytes hold four characters and the NUL, and the count returned includes that NUL. The
    // sixth byte must keep its mark.
    EXPECT_EQ(PrfQueryProfileString(hini, "A", "k", "-Unknown-", buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 6), std::string("0123\0#", 6));
    EXPECT_EQ(PrfQueryProfileString(hini, "A", "k", "-Unknown-", buffer, 16), 11u);
    EXPECT_STREQ(buffer, "0123456789");
    // The default is copied and counted like a stored value: nine characters and the NUL.
    EXPECT_EQ(PrfQueryProfileString(hini, "A", "none", "-Unknown-", buffer, 16), 10u);
    EXPECT_STREQ(buffer, "-Unknown-");
    // A null default acts as an empty text, which still stores and counts its NUL.
    EXPECT_EQ(PrfQueryProfileString(hini, "B", "k", nullptr, buffer, 16), 1u);
    EXPECT_STREQ(buffer, "");
    // With no room not even the NUL is written, so the count is 0.
    EXPECT_EQ(PrfQueryProfileString(hini, "A", "k", "", buffer, 0), 0u);

    ULONG size = sizeof buffer;
    EXPECT_TRUE(PrfQueryProfileData(hini, "A", "k", buffer, &size));
    EXPECT_EQ(std::string(buffer, size), std::string("0123456789\0", 11));
    size = 4;
    // Unlike the string query, the data query reports a value that does not fit by returning
    // false.
    EXPECT_FALSE(PrfQueryProfileData(hini, "A", "k", buffer, &size));
    EXPECT_EQ(size, 4u);
    PrfCloseProfile(hini);
}

// The key file reader keeps every copy of a doubled key and replaces only the last, so the
// older copies would outlive every write. One copy is kept, where the first stood.
TEST(ProfileWrites, DoubledKeysAreOneKeyForWritesAndRemovals) {
    struct Case {
        const char* name;
        std::string text;
        const char* value; // written to A/k; nullptr removes it
        std::string expected;
    };
    // The new value takes the place of the first copy: k=old1, x=1, k=old2 becomes k=new, x=1.
    // Doubled groups are joined at the first one, so y moves up beside k. The writer also turns CR
    // LF into LF, drops blanks before a key and ends the last line.
    const Case cases[] = {
        {"doubled key replaced", "[A]\nk=old1\nx=1\nk = old2\n", "new", "[A]\nk=new\nx=1\n"},
        {"doubled key removed", "[A]\nk=old1\nx=1\nk=old2\n", nullptr, "[A]\nx=1\n"},
        {"key doubled across doubled groups", "[A]\nk=old1\n[B]\nk=b\n[A]\ny=2\nk=old2", "new",
         "[A]\nk=new\ny=2\n\n[B]\nk=b\n"},
        {"CR LF file, blanks before the key", "[A]\r\n  k=old1\r\nk=old2\r\n", "new",
         "[A]\nk=new\n"},
        {"translations are keys of their own", "[A]\nk[de]=alt\nk=old1\nk=old2\n", "new",
         "[A]\nk[de]=alt\nk=new\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HINI hini = prfOpenProfileText(c.text);
        EXPECT_NE(hini, kPrfNullHandle);
        // Before the write the last copy is the one that counts, even though the new value will
        // stand where the first was.
        EXPECT_EQ(valueOf(hini, "A", "k"), c.text.find("old2") != std::string::npos ? "old2" : "");
        EXPECT_TRUE(PrfWriteProfileString(hini, "A", "k", c.value));
        EXPECT_EQ(prfProfileText(hini), c.expected);
        PrfCloseProfile(hini);
    }
}

TEST(ProfileWrites, NullValueRemovesKeyAndNullKeyRemovesApplication) {
    HINI hini = prfOpenProfileText("[A]\nx=1\ny=2\n[B]\nz=3\n");
    EXPECT_TRUE(PrfWriteProfileString(hini, "A", "x", nullptr));
    EXPECT_TRUE(PrfWriteProfileString(hini, "B", nullptr, nullptr));
    // Removing a key that is not there succeeds, as the wanted state already holds.
    EXPECT_TRUE(PrfWriteProfileString(hini, "A", "gone", nullptr));
    EXPECT_EQ(prfProfileText(hini), "[A]\ny=2\n");
    PrfCloseProfile(hini);

    // An encoding other than UTF-8 is only readable outside the first application, so that
    // application stays while the next one holds such a key.
    const std::string encoded = "[A]\nx=1\n[B]\nEncoding=latin1\n[C]\nEncoding=UTF-8\n";
    HINI latin = prfOpenProfileText(encoded);
    ASSERT_NE(latin, kPrfNullHandle);
    // Taking A away would put B with its latin1 first, and the text could then not be opened
    // again, so the removal is refused.
    EXPECT_FALSE(PrfWriteProfileString(latin, "A", nullptr, nullptr));
    EXPECT_TRUE(PrfWriteProfileString(latin, "B", nullptr, nullptr));
    // The same removal passes now that B is gone: C moves to the front, and its encoding is UTF-8.
    EXPECT_TRUE(PrfWriteProfileString(latin, "A", nullptr, nullptr));
    // The encoding's name is compared without regard to case, and is stored as the caller wrote
    // it.
    EXPECT_TRUE(PrfWriteProfileString(latin, "C", "Encoding", "utf-8"));
    EXPECT_EQ(prfProfileText(latin), "[C]\nEncoding=utf-8\n");
    HINI again = prfOpenProfileText(prfProfileText(latin));
    EXPECT_NE(again, kPrfNullHandle);
    PrfCloseProfile(again);
    PrfCloseProfile(latin);
}

TEST_F(ProfileFileTest, MissingFileIsAnEmptyProfileAndMadeOnlyWhenChanged) {
    std::string path = dir + "/new.ini";
    PrfOpenStatus status;
    // A missing file still gives a usable handle; just the status tells it from an empty file.
    HINI hini = PrfOpenProfile(0, path.c_str(), &status);
    ASSERT_NE(hini, kPrfNullHandle);
    EXPECT_FALSE(status.fileFound);
    EXPECT_EQ(status.reason, "No such file or directory");
    EXPECT_EQ(applicationsOf(hini), std::vector<std::string>{});
    EXPECT_TRUE(PrfCloseProfile(hini));
    EXPECT_FALSE(fileExists(path)) << "an unchanged profile creates nothing";

    ::umask(0);
    // With the umask at 0 the new file gets exactly the mode the writer asks for, so the 0600
    // below cannot be the umask's doing.
    hini = PrfOpenProfile(0, path.c_str());
    PrfWriteProfileString(hini, "VRL", "Mailer Options", "-s host user secret");
    std::string reason;
    // The file is written here, so this result and its reason are the only word a caller gets on
    // whether the settings were saved.
    EXPECT_TRUE(PrfCloseProfile(hini, &reason)) << reason;
    ::umask(022);
    EXPECT_EQ(readFile(path), "[VRL]\nMailer Options=-s host user secret\n");
    EXPECT_EQ(fileModeOf(path), 0600u) << "a new profile may hold a password";
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"new.ini"}) << "no temporary file left";
}

TEST_F(ProfileFileTest, RewriteKeepsModeOtherContentAndReplacesTheFileWhole) {
    std::string path = dir + "/user.ini";
    const std::string before = "# the mail reader's settings\n[Window]\nPos=1 2 3\n\n"
                               "[VRL]\nFolder=in\nTitle[de]=Post\nMailer Name=old.exe\n";
    writeFile(path, before);
    ::chmod(path.c_str(), 0640);
    // A second hard link keeps hold of the old file's content; a rewrite in place would show
    // through it.
    std::string oldCopy = dir + "/link-to-old";
    ASSERT_EQ(::link(path.c_str(), oldCopy.c_str()), 0);

    PrfOpenStatus status;
    HINI hini = PrfOpenProfile(0, path.c_str(), &status);
    ASSERT_NE(hini, kPrfNullHandle) << status.reason;
    EXPECT_TRUE(status.fileFound);
    // An existing key keeps its place in the group, and a new one goes to the group's end.
    PrfWriteProfileString(hini, "VRL", "Mailer Name", "quorbel.exe");
    PrfWriteProfileString(hini, "VRL", "Mailer Options", "-s h u p");
    EXPECT_TRUE(PrfCloseProfile(hini));

    // The key file writer sets a blank line before each group; nothing else changes.
    EXPECT_EQ(readFile(path), "# the mail reader's settings\n\n[Window]\nPos=1 2 3\n\n"
                              "[VRL]\nFolder=in\nTitle[de]=Post\nMailer Name=quorbel.exe\n"
                              "Mailer Options=-s h u p\n");
    // The replacement is a new file, so the old mode has to be carried over to it; the 0600 of a
    // new profile would shut out the group that could read this one.
    EXPECT_EQ(fileModeOf(path), 0640u);
    // A new file was renamed into place: the old one, still linked, was never written into.
    EXPECT_EQ(readFile(oldCopy), before);
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"link-to-old", "user.ini"}));
}

TEST_F(ProfileFileTest, RewriteThroughASymbolicLinkKeepsTheLink) {
    std::string target = dir + "/real.ini";
    std::string link = dir + "/link.ini";
    writeFile(target, "[A]\nk=1\n");
    // The link's target is relative to the link's own folder, so the writer has to resolve it from
    // there and not from the working directory.
    ASSERT_EQ(::symlink("real.ini", link.c_str()), 0);
    HINI hini = PrfOpenProfile(0, link.c_str());
    PrfWriteProfileString(hini, "A", "k", "2");
    EXPECT_TRUE(PrfCloseProfile(hini));
    struct stat st {};
    // lstat looks at the link itself. A rename onto the link's path would have put a regular file
    // in its place and left the target with its old value.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), "[A]\nk=2\n");
}

TEST_F(ProfileFileTest, FilesThatCannotBeReadOrWrittenAreLeftAsTheyWere) {
    std::string junk = dir + "/junk.ini";
    writeFile(junk, "not a profile\n");
    std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct OpenCase {
        std::string path;
        const char* reason;
    };
    // None of these gives a handle, so no later close can write over what stands there. The FIFO
    // has no writer, so the open must find out what it is without waiting for one.
    const OpenCase unreadable[] = {
        {junk, "Not in profile format"},
        {dir, "Is a directory"},
        {fifo, "Not a regular file"},
        {junk + "/below", "Not a directory"},
    };
    for (const auto& c : unreadable) {
        PrfOpenStatus status;
        EXPECT_EQ(PrfOpenProfile(0, c.path.c_str(), &status), kPrfNullHandle) << c.path;
        EXPECT_EQ(status.reason, c.reason) << c.path;
    }
    EXPECT_EQ(readFile(junk), "not a profile\n");

    std::string readOnly = dir + "/readonly.ini";
    writeFile(readOnly, "[A]\nk=1\n");
    ::chmod(readOnly.c_str(), 0444);
    // Both profiles open and fail only at the close: the first file can be read but not written,
    // and the second is missing, which by itself is no error. A rename needs rights on the folder
    // alone, so the read-only file keeps its content only because its own mode is respected too.
    const std::pair<std::string, const char*> unwritable[] = {
        {readOnly, "Permission denied"},
        {dir + "/nodir/p.ini", "No such file or directory"},
    };
    for (const auto& [path, reason] : unwritable) {
        HINI hini = PrfOpenProfile(0, path.c_str());
        EXPECT_NE(hini, kPrfNullHandle) << path;
        PrfWriteProfileString(hini, "A", "k", "2");
        std::string why;
        EXPECT_FALSE(PrfCloseProfile(hini, &why)) << path;
        EXPECT_EQ(why, reason) << path;
    }
    EXPECT_EQ(readFile(readOnly), "[A]\nk=1\n");
    EXPECT_EQ(fileModeOf(readOnly), 0444u);
    // Neither the temporary file of a failed write nor the missing folder may turn up here.
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"fifo.ini", "junk.ini", "readonly.ini"}));
}

TEST_F(ProfileFileTest, ValuesRoundTripThroughTheFile) {
    std::string path = dir + "/values.ini";
    HINI hini = PrfOpenProfile(0, path.c_str());
    for (const auto& c : kValueCases) {
        // All values go into one application, so a value that spilled over its line would also
        // damage its neighbours.
        EXPECT_TRUE(PrfWriteProfileString(hini, "Values", c.name, c.value.c_str())) << c.name;
    }
    // Ends the test on failure, as there would be no file for the second open to read the values
    // from.
    ASSERT_TRUE(PrfCloseProfile(hini));
    hini = PrfOpenProfile(0, path.c_str());
    ASSERT_NE(hini, kPrfNullHandle);
    for (const auto& c : kValueCases) {
        EXPECT_EQ(valueOf(hini, "Values", c.name), c.value) << c.name;
    }
    PrfCloseProfile(hini);
}

} // namespace
