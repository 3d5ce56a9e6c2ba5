// Header scanner: the line rules on literal lines, and whole message files read in text mode.
#include "msgindex/headerscan.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the header scanner from single lines up to whole files, comparing its results as flat
// strings. The line tests feed literals through scanLines into a fresh entry and render it with
// sender, recipient and dateOf, so one comparison covers several fields. The file tests write
// bytes into a directory of their own and call parseMessage; the cases of textModeCases are also
// fed piece by piece through the HeaderScan calls, which must agree with the file result. Trace
// settings are process-wide, so the fixture switches tracing off before each test and the one test
// that needs it switches it on.
struct EntryDeleter {
    // unique_ptr calls this only for a non-null pointer, so the null that parseMessage returns for
    // a rejected message can be held in an EntryPtr as well.
    void operator()(IndexEntry* e) const { freeIndexEntry(e); }
};
using EntryPtr = std::unique_ptr<IndexEntry, EntryDeleter>;

// All lines go into the same entry in order, so a later line meets the fields an earlier one left.
// The tests of repeated lines depend on that.
EntryPtr scanLines(const std::vector<std::string>& lines) {
    EntryPtr entry(newIndexEntry());
    for (const auto& line : lines) {
        scanHeaderLine(*entry, line);
    }
    return entry;
}

// An owned text as the tests spell it: "<none>" tells none apart from an empty text.
std::string owned(const char* text) {
    // The null check has to come first, because building a std::string from a null pointer is
    // undefined.
    return text == nullptr ? "<none>" : text;
}

std::string sender(const IndexEntry& e) {
    return owned(e.fromname) + "|" + owned(e.fromaddr) + "|" + e.fromuser + "|" + e.fromnode;
}
std::string recipient(const IndexEntry& e) {
    return owned(e.toname) + "|" + owned(e.toaddr) + "|" + e.touser + "|" + e.tonode;
}
// Numbers are printed without padding, so a time of 09:05 shows as "9:5". The year is the stored
// one, not the one in the header: 2026 shows as 126.
std::string dateOf(const IndexEntry& e) {
    return std::to_string(e.day) + " " + std::to_string(e.month) + " " + std::to_string(e.year) +
           " " + std::to_string(e.hour) + ":" + std::to_string(e.minute);
}

// The rendering of a side that no line has touched. Cases use it for the opposite side too, which
// proves that a From line leaves the recipient alone and the other way round.
const std::string kNoParty = "<none>|<none>||";

// Both sides are spelled out in every case, so a value that lands in the wrong party fails the
// test even when the intended party is right.
struct PartyCase {
    const char* name;
    std::vector<std::string> lines;
    std::string from; // name|addr|user|node
    std::string to;
};

