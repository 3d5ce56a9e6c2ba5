// tests/platform/decimal_test.cpp — bounded whole numbers from outside text.
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

// One row for readDecimal. The test compares value only when accepted is true, so the 0 in a
// refused row is filler and says nothing about what the call leaves in its output.
struct DecimalCase {
    std::string_view text;
    std::uint64_t limit;
    bool accepted;
    std::uint64_t value;
};

// The limit itself is allowed: 42 passes against 42, while 43 is refused. Signs, blanks and empty
// text are refused too, even where the digits alone would fit.
TEST(Decimal, ReadsOnlyDigitsWithinTheLimit) {
    const DecimalCase cases[] = {
        {"0", 0, true, 0},
        {"42", 42, true, 42},
        {"43", 42, false, 0},
        {"5", 0, false, 0}, // a digit above a limit below ten
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0}, // one past: no wrap-around
        {"99999999999999999999", 1000, false, 0},
        {"184467440737095516150", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"1a", 10, false, 0},
    };
    for (const DecimalCase& c : cases) {
        // No accepted row expects 7, so a call that returns true without storing its number fails
        // the comparison below.
        std::uint64_t value = 7;
        EXPECT_EQ(readDecimal(c.text, c.limit, value), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// The range's lower end, and which of the two refusals a caller names in its message.
TEST(Decimal, WithinARangeTellsNoNumberFromOneOutOfRange) {
    // Both ends belong to the range: with 1 to 65535, the texts 1 and 65535 are read as numbers.
    // As above, value counts only when read is DecimalRead::number.
    struct Case {
        std::string_view text;
        std::uint64_t lowest;
        std::uint64_t highest;
        DecimalRead read;
        std::uint64_t value;
    };
    // Being all digits is decided before size: 000 is a number below 1, so outOfRange, but a
    // trailing letter makes even an overlong text notDigits. Leading zeros do not change the
    // value, so 00080 is 80.
    const Case cases[] = {
        {"1", 1, 65535, DecimalRead::number, 1},
        {"65535", 1, 65535, DecimalRead::number, 65535},
        {"00080", 1, 65535, DecimalRead::number, 80},
        {"0", 1, 65535, DecimalRead::outOfRange, 0},
        {"000", 1, 65535, DecimalRead::outOfRange, 0},
        {"65536", 1, 65535, DecimalRead::outOfRange, 0},
        {"99999999999999999999999", 1, 65535, DecimalRead::outOfRange, 0}, // no wrap-around
        {"18446744073709551616", 0, UINT64_MAX, DecimalRead::outOfRange, 0},
        {"9999999999999999999999a", 1, 65535, DecimalRead::notDigits, 0}, // looked at to the end
        {"8o", 1, 65535, DecimalRead::notDigits, 0},
        {"", 0, 10, DecimalRead::notDigits, 0},
        {"-1", 0, 10, DecimalRead::notDigits, 0},
        {" 1", 0, 10, DecimalRead::notDigits, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t value = 7;
        EXPECT_EQ(readDecimalWithin(c.text, c.lowest, c.highest, value), c.read)
            << '"' << c.text << '"';
        if (c.read == DecimalRead::number) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

} // namespace
