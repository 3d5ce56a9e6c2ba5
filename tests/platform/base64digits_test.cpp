// tests/platform/base64digits_test.cpp — base64's digits both ways in each alphabet, and bytes
// written in them.
#include "platform/base64digits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the conversion between six-bit values and base64 digits, then the encoding of whole byte
// strings. The three alphabets agree on values 0 to 61 and differ only at 62 and 63, so the cases
// concentrate there. The array drives the round trip through each alphabet in turn.
constexpr Base64Alphabet kEvery[] = {Base64Alphabet::standard, Base64Alphabet::modified,
                                     Base64Alphabet::url};

TEST(Base64Digits, EveryValueComesBackFromItsDigit) {
    for (Base64Alphabet alphabet : kEvery) {
        std::string digits;
        for (unsigned v = 0; v < 64; ++v) {
            digits += base64Digit(v, alphabet);
            EXPECT_EQ(base64DigitValue(digits.back(), alphabet), static_cast<int>(v));
        }
        // The round trip alone would pass for any consistent shuffle of the digits; the
        // spelled-out string pins their order.
        EXPECT_EQ(digits, alphabet == Base64Alphabet::standard
                              ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                          : alphabet == Base64Alphabet::modified
                              ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
        // Only the low six bits count.
        EXPECT_EQ(base64Digit(64 + 1, alphabet), 'B');
    }
}

// Each alphabet refuses the others' last digits, the padding and every byte outside it.
TEST(Base64Digits, OtherBytesHaveNoValue) {
    EXPECT_EQ(base64DigitValue(',', Base64Alphabet::standard), -1);
    EXPECT_EQ(base64DigitValue('/', Base64Alphabet::modified), -1);
    for (char c : {'+', '/', ','}) {
        EXPECT_EQ(base64DigitValue(c, Base64Alphabet::url), -1) << c;
    }
    for (Base64Alphabet alphabet : {Base64Alphabet::standard, Base64Alphabet::modified}) {
        EXPECT_EQ(base64DigitValue('_', alphabet), -1);
        // The length 9 is needed because the literal holds a NUL, where a plain conversion would
        // stop. The url alphabet is left out of this loop since '-' and '_' are its digits for 62
        // and 63.
        for (char c : std::string("=-&.: \0\x80\xff", 9)) {
            EXPECT_EQ(base64DigitValue(c, alphabet), -1) << static_cast<int>(c);
        }
    }
}

// Every length of the last group, with and without padding; the alphabet's own last digits.
TEST(Base64Digits, BytesWrittenInGroupsOfThree) {
    const struct {
        // Built from a plain literal, so a row with a zero byte would be cut short there.
        std::string bytes;
        Base64Alphabet alphabet;
        bool padded;
        const char* text;
    } cases[] = {
        {"", Base64Alphabet::standard, true, ""},
        {"f", Base64Alphabet::standard, true, "Zg=="},
        {"fo", Base64Alphabet::standard, true, "Zm8="},
        {"foo", Base64Alphabet::standard, true, "Zm9v"},
        {"foob", Base64Alphabet::standard, true, "Zm9vYg=="},
        {"f", Base64Alphabet::url, false, "Zg"},
        {"fo", Base64Alphabet::url, false, "Zm8"},
        {"foobar", Base64Alphabet::url, false, "Zm9vYmFy"},
        {"\xfb\xff\xbf", Base64Alphabet::standard, true, "+/+/"},
        {"\xfb\xff\xbf", Base64Alphabet::url, false, "-_-_"},
        {"\xfb\xff", Base64Alphabet::url, false, "-_8"},
        {"\xfb\xff", Base64Alphabet::modified, true, "+,8="},
    };
    // For example, fb ff bf splits into 62, 63, 62, 63, giving "+/+/" or "-_-_"; fb ff alone
    // leaves four bits, filled with zeros to 60, the digit '8'.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Text(c.bytes, c.alphabet, c.padded), c.text);
    }
}

} // namespace