TEST(ScanHeaderLine, FromAndToLines) {
    // Without a "<" the whole value, less its first comment, is the address and is copied as the
    // name. The user is the text before the first "@" that follows any leading ones, and the node
    // is all that comes after it, each cut to 8 characters. So "a@b, c@d" gives user "a" and node
    // "b, c@d", and "abcdefghijk@nodenamelong" gives "abcdefgh" and "nodename".
    const PartyCase cases[] = {
        {"name and address",
         {"From: Night Desk <user@node>"},
         "Night Desk|user@node|user|node",
         kNoParty},
        {"quoted name",
         {"From: \"Night Desk\" <user@node>"},
         "Night Desk|user@node|user|node",
         kNoParty},
        {"comment dropped, name copies the address",
         {"From: user@node (Night Desk)"},
         "user@node|user@node|user|node",
         kNoParty},
        {"angle brackets alone give an empty name",
         {"From: <user@node>"},
         "|user@node|user|node",
         kNoParty},
        {"no node", {"From: user"}, "user|user|user|", kNoParty},
        {"user and node cut to 8",
         {"From: abcdefghijk@nodenamelong"},
         "abcdefghijk@nodenamelong|abcdefghijk@nodenamelong|abcdefgh|nodename",
         kNoParty},
        {"unclosed comment ends the value",
         {"From: user@node (Night"},
         "user@node|user@node|user|node",
         kNoParty},
        {"only the first comment goes",
         {"From: (Desk) user@node (b)"},
         "user@node (b)|user@node (b)|user|node (b)",
         kNoParty},
        {"text after > ignored",
         {"From: Desk <user@node> (x) y"},
         "Desk|user@node|user|node",
         kNoParty},
        {"no > takes the rest", {"From: Desk <user@node  "}, "Desk|user@node|user|node", kNoParty},
        {"tabs are not blanks",
         {"From:\tuser@node"},
         "\tuser@node|\tuser@node|\tuser|node",
         kNoParty},
        {"blanks after @ skipped for the node",
         {"From: D <user@  node>"},
         "D|user@  node|user|node",
         kNoParty},
        {"leading @ skipped for the user",
         {"From: @@user@node"},
         "@@user@node|@@user@node|user|node",
         kNoParty},
        {"% and ! do not separate",
         {"From: host!user%relay@node"},
         "host!user%relay@node|host!user%relay@node|host!use|node",
         kNoParty},
        {"To fills the recipient",
         {"To: Reader <reader@desk>"},
         kNoParty,
         "Reader|reader@desk|reader|desk"},
        {"list without brackets is one address",
         {"To: a@b, c@d"},
         kNoParty,
         "a@b, c@d|a@b, c@d|a|b, c@d"},
        {"list with brackets uses the first", {"To: A <a@b>, C <c@d>"}, kNoParty, "A|a@b|a|b"},
        // Values with nothing to take: the scan goes on, untouched fields stay zero.
        {"empty value", {"From:"}, "|||", kNoParty},
        {"blanks only", {"From:    "}, "|||", kNoParty},
        {"only a comment", {"From: (Night Desk)"}, "|||", kNoParty},
        {"only @ characters", {"From: @@@"}, "@@@|@@@||", kNoParty},
        {"< right after the colon", {"From:<user@node>"}, "|user@node|user|node", kNoParty},
        {"< followed by > only", {"From: Desk <>>"}, "Desk|||", kNoParty},
        {"lone quote as the name", {"From: \" <u@n>"}, "|u@n|u|n", kNoParty},
    };
    for (const auto& c : cases) {
        EntryPtr e = scanLines(c.lines);
        EXPECT_EQ(sender(*e), c.from) << c.name;
        EXPECT_EQ(recipient(*e), c.to) << c.name;
    }
}

TEST(ScanHeaderLine, RepeatedLines) {
    // Each part of a party is replaced on its own. After "A <a@x>", the line "From: b" brings a
    // new address and user but no name and no node, so the result mixes both lines: "A|b|b|x". A
    // name changes only when the later line has a "<", and then even an empty name replaces the
    // old one.
    const PartyCase cases[] = {
        {"name kept when the later line has no <",
         {"From: A <a@x>", "From: b@y"},
         "A|b@y|b|y",
         kNoParty},
        {"node kept when the later address has none",
         {"From: A <a@x>", "From: b"},
         "A|b|b|x",
         kNoParty},
        {"name replaced by a later <", {"From: a@x", "From: B <b@y>"}, "B|b@y|b|y", kNoParty},
        {"a later empty name replaces", {"From: A <a@x>", "From: <b@y>"}, "|b@y|b|y", kNoParty},
        {"a later address without user keeps user and node",
         {"From: A <a@x>", "From: @@@"},
         "A|@@@|a|x",
         kNoParty},
        {"To and From kept apart",
         {"To: T <t@tn>", "From: F <f@fn>", "To: u@un"},
         "F|f@fn|f|fn",
         "T|u@un|u|un"},
    };
    for (const auto& c : cases) {
        EntryPtr e = scanLines(c.lines);
        EXPECT_EQ(sender(*e), c.from) << c.name;
        EXPECT_EQ(recipient(*e), c.to) << c.name;
    }

    // For subject, reference and date the last line wins outright, with nothing merged from the
    // first.
    EntryPtr e = scanLines({"Subject: one", "In-Reply-To: r1", "Date: 1 Jan 90 01:02",
                            "Subject: two", "In-Reply-To: r2", "Date: 15 Mar 94 10:20"});
    EXPECT_EQ(owned(e->subject), "two");
    EXPECT_EQ(owned(e->reference), "r2");
    EXPECT_EQ(dateOf(*e), "15 3 94 10:20");

    // A later Date line that runs out early still replaces the whole date.
    EntryPtr partial = scanLines({"Date: Tue, 15 Mar 94 10:20:30", "Date: Wed, 16 Apr"});
    // Year, hour and minute from the first line must not survive: the second line stops after the
    // month, so they go back to 0 instead of staying 94 and 10:20.
    EXPECT_EQ(dateOf(*partial), "16 4 0 0:0");
}

