// tests/platform/base64digits_test.cpp — base64's digits both ways, in both alphabets.
#include "platform/base64digits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr Base64Alphabet kBoth[] = {Base64Alphabet::standard, Base64Alphabet::modified};

TEST(Base64Digits, EveryValueComesBackFromItsDigit) {
    for (Base64Alphabet alphabet : kBoth) {
        std::string digits;
        for (unsigned v = 0; v < 64; ++v) {
            digits += base64Digit(v, alphabet);
            EXPECT_EQ(base64DigitValue(digits.back(), alphabet), static_cast<int>(v));
        }
        EXPECT_EQ(digits, alphabet == Base64Alphabet::standard
                              ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,");
        // Only the low six bits count.
        EXPECT_EQ(base64Digit(64 + 1, alphabet), 'B');
    }
}

// Each alphabet refuses the other's 63rd digit, the padding and every byte outside it.
TEST(Base64Digits, OtherBytesHaveNoValue) {
    EXPECT_EQ(base64DigitValue(',', Base64Alphabet::standard), -1);
    EXPECT_EQ(base64DigitValue('/', Base64Alphabet::modified), -1);
    for (Base64Alphabet alphabet : kBoth) {
        for (char c : std::string("=-&.: \0\x80\xff", 9)) {
            EXPECT_EQ(base64DigitValue(c, alphabet), -1) << static_cast<int>(c);
        }
    }
}

} // namespace
