// platform/hexcode.cpp — bytes and numbers written in hexadecimal digits, and read back.
#include "platform/hexcode.h"

namespace {

// Converts bytes and numbers to hex digits four bits at a time, and percent escapes back to bytes.
// Both byte writers share one helper and differ only in the digit table passed to it; reading
// takes either case through hexDigitValue.
constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";
constexpr int kDigitBits = 4;
constexpr unsigned kDigitMask = 0xF;

std::string_view digitsOf(HexCase letters) {
    return letters == HexCase::upper ? kUpperDigits : kLowerDigits;
}

void appendByte(std::string& out, unsigned char byte, std::string_view digits) {
    // An unsigned byte keeps both indexes within 0 to 15: 0xC3 gives 12 and 3. A signed one could
    // give a negative index.
    out += digits[byte >> kDigitBits];
    out += digits[byte & kDigitMask];
}

} // namespace

std::string hexEncode(std::string_view bytes, HexCase letters) {
    std::string_view digits = digitsOf(letters);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        appendByte(out, static_cast<unsigned char>(c), digits);
    }
    return out;
}

std::string hexNumber(std::uint64_t value, int digits) {
    // A count of zero or less gives an empty text.
    std::string out(digits > 0 ? static_cast<std::size_t>(digits) : 0, '0');
    for (std::size_t i = out.size(); i > 0; --i) {
        // Filled from the right, lowest four bits first: 0x1AB in four digits is "01ab", in two it
        // is "ab".
        out[i - 1] = kLowerDigits[value & kDigitMask];
        value >>= kDigitBits;
    }
    return out;
}

void hexAppendPercent(std::string& out, unsigned char byte, HexCase letters) {
    out += '%';
    appendByte(out, byte, digitsOf(letters));
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool hexReadPercent(std::string_view text, std::size_t at, char& byte) {
    // The second digit must still lie inside the text, so a "%4" at the very end is refused.
    if (at + 2 >= text.size() || text[at] != '%') {
        return false;
    }
    int high = hexDigitValue(text[at + 1]);
    int low = hexDigitValue(text[at + 2]);
    if (high < 0 || low < 0) {
        return false;
    }
    byte = static_cast<char>(high << kDigitBits | low);
    return true;
}
