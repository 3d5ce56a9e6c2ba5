// tests/receive/receivetext_test.cpp — message text lines, the STAT count and the summary line.
#include "net/dotfilter.h"
#include "receive/receivetext.h"
#include "suitelimits.h"

#include <gtest/gtest.h>

namespace {

TEST(ReceiveText, DotStuffingIsUndone) {
    struct Case {
        std::string wire;
        bool isText;
        std::string text;
    } cases[] = {
        {".", false, ""},
        {"..", true, "."},
        {"..x", true, ".x"},
        {"...", true, ".."},
        {".x", true, "x"},
        {"", true, ""},
        {" .", true, " ."},
        {"a.b", true, "a.b"},
        {std::string(".\0.", 3), true, std::string("\0.", 2)},
    };
    for (const Case& c : cases) {
        std::string_view text = "unset";
        EXPECT_EQ(dotUndoLine(c.wire, text), c.isText) << c.wire;
        if (c.isText) {
            EXPECT_EQ(std::string(text), c.text) << c.wire;
        }
    }
}

// A missing, unreadable or negative number returns true with a count of 0. False is kept for a
// positive number above 2147483647, the largest std::int32_t, so a value far below zero still
// returns true.
TEST(ReceiveText, StatCount) {
    struct Case {
        const char* reply;
        bool believed;
        std::int32_t count;
    } cases[] = {
        {"+OK 3 1234", true, 3},
        {"+OK 0 0", true, 0},
        {"+OK 32768 99", true, 32768},
        {"+OK 2147483647 0", true, 2147483647},
        {"+OK 2147483648 0", false, 0},
        {"+OK 99999999999999999999999", false, 0},
        {"+OK", true, 0},
        {"+OK ", true, 0},
        {"+", true, 0},
        {"", true, 0},
        {"+OK -2 0", true, 0},
        {"+OK -99999999999999999999", true, 0},
        {"+OK \t 7 messages", true, 7},
        {"+OK +5", true, 5},
        {"+OK messages: 5", true, 0},
        {"+OK:12", true, 12}, // the first four characters are never looked at
    };
    for (const auto& c : cases) {
        // No row expects -1, so a true return that never wrote count fails the comparison below.
        std::int32_t count = -1;
        EXPECT_EQ(receiveStatCount(c.reply, count), c.believed) << c.reply;
        if (c.believed) {
            EXPECT_EQ(count, c.count) << c.reply;
        }
    }
}

// A size that is missing, not a number or too large for 64 bits reads as 0, which
// receiveRetrWindow answers with kPipelineWindow.
TEST(ReceiveText, StatOctetsAndTheRetrWindow) {
    struct OctetsCase {
        const char* reply;
        std::uint64_t octets;
    };
    const OctetsCase octets[] = {
        {"+OK 2 320", 320},  {"+OK 2  320 octets", 320},
        {"+OK 2", 0},        {"+OK 2 x", 0},
        {"+OK", 0},          {"+OK 2 99999999999999999999999", 0},
        {"+OK -2 320", 320}, // the count is not believed, the size still read
    };
    for (const auto& c : octets) {
        EXPECT_EQ(receiveStatOctets(c.reply), c.octets) << c.reply;
    }
    struct WindowCase {
        std::int32_t count;
        std::uint64_t octets;
        int window;
    };
    // The window is 4 MiB over the average size, rounded down and held between
    // kPipelineWindowLeast and kPipelineWindow: 4194304 / 20480 = 204.8 gives 204. In whole
    // numbers 5 octets over 10 messages average 0, so that row and the zero-count row also guard
    // against a division by zero.
    const WindowCase windows[] = {
        {200, 200 * 20480ULL, 204},                     // 4 MiB of 20 KB messages
        {300, 300 * 51200ULL, 81},                      // of 50 KB messages
        {2000, 2000 * 4096ULL, kPipelineWindow},        // small messages: the most
        {1, 50 * 1024 * 1024ULL, kPipelineWindowLeast}, // one huge message: the least
        {10, 5, kPipelineWindow},                       // an average below one octet
        {10, 0, kPipelineWindow},                       // no size given
        {0, 0, kPipelineWindow},
    };
    for (const auto& c : windows) {
        EXPECT_EQ(receiveRetrWindow(c.count, c.octets), c.window) << c.count << " " << c.octets;
    }
}

TEST(ReceiveText, SummaryLineLayout) {
    EXPECT_EQ(receiveSummaryLine("33020E14.pop", "user@node", "Meeting notes"),
              "   [33020E14.pop] (user@node      ) Meeting notes" + std::string(27, ' ') + "\n");
    // Null pointers count as empty strings, and the columns keep their widths of 15 and 40.
    EXPECT_EQ(receiveSummaryLine("33020E14.pop", nullptr, nullptr),
              "   [33020E14.pop] (" + std::string(15, ' ') + ") " + std::string(40, ' ') + "\n");
    // The widths are minimums: an address of 36 characters is not cut but pushes the subject to
    // the right.
    std::string longAddress = "a.very.long.sender@some.host.example";
    std::string subject(40, 's');
    EXPECT_EQ(receiveSummaryLine("X.pop", longAddress.c_str(), subject.c_str()),
              "   [X.pop] (" + longAddress + ") " + subject + "\n");
}

TEST(ReceiveText, SummaryLineShowsControlCharactersAsQuestionMarks) {
    // Padding counts bytes, not characters: the shown subject is 14 bytes, its last letter taking
    // two, which leaves 26 spaces to reach 40.
    std::string line =
        receiveSummaryLine("1.pop", "evil\x1b]0;x\x07@host", "\x1b[2J\tgo\x7f caf\xc3\xa9");
    EXPECT_EQ(line,
              "   [1.pop] (evil?]0;x?@host) ?[2J?go? caf\xc3\xa9" + std::string(26, ' ') + "\n");

    // The literals are split after a hex escape because a following 2 or b would be read as
    // another hex digit of it.
    struct Case {
        const char* what;
        std::string subject;
        std::string shown;
    } cases[] = {
        {"C1 escape as a single byte",
         "\x9b"
         "2J",
         "?2J"},
        {"C1 escape in UTF-8",
         "\xc2\x9b"
         "2J",
         "?2J"},
        {"a UTF-8 letter whose last byte lies in the C1 range", "\xc5\x93uvre", "\xc5\x93uvre"},
        {"a three-byte UTF-8 character", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"a Latin-1 letter before a C1 byte",
         "\xe9\x9b"
         "2J",
         "\xe9?2J"},
        {"a UTF-8 lead byte at the end", "end\xc3", "end\xc3"},
        {"no-break space in UTF-8 and in Latin-1",
         "a\xc2\xa0"
         "b\xa0",
         "a\xc2\xa0"
         "b\xa0"},
    };
    for (const Case& c : cases) {
        // A C1 character in UTF-8 turns from two bytes into one question mark, so the padding is
        // worked out from shown, not subject. A shown text above 40 bytes would wrap the unsigned
        // subtraction.
        EXPECT_EQ(receiveSummaryLine("1.pop", "a@b", c.subject.c_str()),
                  "   [1.pop] (a@b            ) " + c.shown +
                      std::string(40 - c.shown.size(), ' ') + "\n")
            << c.what;
    }
}

} // namespace
