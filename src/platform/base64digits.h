// platform/base64digits.h — the 64 digits of base64 and their values in the three alphabets used,
// and bytes written in them.
#pragma once

#include <string>
#include <string_view>

// standard: RFC 4648 section 4, "+" and "/" for 62 and 63 (the logins' base64); modified: RFC
// 3501 section 5.1.3, "," in place of "/" (mailbox names in modified UTF-7); url: RFC 4648
// section 5, "-" and "_" (the values of an OAuth2 authorization, PKCE's among them).
enum class Base64Alphabet { standard, modified, url };

// The digit for the six bits `value` (only its low six bits count).
char base64Digit(unsigned value, Base64Alphabet alphabet);

// The value (0 to 63) of the digit `c` in `alphabet`; -1 for any other byte, "=" included.
int base64DigitValue(char c, Base64Alphabet alphabet);

// `bytes` in base64 of `alphabet`: four digits for every three bytes, two or three for the one
// or two left at the end, and with `padded` as many "=" as make the last group four.
std::string base64Text(std::string_view bytes, Base64Alphabet alphabet, bool padded);
