// platform/termtext.cpp — text from outside made safe to show on a terminal.
#include "platform/termtext.h"

namespace {

// Copies outside text into the output, putting "?" for what a terminal would obey. Each byte is
// first tried as the lead of a complete sequence; only bytes outside one are judged singly, since
// 0x80 to 0x9F are also ordinary continuation bytes.
constexpr unsigned char kDelete = 127;

// How many continuation bytes a UTF-8 lead byte announces; 0 for any other byte.
std::size_t utf8Continuations(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) {
        return 1;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        return 2;
    }
    return c >= 0xF0 && c <= 0xF4 ? 3 : 0;
}

bool isUtf8Continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

bool isC1(unsigned char c) {
    return c >= 0x80 && c <= 0x9F;
}

} // namespace

void termAppendShown(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t more = utf8Continuations(c);
        // A sequence cut off by the end of the text falls to the single-byte test: E2 82 at the
        // end gives E2 as it is, then "?" for 82.
        bool sequence = more > 0 && i + more < text.size();
        for (std::size_t k = 1; sequence && k <= more; ++k) {
            sequence = isUtf8Continuation(static_cast<unsigned char>(text[i + k]));
        }
        if (sequence) {
            if (c == 0xC2 && isC1(static_cast<unsigned char>(text[i + 1]))) {
                out.push_back('?');
            } else {
                out.append(text.substr(i, more + 1));
            }
            // The loop's own step passes the lead byte.
            i += more;
            continue;
        }
        out.push_back(c < ' ' || c == kDelete || isC1(c) ? '?' : text[i]);
    }
}

std::string termShown(std::string_view text) {
    std::string out;
    termAppendShown(out, text);
    return out;
}
