// transfer/receivetext.cpp — the text rules of receiving: dot lines, STAT count, summary line.
#include "transfer/receivetext.h"

#include "suitelimits.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace {

constexpr unsigned char kDelete = 127;

bool isAtolBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

// The C1 control range: an 8-bit terminal takes 0x9B as the start of an escape sequence.
bool isC1(unsigned char c) {
    return c >= 0x80 && c <= 0x9F;
}

// Appends `text` with its control characters shown as "?", padded with blanks to `width`.
// Controls are C0, DEL and C1, the last both as a single byte (an 8-bit terminal) and in its
// UTF-8 form (C2 80 to C2 9F, which UTF-8 terminals obey as well). A complete UTF-8 sequence
// is kept whole, so letters of other languages show as they are.
void appendShown(std::string& out, const char* text, std::size_t width) {
    std::size_t start = out.size();
    std::string_view in = text == nullptr ? "" : text;
    for (std::size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t more = utf8Continuations(c);
        bool sequence = more > 0 && i + more < in.size();
        for (std::size_t k = 1; sequence && k <= more; ++k) {
            sequence = isUtf8Continuation(static_cast<unsigned char>(in[i + k]));
        }
        if (sequence) {
            if (c == 0xC2 && isC1(static_cast<unsigned char>(in[i + 1]))) {
                out.push_back('?');
            } else {
                out.append(in.substr(i, more + 1));
            }
            i += more;
            continue;
        }
        out.push_back(c < ' ' || c == kDelete || isC1(c) ? '?' : in[i]);
    }
    std::size_t shown = out.size() - start;
    if (shown < width) {
        out.append(width - shown, ' ');
    }
}

} // namespace

bool receiveTextLine(std::string_view wire, std::string_view& text) {
    if (wire == ".") {
        return false;
    }
    text = !wire.empty() && wire.front() == '.' ? wire.substr(1) : wire;
    return true;
}

bool receiveStatCount(const char* reply, std::int32_t& count) {
    count = 0;
    if (std::strlen(reply) <= kStatCountStart) {
        return true;
    }
    const char* p = reply + kStatCountStart;
    while (isAtolBlank(*p)) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kMax) {
            if (negative) {
                return true; // any negative count fetches nothing
            }
            return false;
        }
    }
    if (!negative) {
        count = static_cast<std::int32_t>(value);
    }
    return true;
}

bool receiveStatHasCount(const char* reply) {
    if (std::strlen(reply) <= kStatCountStart) {
        return false;
    }
    const char* p = reply + kStatCountStart;
    while (isAtolBlank(*p)) {
        ++p;
    }
    if (*p == '-' || *p == '+') {
        ++p;
    }
    return *p >= '0' && *p <= '9';
}

std::string receiveSummaryLine(const char* fileName, const char* fromaddr, const char* subject) {
    std::string line = "   [";
    line.append(fileName);
    line.append("] (");
    appendShown(line, fromaddr, kSummaryAddressWidth);
    line.append(") ");
    appendShown(line, subject, kSummarySubjectWidth);
    line.push_back('\n');
    return line;
}
