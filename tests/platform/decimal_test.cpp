// tests/platform/decimal_test.cpp — bounded whole numbers from outside text.
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

struct DecimalCase {
    std::string_view text;
    std::uint64_t limit;
    bool accepted;
    std::uint64_t value;
};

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
        std::uint64_t value = 7;
        EXPECT_EQ(readDecimal(c.text, c.limit, value), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

} // namespace
