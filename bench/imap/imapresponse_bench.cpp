// Benchmark: the IMAP response reader over three streams held in memory, fed in 64 KB pieces as
// a connection's reads would give them.
//
// Usage: bench_imapresponse [runs] (5 by default). The streams: one FETCH of a 50 MB message
// text (the literal streams through); 2000 FETCHes of 25 KB texts each with UID, RFC822.SIZE
// and FLAGS (a pass over a mailbox); 100,000 FETCHes of UID and RFC822.SIZE alone (the listing
// of a large mailbox). Prints the best run's CPU time of each, per MB and per response.
#include "imap/imapresponse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr std::size_t kPiece = 64 * 1024;

double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string text(std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        out += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tem\r\n";
    }
    out.resize(size);
    return out;
}

std::string fetchWithText(std::size_t sequence, const std::string& body) {
    return "* " + std::to_string(sequence) + " FETCH (UID " + std::to_string(sequence + 1000) +
           " RFC822.SIZE " + std::to_string(body.size()) + " FLAGS (\\Seen) BODY[] {" +
           std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// Feeds the stream; returns the responses read (and checks that they all were).
std::size_t feed(const std::string& stream, std::size_t& textBytes) {
    ImapParser parser;
    std::size_t responses = 0;
    textBytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
        std::string_view bytes(stream.data() + at, std::min(kPiece, stream.size() - at));
        for (;;) {
            const ImapEvent& e = imapFeed(parser, bytes);
            if (e.kind == ImapEventKind::needMore) {
                break;
            }
            if (e.kind == ImapEventKind::failed) {
                std::fprintf(stderr, "failed: %s\n", e.error.words.c_str());
                std::exit(1);
            }
            responses += e.kind == ImapEventKind::response ? 1 : 0;
            textBytes += e.kind == ImapEventKind::bodyChunk ? e.chunk.size() : 0;
        }
    }
    return responses;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string big = fetchWithText(1, text(50u << 20)) + "A1 OK done\r\n";
    std::string pass;
    std::string body = text(25 * 1024);
    for (std::size_t i = 1; i <= 2000; ++i) {
        pass += fetchWithText(i, body);
    }
    pass += "A2 OK done\r\n";
    std::string listing;
    for (std::size_t i = 1; i <= 100000; ++i) {
        listing += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i + 1000) +
                   " RFC822.SIZE " + std::to_string(20000 + i) + ")\r\n";
    }
    listing += "A3 OK done\r\n";
    const struct {
        const char* name;
        const std::string* stream;
    } streams[] = {{"one 50 MB text", &big},
                   {"2000 texts of 25 KB", &pass},
                   {"100000 listing lines", &listing}};
    for (const auto& s : streams) {
        double best = 1e9;
        std::size_t responses = 0, textBytes = 0;
        for (int r = 0; r < runs; ++r) {
            double start = cpuSeconds();
            responses = feed(*s.stream, textBytes);
            best = std::min(best, cpuSeconds() - start);
        }
        double mb = static_cast<double>(s.stream->size()) / (1024.0 * 1024.0);
        std::printf(
            "%-22s %8.1f MB %7zu responses  best %7.2f ms  %6.3f ms/MB  %6.3f us/response\n",
            s.name, mb, responses, best * 1e3, best * 1e3 / mb,
            best * 1e6 / static_cast<double>(responses));
    }
    return 0;
}