// Pins how odd dates are stored. Years above 1900 have 1900 taken off, so 1994 gives 94, 2026
// gives 126 and 1901 gives 1, while 1900 itself stays 1900 and 10000 counts as 0. A month word is
// matched by its first three letters with exact case, and one that matches nothing becomes 1, as
// "mar" and "Se" do. A time without a colon, such as "1020", leaves hour and minute at 0.
TEST(ScanHeaderLine, DateLines) {
    struct DateCase {
        const char* line;
        const char* date; // day month year hour:minute
    } const cases[] = {
        {"Date: Tue, 15 Mar 94 10:20:30 -0500", "15 3 94 10:20"},
        {"Date: 15 Mar 94 10:20", "15 3 94 10:20"},
        {"Date: Tue, 15 Mar 1994 10:20:30 -0500", "15 3 94 10:20"},
        {"Date: 15 Mar 1994 10:20", "15 3 94 10:20"},
        {"Date: 15 mar 94 10:20", "15 1 94 10:20"},
        {"Date: Thu, 3 Dec 2026 09:05:00 +0000", "3 12 126 9:5"},
        {"Date: 1 Jan 1900 00:00", "1 1 1900 0:0"},
        {"Date: 1 Jan 1901 00:00", "1 1 1 0:0"},
        {"Date: Tue,  15   Mar   94   10:20", "15 3 94 10:20"},
        {"Date: 15 September 94 10:20", "15 9 94 10:20"},
        {"Date: 15 Se 94 10:20", "15 1 94 10:20"},
        {"Date:\t15 Mar 94 10:20", "15 3 94 10:20"},
        {"Date: x y z w", "0 1 0 0:0"},
        // Numbers no calendar or clock has count as 0, each on its own.
        {"Date: -5 Feb +7 -1:-2", "0 2 7 0:0"},
        {"Date: 99999999999 Apr 99999999999 99999999:99999999", "0 4 0 0:0"},
        {"Date: -99999 Apr -99999 -99999:-99999", "0 4 0 0:0"},
        {"Date: 32 Jan 94 24:60", "0 1 94 0:0"},
        {"Date: 31 Dec 9999 23:59", "31 12 8099 23:59"},
        {"Date: 1 Jan 10000 00:00", "1 1 0 0:0"},
        {"Date: 0 Jan 0 0:0", "0 1 0 0:0"},
        // Running out of words or colons: what was reached is filled, the rest stays 0.
        {"Date:", "0 0 0 0:0"},
        {"Date: Tue,", "0 0 0 0:0"},
        {"Date: Tue, 15", "15 0 0 0:0"},
        {"Date: Tue, 15 Mar", "15 3 0 0:0"},
        {"Date: Tue, 15 Mar 94", "15 3 94 0:0"},
        {"Date: Tue, 15 Mar 94 ", "15 3 94 0:0"},
        {"Date: Tue, 15 Mar 94 1020", "15 3 94 0:0"},
        {"Date: Tue, 15 Mar 94 10:", "15 3 94 10:0"},
    };
    for (const auto& c : cases) {
        EntryPtr e = scanLines({c.line});
        EXPECT_EQ(dateOf(*e), c.date) << c.line;
    }
}

