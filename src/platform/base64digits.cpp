// platform/base64digits.cpp — the 64 digits of base64 and their values, and bytes written in them.
#include "platform/base64digits.h"

#include <cstdint>

namespace {

// The three tables differ only in their last two digits; base64DigitValue counts on that when it
// works out the first 62 without a table.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kModified[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned kDigitMask = 63;

const char* digitsOf(Base64Alphabet alphabet) {
    switch (alphabet) {
    case Base64Alphabet::standard:
        return kStandard;
    case Base64Alphabet::modified:
        return kModified;
    case Base64Alphabet::url:
        return kUrl;
    }
    return kStandard;
}

} // namespace

char base64Digit(unsigned value, Base64Alphabet alphabet) {
    return digitsOf(alphabet)[value & kDigitMask];
}

int base64DigitValue(char c, Base64Alphabet alphabet) {
    // The ranges rest on letters and digits being contiguous, as in ASCII: 'a' gives 26 and '0'
    // gives 52.
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    const char* digits = digitsOf(alphabet);
    if (c == digits[62]) {
        return 62;
    }
    return c == digits[63] ? 63 : -1;
}

std::string base64Text(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
    const char* digits = digitsOf(alphabet);
    // The mask drops the higher bits that a shifted group still carries, so the index stays within
    // 0 to 63.
    auto digit = [digits](std::uint32_t value) { return digits[value & kDigitMask]; };
    // Without the step through unsigned char, a byte from 0x80 up could sign-extend and overwrite
    // its neighbours' bits in the group.
    auto byte = [&bytes](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 digits; unpadded text may use fewer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += digit(group >> 18);
        out += digit(group >> 12);
        out += digit(group >> 6);
        out += digit(group);
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        // Absent bytes count as zero bits: a lone 0x4D makes 0x4D0000, whose top digits are 19 and
        // 16, "TQ", then "==" if padded.
        std::uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
        out += digit(group >> 18);
        out += digit(group >> 12);
        if (left == 2) {
            out += digit(group >> 6);
        }
        if (padded) {
            out.append(left == 2 ? 1 : 2, '=');
        }
    }
    return out;
}
