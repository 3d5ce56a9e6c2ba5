// tests/platform/hexcode_test.cpp — hex digits of bytes and numbers, in the case each text uses.
#include "platform/hexcode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

// Covers both directions of the hex helpers: bytes and numbers become digits, and digits and
// percent escapes are read back. The byte and percent encoders take the letter case from the
// caller, the number form gives small letters, and the readers accept either case.
TEST(HexCode, BytesInEitherCase) {
    // The s suffix keeps the bytes after the leading NUL; a plain literal would become an empty
    // string there.
    const struct {
        std::string bytes;
        HexCase letters;
        const char* hex;
    } cases[] = {
        {"", HexCase::lower, ""},
        {"\x00\x01\x7f\x80\xfe\xff"s, HexCase::lower, "00017f80feff"},
        {"\x00\x01\x7f\x80\xfe\xff"s, HexCase::upper, "00017F80FEFF"},
        {"\xab\xcd", HexCase::lower, "abcd"}, // the high half of each byte first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(hexEncode(c.bytes, c.letters), c.hex);
    }
}

TEST(HexCode, NumbersOfAFixedWidth) {
    // The width counts from the low end: two digits of 0x1ab leave 0xab, sixteen hold the full 64
    // bits, and a width of zero gives an empty text.
    const struct {
        std::uint64_t value;
        int digits;
        const char* hex;
    } cases[] = {
        {0, 16, "0000000000000000"},
        {0xfedcba9876543210, 16, "fedcba9876543210"},
        {0x7, 2, "07"},   // leading zeros kept
        {0x1ab, 2, "ab"}, // higher digits dropped
        {UINT64_MAX, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(hexNumber(c.value, c.digits), c.hex);
    }
}

TEST(HexCode, PercentEncodingKeepsTheCaseAsked) {
    // The text starts with a letter to show that escapes are appended and replace nothing.
    std::string out = "a";
    hexAppendPercent(out, 0x2f, HexCase::upper);
    hexAppendPercent(out, 0xc3, HexCase::upper);
    hexAppendPercent(out, 0xc3, HexCase::lower);
    hexAppendPercent(out, 0x00, HexCase::lower);
    EXPECT_EQ(out, "a%2F%C3%c3%00");
}

TEST(HexCode, DigitValuesOfEitherCaseAndNothingElse) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // These are the characters next to the digit and letter ranges, where a wrong bound would
    // show, and a byte that is negative where char is signed.
    for (char c : "/:@G`g \xff"s) {
        EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
    }
}

// An escape is read only where a '%' and two digits stand; the byte is left as it was otherwise.
TEST(HexCode, PercentEscapesReadOnlyWhenWhole) {
    // The position must be that of the '%' itself: "%20" read at 1 starts on the '2' and is
    // refused. "ab%4" read at 2 has one digit left, so the reader has to check the length before
    // it looks at the second.
    struct Case {
        std::string text;
        std::size_t at;
        bool read;
        char byte;
    };
    const Case cases[] = {
        {"%2F", 0, true, '/'},   {"a%c3b", 1, true, '\xc3'}, {"%00", 0, true, '\0'},
        {"%2", 0, false, '?'},   {"%", 0, false, '?'},       {"%g0", 0, false, '?'},
        {"%0g", 0, false, '?'},  {"x20", 0, false, '?'},     {"%20", 1, false, '?'},
        {"ab%41", 2, true, 'A'}, {"ab%4", 2, false, '?'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.at));
        char byte = '?';
        EXPECT_EQ(hexReadPercent(c.text, c.at, byte), c.read);
        EXPECT_EQ(byte, c.byte);
    }
}

} // namespace