// A CR inside a line counts as a blank: it never reaches a field, and it never starts a line.
TEST(ScanHeaderLine, CarriageReturnInsideALineIsABlank) {
    // The CR is tried at each kind of place: inside a text, before "<", before ">", between date
    // words and right after the colon. The one before ">" is trimmed like a trailing blank, so the
    // address is "desk@node".
    EntryPtr e = scanLines({"Subject: pay\rnow", "From: Desk\r<desk@node\r>",
                            "Date:\r15\rMar\r94\r10:20", "In-Reply-To:\r<r@n>"});
    EXPECT_EQ(owned(e->subject), "pay now");
    EXPECT_EQ(sender(*e), "Desk|desk@node|desk|node");
    EXPECT_EQ(dateOf(*e), "15 3 94 10:20");
    EXPECT_EQ(owned(e->reference), "<r@n>");

    // The text after the CR looks like a header line of its own, but it has to stay part of the
    // subject and leave the sender untouched.
    EntryPtr forged = scanLines({"Subject: hello\rFrom: forged@evil"});
    EXPECT_EQ(owned(forged->subject), "hello From: forged@evil");
    EXPECT_EQ(sender(*forged), kNoParty);
}

TEST(ScanHeaderLine, SubjectAndReferenceKeepTheirValue) {
    // Leading blanks and tabs are skipped but trailing blanks stay. This differs from From lines,
    // where a tab after the colon is kept as part of the address.
    EntryPtr e = scanLines({"Subject: \t  Meeting notes  ", "In-Reply-To:<ref@node>"});
    EXPECT_EQ(owned(e->subject), "Meeting notes  ");
    EXPECT_EQ(owned(e->reference), "<ref@node>");

    // A line that is present but has no value gives an empty text, not a null one, so it can still
    // be told apart from a line that never came.
    EntryPtr empty = scanLines({"Subject:", "In-Reply-To:   "});
    EXPECT_EQ(owned(empty->subject), "");
    EXPECT_EQ(owned(empty->reference), "");
}

TEST(ScanHeaderLine, OnlyExactNamesInTheFirstColumnCount) {
    // None of these lines may count: wrong case, a longer name ending in a known one, a blank or
    // tab in front, or a missing colon.
    EntryPtr e = scanLines({"from: a@b", "FROM: a@b", "Reply-To: a@b", "Resent-From: a@b",
                            " From: a@b", "subject: s", "\tSubject: s", "date: 1 Jan 94 1:2",
                            "in-reply-to: r", "To a@b", "Received: from x by y"});
    IndexEntry zero{};
    // Comparing the raw bytes covers all fields at once, including ones added later. It relies on
    // newIndexEntry handing out zeroed memory.
    EXPECT_EQ(std::memcmp(e.get(), &zero, sizeof zero), 0);
}

TEST(IsHeaderEnd, BlanksTabsAndCarriageReturnsOnly) {
    EXPECT_TRUE(isHeaderEnd(""));
    EXPECT_TRUE(isHeaderEnd(" \t\r \r"));
    EXPECT_FALSE(isHeaderEnd(" \t x"));
    // A vertical tab is white space to isspace, but it does not end the header here; swapping in a
    // general white space test would change where headers stop.
    EXPECT_FALSE(isHeaderEnd("\v"));
}

