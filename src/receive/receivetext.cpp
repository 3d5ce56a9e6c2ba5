// receive/receivetext.cpp — the text rules of receiving: STAT count, window, summary line.
#include "receive/receivetext.h"

#include "platform/decimal.h"
#include "platform/termtext.h"
#include "store/groupfiling.h"
#include "trace/tracelog.h"
#include "suitelimits.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// The set is spelled out so that it does not depend on the locale, and so that a byte above 127,
// negative where char is signed, is simply not a blank.
bool isAtolBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends `text` shown safely for the terminal, padded with blanks to `width` bytes.
void appendShown(std::string& out, const char* text, std::size_t width) {
    // Only the bytes added here count towards `width`, since `out` already holds the start of the
    // line. Longer text is not cut, and text with multi-byte characters fills fewer columns than
    // its bytes.
    std::size_t start = out.size();
    termAppendShown(out, text == nullptr ? "" : text);
    std::size_t shown = out.size() - start;
    if (shown < width) {
        out.append(width - shown, ' ');
    }
}

// Where the count of a STAT reply begins: after the status word and the blanks atol passes
// over; nullptr for a reply of four characters or fewer.
const char* statCountStart(const char* reply) {
    if (std::strlen(reply) <= kStatCountStart) {
        return nullptr;
    }
    const char* p = reply + kStatCountStart;
    // The terminating NUL is not a blank, so the loop ends within the reply.
    while (isAtolBlank(*p)) {
        ++p;
    }
    return p;
}

} // namespace

bool receiveStatCount(const char* reply, std::int32_t& count) {
    count = 0;
    const char* p = statCountStart(reply);
    if (p == nullptr) {
        return true;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // Whatever follows the digits is ignored: "+OK 2 320" gives 2.
    std::size_t digits = std::strspn(p, "0123456789");
    if (digits == 0 || negative) {
        return true; // no count, or a negative one: nothing is fetched
    }
    std::uint64_t value = 0;
    // 2147483647 still passes; 2147483648 returns false, with `count` left at the 0 set on entry.
    if (!readDecimal(std::string_view(p, digits),
                     static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), value)) {
        return false;
    }
    count = static_cast<std::int32_t>(value);
    return true;
}

// Tells a 0 the server sent from the 0 receiveStatCount gives for a missing count. A negative
// count such as "-1" is true here, though receiveStatCount reads it as 0.
bool receiveStatHasCount(const char* reply) {
    const char* p = statCountStart(reply);
    if (p == nullptr) {
        return false;
    }
    if (*p == '-' || *p == '+') {
        ++p;
    }
    return *p >= '0' && *p <= '9';
}

std::uint64_t receiveStatOctets(const char* reply) {
    if (!receiveStatHasCount(reply)) {
        return 0;
    }
    // Not nullptr here, as receiveStatHasCount has found a digit after at most one sign.
    const char* p = statCountStart(reply);
    p += std::strspn(p, "+-");
    p += std::strspn(p, "0123456789");
    std::size_t blanks = std::strspn(p, " \t");
    if (blanks == 0) {
        return 0;
    }
    p += blanks;
    std::uint64_t octets = 0;
    std::size_t digits = std::strspn(p, "0123456789");
    if (digits == 0 || !readDecimal(std::string_view(p, digits),
                                    std::numeric_limits<std::uint64_t>::max(), octets)) {
        return 0;
    }
    return octets;
}

int receiveRetrWindow(std::int32_t count, std::uint64_t octets) {
    if (count <= 0 || octets == 0) {
        return kPipelineWindow;
    }
    std::uint64_t average = octets / static_cast<std::uint64_t>(count);
    // An average below one octet rounds down to 0 (2 octets in 3 messages) and is taken as 1, to
    // avoid dividing by zero. The quotient stays in 64 bits until it is clamped, so the cast to
    // int cannot cut it.
    std::uint64_t window = kPipelineOctets / (average == 0 ? 1 : average);
    if (window < static_cast<std::uint64_t>(kPipelineWindowLeast)) {
        return kPipelineWindowLeast;
    }
    return window > static_cast<std::uint64_t>(kPipelineWindow) ? kPipelineWindow
                                                                : static_cast<int>(window);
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

// Each message must still hold its `entry`, which is gone afterwards, so a message can be shown
// only once.
void receiveShowFiled(const std::vector<FilingMessage*>& filed) {
    std::string summaries;
    for (FilingMessage* m : filed) {
        std::string summary =
            receiveSummaryLine(m->name.c_str(), m->entry->fromaddr, m->entry->subject);
        // The subject may hold percent signs, so the line is passed as an argument, never as the
        // format.
        dbgTrace("%s", summary.c_str());
        summaries += summary;
        m->entry.reset();
    }
    std::fputs(summaries.c_str(), stdout);
    std::fflush(stdout);
}
