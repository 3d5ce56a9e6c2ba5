// platform/hexcode.h — bytes and numbers written in hexadecimal digits, and read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Which letters stand for the digits 10 to 15: each text that uses hex has its own fixed rule
// (a fingerprint or digest in lower case, RFC 3986 percent-encoding in upper case).
enum class HexCase { lower, upper };

// Two digits for each byte of `bytes`, the high half first.
std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::lower);

// `value` in exactly `digits` lower-case digits: leading zeros kept, higher digits dropped.
std::string hexNumber(std::uint64_t value, int digits);

// Appends `byte` percent-encoded: "%" and its two digits.
void hexAppendPercent(std::string& out, unsigned char byte, HexCase letters);

// The value of one hex digit of either case; -1 for any other byte.
int hexDigitValue(char c);

// Reads the percent escape that begins at `at` of `text` (RFC 3986 section 2.1: "%" and two
// digits of either case) into `byte`. False, `byte` untouched, when `text` holds no '%' and two
// hex digits there.
bool hexReadPercent(std::string_view text, std::size_t at, char& byte);