// The base name starts after the last slash or backslash, whichever comes later, and leading dots
// are skipped. The first dot after that splits name from type, and they are cut to 8 and 3
// characters. So "dir/abcdefghijk.text" gives "abcdefgh" and "tex", "a.b.c" gives "a" and "b.c",
// and a dot in a folder name does not count.
TEST(FillFileInformation, BaseNameAndType) {
    struct NameCase {
        const char* path;
        const char* filename;
        const char* filetype;
    } const cases[] = {
        {"C:\\MAIL\\430F0A50.POP", "430F0A50", "POP"},
        {"/var/mail/430F0A50.pop", "430F0A50", "pop"},
        {"mixed/dir\\sub/430F0A50.pop", "430F0A50", "pop"},
        {"\\430F0A50.pop", "430F0A50", "pop"},
        {"430F0A50.pop", "430F0A50", "pop"},
        {"dir/abcdefghijk.text", "abcdefgh", "tex"},
        {"dir/..hidden.pop", "hidden", "pop"},
        {"dir/noext", "noext", ""},
        {"dir/a.b.c", "a", "b.c"},
        {"dir/trailing.", "trailing", ""},
        {"dir/", "", ""},
        {"dir/...", "", ""},
        {"dir.d/name", "name", ""},
    };
    for (const auto& c : cases) {
        IndexEntry e{};
        fillFileInformation(e, c.path, 812);
        EXPECT_STREQ(e.filename, c.filename) << c.path;
        EXPECT_STREQ(e.filetype, c.filetype) << c.path;
        EXPECT_EQ(e.size, 812) << c.path;
    }

    // The size arrives as a 64-bit number but is stored in 32 bits. Too large a value is held at
    // 2147483647 rather than wrapping round, and a negative one becomes 0.
    IndexEntry huge{};
    fillFileInformation(huge, "x", 5'000'000'000LL);
    EXPECT_EQ(huge.size, 2147483647);
    IndexEntry unknown{};
    fillFileInformation(unknown, "x", -1);
    EXPECT_EQ(unknown.size, 0);
}

// Gives each test its own directory and removes it afterwards. Switching the trace off in SetUp
// also undoes what an earlier test in the same process left on, since no test resets it at its
// end.
class ParseMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("headerscan");
        dbgEnabled = 0; // no trace unless a test asks for it
    }
    void TearDown() override { removeTree(dir); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        writeFile(path, content);
        return path;
    }

    std::string dir;
};

// The content is a std::string, not a C string, because one case holds a NUL byte. When accepted
// is false, subject and from are left empty and never compared.
struct FileCase {
    const char* name;
    std::string content;
    bool accepted;
    std::string subject; // owned() form
    std::string from;    // sender() form
};

