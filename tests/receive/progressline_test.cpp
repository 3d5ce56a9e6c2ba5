// tests/receive/progressline_test.cpp — the text of the progress line and the size it reads from
// a RETR answer.
#include "receive/progressline.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressLine, TextShowsTheMessageOfHowManyWhatCameOfWhatWasAnnouncedAndTheRate) {
    struct Case {
        std::int32_t count; // of the maildrop, 0 when not known
        std::uint64_t got, expected;
        std::int64_t elapsedMs;
        const char* text;
    } cases[] = {
        {12, 1258291, 5242880, 1500, "   Message 3 of 12: 1.2 MB of 5.0 MB (23%), 819 KB/s"},
        {0, 1258291, 5242880, 1500, "   Message 3: 1.2 MB of 5.0 MB (23%), 819 KB/s"},
        {3, 900, 0, 2000, "   Message 3 of 3: 900 bytes, 450 bytes/s"},
        {4, 20480, 10240, 0, "   Message 3 of 4: 20 KB of 10 KB (100%)"}, // more than announced
        {9, 5ull << 30, 6ull << 30, 1000, "   Message 3 of 9: 5.0 GB of 6.0 GB (83%), 5.0 GB/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressText(3, c.count, c.got, c.expected, c.elapsedMs), c.text);
    }
}

TEST(ProgressLine, SizeIsTheNumberRightAfterThePositiveStatus) {
    struct Case {
        const char* reply;
        std::uint64_t size;
    } cases[] = {
        {"+OK 1234 octets", 1234},
        {"+OK 52428800", 52428800},
        {"+OK message follows", 0},
        {"+OK", 0},
        {"+OK 12x octets", 0},
        {"-ERR 1234", 0},
        {"+OK 99999999999999999999999 octets", 0}, // beyond any size a server could mean
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressAnnouncedSize(c.reply), c.size) << c.reply;
    }
}

} // namespace
