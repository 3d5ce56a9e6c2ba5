// platform/base64digits.cpp — the 64 digits of base64 and their values, in the two alphabets used.
#include "platform/base64digits.h"

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kModified[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr unsigned kDigitMask = 63;

} // namespace

char base64Digit(unsigned value, Base64Alphabet alphabet) {
    return (alphabet == Base64Alphabet::standard ? kStandard : kModified)[value & kDigitMask];
}

int base64DigitValue(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    return c == (alphabet == Base64Alphabet::standard ? '/' : ',') ? 63 : -1;
}
