// platform/base64digits.h — the 64 digits of base64 and their values, in the two alphabets used.
#pragma once

// standard: RFC 4648 section 4, "+" and "/" for 62 and 63 (the logins' base64); modified: RFC
// 3501 section 5.1.3, "," in place of "/" (mailbox names in modified UTF-7).
enum class Base64Alphabet { standard, modified };

// The digit for the six bits `value` (only its low six bits count).
char base64Digit(unsigned value, Base64Alphabet alphabet);

// The value (0 to 63) of the digit `c` in `alphabet`; -1 for any other byte, "=" included.
int base64DigitValue(char c, Base64Alphabet alphabet);
