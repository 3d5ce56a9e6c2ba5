// tests/uidl/uidlist_test.cpp — the unique-id listing: one line, then a whole listing.
#include "store/uidlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// In rows that must fail, number stays 0 and is not compared; there the test looks at the reason
// alone.
struct LineCase {
    const char* what;
    std::string line;
    bool ok;
    std::int32_t number; // when ok
    std::string uid;     // when ok; else the reason given
};

TEST(UidList, OneLine) {
    // The character '~' is 0x7E, the highest byte an id may hold, so this string sits at the
    // length limit and the byte limit at once. The failing row adds one more '~' to reach 71.
    const std::string longest(70, '~');
    // The NUL row gives its length, 5, because a string built from the bare literal would end at
    // the NUL and become "1 a", which is a valid line.
    const LineCase cases[] = {
        {"the RFC's example", "1 whqtswO00WBw418f9t5JxYwZ", true, 1, "whqtswO00WBw418f9t5JxYwZ"},
        {"70 characters", "7 " + longest, true, 7, longest},
        {"one character", "2 !", true, 2, "!"},
        {"every printable byte is an id byte", "3 a\"#.:<>@[\\]^_`{|}~", true, 3,
         "a\"#.:<>@[\\]^_`{|}~"},
        {"a run of blanks after the number", "4   x", true, 4, "x"},
        {"largest message number", "2147483647 x", true, 2147483647, "x"},
        {"71 characters", "7 " + longest + "~", false, 0, "id longer than 70 characters"},
        {"no id", "5", false, 0, "no id"},
        {"only a blank after the number", "5 ", false, 0, "no id"},
        {"no number", " abc", false, 0, "no message number"},
        {"empty line", "", false, 0, "no message number"},
        {"number 0", "0 abc", false, 0, "message number 0"},
        {"number beyond 32 bits", "2147483648 abc", false, 0, "message number out of range"},
        {"sign before the number", "+1 abc", false, 0, "no message number"},
        {"letters glued to the number", "1abc", false, 0, "no blank after the message number"},
        {"blank inside the id", "1 ab c", false, 0,
         "id holds a blank or a character outside 0x21-0x7E"},
        {"trailing blank", "1 abc ", false, 0, "id holds a blank or a character outside 0x21-0x7E"},
        {"DEL byte", "1 ab\x7F", false, 0, "id holds a blank or a character outside 0x21-0x7E"},
        {"high byte", "1 ab\xE9", false, 0, "id holds a blank or a character outside 0x21-0x7E"},
        {"NUL byte", std::string("1 a\0b", 5), false, 0,
         "id holds a blank or a character outside 0x21-0x7E"},
        {"control byte", "1 a\x01", false, 0, "id holds a blank or a character outside 0x21-0x7E"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Entry and reason are made anew for each row, so a value left by an earlier row cannot
        // satisfy a later check.
        UidListEntry entry;
        std::string why;
        EXPECT_EQ(uidParseLine(c.line, entry, why), c.ok);
        // What a refused line leaves in the entry is not checked, so callers can't take from this
        // test that it is untouched.
        if (c.ok) {
            EXPECT_EQ(entry.number, c.number);
            EXPECT_EQ(entry.uid, c.uid);
        } else {
            EXPECT_EQ(why, c.uid);
        }
    }
}

// count stands for the number of messages the server claims, given apart from the lines so that
// the two can disagree.
struct ListingCase {
    const char* what;
    std::vector<std::string> lines;
    std::int32_t count;
    std::string result; // the ids in message order joined by ",", or the reason
};

TEST(UidList, WholeListing) {
    const ListingCase cases[] = {
        {"in order", {"1 a", "2 b", "3 c"}, 3, "a,b,c"},
        {"out of order, placed by number", {"3 c", "1 a", "2 b"}, 3, "a,b,c"},
        {"empty mailbox", {}, 0, ""},
        {"ids that differ in case only are two ids", {"1 Ab", "2 aB"}, 2, "Ab,aB"},
        // Copies of one message under one id (RFC 1939 section 7): compared once fetched.
        {"repeated id", {"1 a", "2 b", "3 a"}, 3, "a,b,a"},
        {"repeated id out of order", {"3 x", "1 x", "2 y"}, 3, "x,y,x"},
        {"a bad line names its line",
         {"1 a", "2 b c"},
         2,
         "line 2 of the listing: id holds a blank or a character outside 0x21-0x7E"},
        {"number listed twice", {"1 a", "1 b"}, 2, "line 2 of the listing: message 1 listed twice"},
        {"number beyond the count",
         {"1 a", "5 b"},
         2,
         "line 2 of the listing: message 5 of only 2"},
        {"a message missing",
         {"1 a"},
         2,
         "the listing's length (1) differs from the message count (2)"},
        {"more lines than messages",
         {"1 a", "2 b"},
         1,
         "the listing's length (2) differs from the message count (1)"},
        {"a huge count is not believed",
         {"1 a"},
         2147483647,
         "the listing's length (1) differs from the message count (2147483647)"},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The vector starts with a stale entry so that both outcomes must clear it: success has to
        // replace it, failure has to leave nothing. In the empty mailbox row a surviving entry
        // would show up as number 9 at position 0.
        std::vector<UidListEntry> entries{{9, "left over"}};
        std::string why;
        bool ok = uidParseListing(c.lines, c.count, entries, why);
        std::string result;
        if (ok) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Position i must hold message i + 1, whatever order the lines came in: "3 c", "1
                // a", "2 b" gives a at 0, b at 1 and c at 2.
                EXPECT_EQ(entries[i].number, static_cast<std::int32_t>(i + 1));
                result += (i == 0 ? "" : ",") + entries[i].uid;
            }
        } else {
            EXPECT_TRUE(entries.empty());
            result = why;
        }
        // Ids and reason share one string, so a listing wrongly accepted or refused shows its
        // actual outcome in the failure text.
        EXPECT_EQ(result, c.result);
    }
}

} // namespace
