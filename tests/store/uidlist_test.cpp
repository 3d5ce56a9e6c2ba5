// tests/store/uidlist_test.cpp — the unique-id listing: one line, a whole listing, and what a
// listing of a million ids costs in memory.
#include "store/uidlist.h"
#include "suitelimits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct LineCase {
    const char* what;
    std::string line;
    bool ok;
    std::int32_t number; // when ok
    std::string uid;     // when ok; else the reason given
};

TEST(UidList, OneLine) {
    const std::string longest(70, '~');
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
        std::int32_t number = 0;
        std::string_view uid;
        std::string why;
        EXPECT_EQ(uidParseLine(c.line, number, uid, why), c.ok);
        if (c.ok) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(uid, c.uid);
        } else {
            EXPECT_EQ(why, c.uid);
        }
    }
}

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
        {"ids of every length",
         {"1 " + std::string(70, 'l'), "2 !"},
         2,
         std::string(70, 'l') + ",!"},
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
        UidListing listing = uidListingOf({"left over"});
        std::string why;
        bool ok = uidParseListing(c.lines, c.count, listing, why);
        std::string result;
        if (ok) {
            EXPECT_EQ(uidListingCount(listing), c.count);
            for (std::int32_t n = 1; n <= uidListingCount(listing); ++n) {
                result += (n == 1 ? "" : ",") + std::string(uidListingId(listing, n));
            }
        } else {
            EXPECT_EQ(uidListingCount(listing), 0);
            result = why;
        }
        EXPECT_EQ(result, c.result);
    }
}

// Kilobytes of the process's resident memory, now and at its peak (VmRSS, VmHWM).
void residentKb(long& now, long& peak) {
    now = peak = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::sscanf(line.c_str(), "VmRSS: %ld", &now);
        std::sscanf(line.c_str(), "VmHWM: %ld", &peak);
    }
}

// A real mailbox of kUidListingMost messages, its ids as long as common servers make them (24
// characters), read line by line: the listing holds them in a few tens of megabytes at its
// peak (a string and an entry a line took some 130 MB), and gives each back.
TEST(UidList, AMillionIdsTakeAFewTensOfMegabytes) {
    const auto count = static_cast<std::int32_t>(kUidListingMost);
    auto idOf = [](std::int32_t n) {
        char id[32];
        std::snprintf(id, sizeof id, "%08X%016d", 0x5f2e1a00 + n % 7, n);
        return std::string(id);
    };
    // The peak is measured from here: writing 5 to clear_refs sets it to what is resident now.
    long before = 0, peak = 0;
    residentKb(before, peak);
    bool reset = std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    long maxBefore = usage.ru_maxrss;
    {
        UidListing listing;
        uidListingBegin(listing, count);
        std::string why;
        char line[64];
        for (std::int32_t n = 1; n <= count; ++n) {
            std::snprintf(line, sizeof line, "%d %s", n, idOf(n).c_str());
            ASSERT_TRUE(uidListingAdd(listing, line, why)) << why;
        }
        ASSERT_TRUE(uidListingEnd(listing, why)) << why;
        long now = 0;
        residentKb(now, peak);
        ::getrusage(RUSAGE_SELF, &usage);
        long grown = reset ? peak - before : usage.ru_maxrss - maxBefore;
        RecordProperty("PeakGrowthKB", static_cast<int>(grown));
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's red zones and quarantine are no measure
        EXPECT_LT(grown, 64 * 1024) << "peak " << peak << " KB, before " << before << " KB";
#endif
        for (std::int32_t n : {1, 2, count / 2, count}) {
            EXPECT_EQ(uidListingId(listing, n), idOf(n));
        }
        // One line more than the mailbox holds is a line of no message.
        EXPECT_FALSE(uidListingAdd(listing, "1 again", why));
    }
}

} // namespace
