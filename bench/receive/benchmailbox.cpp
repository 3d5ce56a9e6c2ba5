// bench/receive/benchmailbox.cpp — the generated mailboxes of the receiving benchmark.
#include "bench/receive/benchmailbox.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds benchmark messages from nothing but a size and an index, and wraps a stored message as a
// POP reply. A message starts with a generated header, then cycles through fixed text lines until
// it has the requested byte count. Nothing is random or read from the clock, so equal arguments
// give equal bytes.
constexpr std::size_t kDaysUsed = 28;
constexpr std::size_t kHoursPerDay = 24;
constexpr std::size_t kDotLineEvery = 40; // one text line in this many begins with a dot

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* const kTextLines[] = {
    "The quick brown fox jumps over the lazy dog, and the lazy dog lets it.",
    "Figures for the north office are attached; the depot's follow next week.",
    "> Quoted reply text from an earlier message in the thread",
    "",
    "Please bring the printed agenda to the meeting on the third floor.",
    "--",
    "ab0123456789cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/=abcdefghij",
    "Short line.",
};
constexpr std::size_t kTextLineCount = sizeof kTextLines / sizeof kTextLines[0];

// The three divisors nest like digits: index 700 gives day 1, hour 1 and month 1 (Feb), with
// minute 40. Day, hour and month together repeat after 28 * 24 * 12 = 8064 messages. Stopping at
// day 28 keeps the date valid in every month.
std::string header(std::size_t index) {
    // One hour of its own for each message: day, hour and month run through their ranges.
    std::size_t day = 1 + index % kDaysUsed;
    std::size_t hour = (index / kDaysUsed) % kHoursPerDay;
    std::size_t month = (index / (kDaysUsed * kHoursPerDay)) % 12;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "Return-Path: <sender%zu@relay.example.org>\r\n"
                  "Received: from relay.example.org by pop.example.net with SMTP id AA%05zu;\r\n"
                  "\t%zu %s 1995 %02zu:%02zu:00 +0100\r\n"
                  "Message-Id: <%zu.bench@relay.example.org>\r\n"
                  "Date: %zu %s 1995 %02zu:%02zu:00 +0100\r\n"
                  "From: Sender %zu <sender%zu@relay.example.org>\r\n"
                  "To: Reader <reader@pop.example.net>\r\n"
                  "Subject: Benchmark message %zu\r\n"
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\n"
                  "\r\n",
                  index, index, day, kMonths[month], hour, index % 60, index, day, kMonths[month],
                  hour, index % 60, index, index, index);
    return buf;
}

} // namespace

const char* benchMailboxUser(BenchMailbox box) {
    return box == BenchMailbox::small ? "small" : "large";
}

std::size_t benchMailboxCount(BenchMailbox box) {
    return box == BenchMailbox::small ? kBenchSmallCount : 1;
}

std::size_t benchMailboxMessageSize(BenchMailbox box) {
    return box == BenchMailbox::small ? kBenchSmallSize : kBenchLargeSize;
}

std::string benchMessage(BenchMailbox box, std::size_t index) {
    return benchMessageOfSize(benchMailboxMessageSize(box), index);
}

// Needs a size no smaller than the header; otherwise the loop never runs and the result is longer
// than asked.
std::string benchMessageOfSize(std::size_t size, std::size_t index) {
    std::string text = header(index);
    text.reserve(size);
    for (std::size_t line = 0; text.size() < size; ++line) {
        std::size_t left = size - text.size();
        // Adding the index makes neighbouring messages start at different lines. As 40 is a
        // multiple of the 8 lines, all dotted lines of one message share one text; for index 4 it
        // is the empty one, giving a lone ".".
        std::string_view piece = kTextLines[(line + index) % kTextLineCount];
        bool dotted = line % kDotLineEvery == kDotLineEvery - 1;
        std::size_t want = piece.size() + (dotted ? 1 : 0) + 2;
        if (want > left) {
            // The last line fills the size exactly; `left` is never 1 here (see below).
            text.append(left - 2, 'x');
            text.append("\r\n");
            break;
        }
        if (dotted) {
            text.push_back('.');
        }
        text.append(piece);
        // With 5 bytes left, "--" and its line end take 4, so "--y" is written and the size is met
        // exactly.
        if (left - want == 1) {
            text.push_back('y'); // a single byte left over could not hold a line end
        }
        text.append("\r\n");
    }
    return text;
}

// Expects stored text to end with CR LF, so that the final dot gets a line of its own. The octet
// count is taken before stuffing and excludes the added dots.
std::string benchRetrReply(const std::string& stored) {
    std::string reply = "+OK " + std::to_string(stored.size()) + " octets\r\n";
    reply.reserve(stored.size() + stored.size() / 20 + 64);
    std::size_t start = 0;
    while (start < stored.size()) {
        std::size_t end = stored.find("\r\n", start);
        end = end == std::string::npos ? stored.size() : end + 2;
        // Without the extra dot, a stored line of just "." would end the reply early.
        if (stored[start] == '.') {
            reply.push_back('.');
        }
        reply.append(stored, start, end - start);
        start = end;
    }
    reply.append(".\r\n");
    return reply;
}
