// platform/decimal.cpp — whole numbers read from outside text, bounded before they can overflow.
#include "platform/decimal.h"

DecimalRead readDecimalWithin(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                              std::uint64_t& value) {
    if (text.empty()) {
        return DecimalRead::notDigits;
    }
    value = 0;
    bool above = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return DecimalRead::notDigits;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Past the range the digits no longer change the answer, but each is still looked at.
        if (above || digit > highest || value > (highest - digit) / 10) {
            above = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (above || value < lowest) {
        return DecimalRead::outOfRange;
    }
    return DecimalRead::number;
}

bool readDecimal(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    return readDecimalWithin(text, 0, limit, value) == DecimalRead::number;
}
