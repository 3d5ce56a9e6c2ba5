// platform/decimal.h — whole numbers read from outside text (server answers, stored records,
// command-line words).
#pragma once

#include <cstdint>
#include <string_view>

// What readDecimalWithin found in a text.
enum class DecimalRead {
    number,     // digits only, of a number in the range: `value` holds it
    notDigits,  // an empty text, or a byte other than a digit anywhere in it
    outOfRange, // digits only, of a number below `lowest` or above `highest`
};

// Reads `text` as a decimal number of digits only (no sign, no blank) from `lowest` to
// `highest`, and says which of the three it is; `value` is unspecified unless it is a number.
// A byte other than a digit makes it notDigits wherever it stands, also after more digits than
// the range holds. Never overflows, however many digits come.
DecimalRead readDecimalWithin(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                              std::uint64_t& value);

// Reads `text` as a decimal number of digits only (no sign, no blank) that is at most
// `limit`. Returns false, `value` unspecified, for an empty text, any other byte, or a number
// above `limit`; never overflows, however many digits come.
bool readDecimal(std::string_view text, std::uint64_t limit, std::uint64_t& value);
