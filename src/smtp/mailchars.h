// smtp/mailchars.h — the characters of mail: header names and domains compared without regard
// to case, and the atext of RFC 5322 section 3.2.3 with the UTF-8 of RFC 6532.
#pragma once

#include <cstddef>
#include <string_view>

// ASCII letters in either case are the same (field names, domains).
inline bool mailSameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// atext, with the bytes above 127 that RFC 6532 allows in UTF-8 headers.
inline bool mailIsAtext(unsigned char c) {
    if (c >= 0x80) {
        return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
}
