// transfer/receivetext.cpp — the text rules of receiving: dot lines, STAT count, summary line.
#include "transfer/receivetext.h"

#include "suitelimits.h"

#include <cstring>
#include <limits>

namespace {

constexpr unsigned char kDelete = 127;

bool isAtolBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends `text` with its control characters shown as "?", padded with blanks to `width`.
void appendShown(std::string& out, const char* text, std::size_t width) {
    std::size_t start = out.size();
    for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        out.push_back(c < ' ' || c == kDelete ? '?' : *p);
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
