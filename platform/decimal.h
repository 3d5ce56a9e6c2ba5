// platform/decimal.h — whole numbers read from outside text (server answers, stored records).
#pragma once

#include <cstdint>
#include <string_view>

// Reads `text` as a decimal number of digits only (no sign, no blank) that is at most
// `limit`. Returns false, `value` unspecified, for an empty text, any other byte, or a number
// above `limit`; never overflows, however many digits come.
bool readDecimal(std::string_view text, std::uint64_t limit, std::uint64_t& value);