// Shared by the test that reads files and the one that feeds pieces, so a case added here is
// checked both ways.
std::vector<FileCase> textModeCases() {
    // The CR of the subject's line end is the last byte of the first 8 KB read, its LF the first
    // of the next.
    std::string crAtReadEnd;
    // Each pad line is 7 + 91 + 2 = 100 bytes, and the loop stops at 8100. The subject line then
    // takes 9 + 82 bytes and ends at 8191, which puts its CR at offset 8191 and its LF at 8192,
    // the first byte of the next 8 KB.
    while (crAtReadEnd.size() + 100 < 8191) {
        crAtReadEnd += "X-Pad: " + std::string(91, 'p') + "\r\n";
    }
    crAtReadEnd +=
        "Subject: " + std::string(8191 - crAtReadEnd.size() - 9, 'z') + "\r\nFrom: a@b\r\n";
    // 9 characters of "Subject: " plus 501 make 510, the longest line accepted; the line end does
    // not count. One more character is refused, whether or not a line end follows.
    const std::string line510 = "Subject: " + std::string(501, 'x');
    const std::string line511 = line510 + "x";
    const std::string subject40 = std::string(40, 'x');
    // Two literals need care. The NUL case passes its length, 10 + 1 + 6 + 2 + 9 + 2 = 30, since
    // the text would otherwise stop at the NUL. The Ctrl+Z case is written as two adjacent strings
    // because the F of "From" is a hex digit and would be read into the \x1a escape.
    return {
        {"CR LF lines, body not read",
         "From: a@b\r\nSubject: s\r\n\r\nFrom: body@line\r\nSubject: body\r\n", true, "s",
         "a@b|a@b|a|b"},
        {"bare LF lines", "Subject: s\nFrom: a@b\n\nSubject: body\n", true, "s", "a@b|a@b|a|b"},
        {"blank line of blanks, tabs and CRs ends the header",
         "Subject: s\r\n \t\r\r\nFrom: a@b\r\n", true, "s", kNoParty},
        {"header ends at the end of the file", "Subject: s\r\nFrom: a@b", true, "s", "a@b|a@b|a|b"},
        {"folded subject keeps its first line",
         "Subject: first part\r\n  second part\r\n\tthird\r\n\r\n", true, "first part", kNoParty},
        {"Ctrl+Z ends the file",
         "Subject: s\r\n\x1a"
         "From: a@b\r\n",
         true, "s", kNoParty},
        {"NUL ends a line's text", std::string("Subject: s\0hidden\r\nFrom: a@b\r\n", 30), true,
         "s", "a@b|a@b|a|b"},
        {"empty file", "", true, "<none>", kNoParty},
        {"CR inside a line is a blank, CR CR LF leaves one",
         "Subject: a\rb\r\r\nFrom: a@b\rFrom: c@d\r\n\r\n", true, "a b ",
         "a@b From: c@d|a@b From: c@d|a|b From: "},
        {"510 characters accepted", line510 + "\r\nFrom: a@b\r\n", true, subject40, "a@b|a@b|a|b"},
        {"510 characters at the end of the file", line510, true, subject40, kNoParty},
        {"511 characters rejected", line511 + "\r\nFrom: a@b\r\n", false, "", ""},
        {"511 characters at the end of the file rejected", line511, false, "", ""},
        {"longer line after good ones rejected", "From: a@b\r\n" + std::string(2000, 'y') + "\r\n",
         false, "", ""},
        {"long line in the body is never read", "Subject: s\r\n\r\n" + std::string(2000, 'y'), true,
         "s", kNoParty},
        {"CR LF split by the end of a read", crAtReadEnd, true, std::string(40, 'z'),
         "a@b|a@b|a|b"},
    };
}

TEST_F(ParseMessageTest, ReadsTheHeaderInTextMode) {
    for (const auto& c : textModeCases()) {
        // Every case reuses the same name, so the expected file name and type are the same
        // throughout.
        std::string path = write("m.pop", c.content);
        std::string err;
        EntryPtr e(parseMessage(path.c_str(), err));
        if (!c.accepted) {
            EXPECT_EQ(e, nullptr) << c.name;
            EXPECT_EQ(err, "   Can't process message: Header line exceeded 512 characters\n")
                << c.name;
            // A rejected message has no entry, so the checks below would dereference null.
            continue;
        }
        // Reports and moves on instead of asserting, so that one wrongly rejected case does not
        // hide the results of those after it.
        if (e == nullptr) {
            ADD_FAILURE() << c.name << ": rejected: " << err;
            continue;
        }
        EXPECT_EQ(err, "") << c.name;
        EXPECT_EQ(owned(e->subject), c.subject) << c.name;
        EXPECT_EQ(sender(*e), c.from) << c.name;
        // The size is that of the whole file, including the body and anything after a Ctrl+Z,
        // although scanning stops earlier.
        EXPECT_EQ(e->size, static_cast<std::int32_t>(c.content.size())) << c.name;
        EXPECT_STREQ(e->filename, "m") << c.name;
        EXPECT_STREQ(e->filetype, "pop") << c.name;
    }
}

// Scanned while it is stored, in pieces cut anywhere (a CR LF cut in two among them), a header
// gives the very entry that reading the file back gives.
TEST_F(ParseMessageTest, ScanWhileStoredGivesTheEntryOfTheFile) {
    // Two rejections compare equal through the word "rejected", and two entries through their
    // formatted index lines. The reason for a rejection is compared separately, through the error
    // texts.
    auto indexLine = [](const IndexEntry* e) {
        return e == nullptr ? std::string("rejected") : formatIndexLine(*e, 0);
    };
    for (const auto& c : textModeCases()) {
        std::string path = write("m.pop", c.content);
        std::string fileErr;
        EntryPtr fromFile(parseMessage(path.c_str(), fileErr));
        // Size 1 cuts every CR LF in two. The last size is larger than the content, so everything
        // arrives as a single piece. The empty file gives no piece at all, and finishing must
        // still produce an entry.
        const std::size_t pieceSizes[] = {1, 2, 3, 7, 64, 1000, c.content.size() + 1};
        for (std::size_t pieceSize : pieceSizes) {
            // A scan carries its state from piece to piece, so each piece size needs a new one:
            // begin once, feed the pieces in order, then finish once.
            HeaderScan scan;
            ASSERT_TRUE(headerScanBegin(scan));
            for (std::size_t at = 0; at < c.content.size(); at += pieceSize) {
                // substr shortens the last piece to what is left. Taking the view from the
                // std::string keeps the bytes after a NUL, which a C string would lose.
                headerScanFeed(scan, std::string_view(c.content).substr(at, pieceSize));
            }
            std::string why;
            // The pieces carry neither file name nor size, so both are passed here; the size is
            // the full content length, matching what parseMessage finds for the file.
            EntryPtr streamed(headerScanFinish(scan, path.c_str(),
                                               static_cast<long long>(c.content.size()), why));
            EXPECT_EQ(indexLine(streamed.get()), indexLine(fromFile.get()))
                << c.name << ", pieces of " << pieceSize;
            EXPECT_EQ(why, fileErr) << c.name << ", pieces of " << pieceSize;
        }
    }
}

TEST_F(ParseMessageTest, CutsEachTextAtItsLengthWithATraceLine) {
    auto header = [](std::size_t extra) {
        // Each text is made exactly as long as its limit, plus extra. With extra 0 nothing may be
        // cut or traced; with extra 1 each text is one character too long and must lose just that
        // one.
        auto text = [&](char c, std::size_t n) { return std::string(n + extra, c); };
        return "Subject: " + text('s', 40) + "\r\nIn-Reply-To: " + text('r', 35) +
               "\r\nTo: " + text('n', 35) + " <" + text('t', 60) + ">\r\nFrom: \"" + text('m', 35) +
               "\" <" + text('f', 60) + ">\r\n\r\n";
    };
    for (std::size_t extra : {0u, 1u}) {
        std::string trace = traceFilePath(dir);
        traceOn(dir);
        std::strcpy(dbgFileName, trace.c_str());
        // Nothing switches this off again at the end of the test; the next SetUp does.
        dbgEnabled = 1;
        std::string path = write("430F0A50.pop", header(extra));
        std::string why;
        EntryPtr e(parseMessage(path.c_str(), why));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(owned(e->subject), std::string(40, 's'));
        EXPECT_EQ(owned(e->reference), std::string(35, 'r'));
        EXPECT_EQ(owned(e->toname), std::string(35, 'n'));
        EXPECT_EQ(owned(e->toaddr), std::string(60, 't'));
        // The name stands in quotes in the header, and the quotes do not count towards the 35
        // characters: with extra 0 it comes through whole and without a trace line.
        EXPECT_EQ(owned(e->fromname), std::string(35, 'm'));
        EXPECT_EQ(owned(e->fromaddr), std::string(60, 'f'));

        std::string expected;
        // In a build without trace lines the expected text stays empty, so the comparison below
        // then proves that nothing was written.
        if (dbgBuiltIn) {
            std::string h = header(extra);
            // Walks the same header line by line and stops where a line end is found right at the
            // start of a line. That is the blank line, which is expected to leave no trace.
            for (std::size_t start = 0, end; (end = h.find("\r\n", start)) != start;
                 start = end + 2) {
                std::string line = h.substr(start, end - start);
                expected += "Checking line: " + line + "\r\n";
                expected += line.starts_with("Subject:")       ? ">>SUBJECT\r\n"
                            : line.starts_with("In-Reply-To:") ? ">>REFERENCE\r\n"
                            : line.starts_with("To:")          ? ">>TO\r\n"
                                                               : ">>FROM\r\n";
            }
            // These come after the last checked line, not beside the line each belongs to, and
            // always in this order. Moving a cut into the line scan would change the trace.
            if (extra == 1) {
                expected += "Truncating subject to 40 characters\r\n"
                            "Truncating reference to 35 characters\r\n"
                            "Truncating toname to 35 characters\r\n"
                            "Truncating toaddr to 60 characters\r\n"
                            "Truncating fromname to 35 characters\r\n"
                            "Truncating fromaddr to 60 characters\r\n";
            }
            expected += "Now processing file information\r\nFilename: " + path +
                        "\r\nName = '430F0A50', Type = 'pop'\r\n";
        }
        EXPECT_EQ(readFile(trace), expected) << "extra " << extra;
    }
}

TEST_F(ParseMessageTest, WindowsStylePathGivesTheBaseName) {
    // On this platform a backslash is an ordinary file name character, so the whole name
    // below is one file in the test directory; the scanner still takes what follows the "\".
    std::string path = write("C:\\MAIL\\430F0A50.POP", "Subject: s\r\n\r\n");
    std::string why;
    EntryPtr e(parseMessage(path.c_str(), why));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->filename, "430F0A50");
    EXPECT_STREQ(e->filetype, "POP");
}

TEST_F(ParseMessageTest, PathsLongerThanTheLineBufferWork) {
    std::string deep = dir;
    // Each turn adds a slash and 100 characters, so the path grows past 1500, about three times
    // the longest header line, while each single name stays within what file systems allow. mkdir
    // makes only the last folder of a path, hence one call per level.
    while (deep.size() < 1500) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    std::string path = deep + "/430F0A50.pop";
    writeFile(path, "Subject: deep\r\n\r\n");
    std::string why;
    EntryPtr e(parseMessage(path.c_str(), why));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(owned(e->subject), "deep");
    EXPECT_STREQ(e->filename, "430F0A50");
}

// The scanner writes nothing itself: the words come back for its caller to say.
TEST_F(ParseMessageTest, MissingFileIsReported) {
    std::string path = dir + "/missing.pop";
    std::string why;
    // Capturing standard error shows that the failure is only handed back in why; printing it here
    // as well would make a caller that prints it say it twice.
    testing::internal::CaptureStderr();
    EntryPtr e(parseMessage(path.c_str(), why));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(why, "   Unable to open file " + path + " : No such file or directory\n");
}

TEST_F(ParseMessageTest, FlushesStandardOutputWhileScanning) {
    std::string outPath = dir + "/stdout.txt";
    std::string path = write("m.pop", "Subject: s\r\n\r\n");
    // Empties the buffer before the switch, so that output from earlier tests goes to the real
    // standard output and not into the file.
    std::fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This check stands before descriptor 1 is replaced, so leaving the test here keeps standard
    // output intact.
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    // Without a line end the text waits in the buffer, so it reaches the file only if something
    // flushes it.
    std::fputs("pending", stdout);
    std::string why;
    EntryPtr e(parseMessage(path.c_str(), why));
    // The file has to be read before the flush below; otherwise that flush would put the text
    // there and the test would pass whatever parseMessage does.
    std::string seen = readFile(outPath);
    // Anything still buffered must go out while descriptor 1 is the file, or it would turn up on
    // the console after the switch back.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // Compared only after standard output is restored, so a failure message is seen on the
    // console.
    EXPECT_EQ(seen, "pending");
}

} // namespace
