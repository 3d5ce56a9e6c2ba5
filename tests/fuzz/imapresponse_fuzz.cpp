// Fuzz target: the IMAP response reader. Whatever the bytes, the events are the same fed whole,
// a byte at a time and cut where the input's own bytes say; no chunk is empty, a message text's
// chunks add up to the size it announced, and nothing follows a failure.
#include "imap/imapresponse.h"
#include "tests/imap/imapevents.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Small, so that the bound on message texts is met as often as texts are.
constexpr std::uint64_t kFuzzLiteralLargest = 4096;

void checkSizes(std::string_view input) {
    ImapParser parser(kFuzzLiteralLargest);
    std::uint64_t announced = 0, streamed = 0;
    bool inBody = false, failed = false;
    for (;;) {
        const ImapEvent& e = imapFeed(parser, input);
        if (e.kind == ImapEventKind::needMore) {
            break;
        }
        if (failed) {
            std::abort(); // an event after the failure
        }
        switch (e.kind) {
        case ImapEventKind::bodyStart:
            if (inBody) {
                std::abort();
            }
            inBody = true;
            announced = e.body.size;
            streamed = 0;
            break;
        case ImapEventKind::bodyChunk:
            if (!inBody || e.chunk.empty()) {
                std::abort();
            }
            streamed += e.chunk.size();
            break;
        case ImapEventKind::bodyEnd:
            if (!inBody || streamed != announced) {
                std::abort();
            }
            inBody = false;
            break;
        case ImapEventKind::response:
            if (inBody) {
                std::abort();
            }
            break;
        case ImapEventKind::failed:
            if (e.error.words.empty()) {
                std::abort();
            }
            failed = true;
            // The parser stays failed: one more call gives the failure again.
            if (imapFeed(parser, input).kind != ImapEventKind::failed) {
                std::abort();
            }
            return;
        case ImapEventKind::needMore:
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkSizes(input);
    std::string whole = imapEventsText(input, {}, kFuzzLiteralLargest);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) {
        cuts.push_back(i);
    }
    if (imapEventsText(input, cuts, kFuzzLiteralLargest) != whole) {
        std::abort(); // a byte at a time read otherwise
    }
    // Cuts where the input's own bytes fall on a few values: somewhere different each input.
    cuts.clear();
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] % 7 == 3) {
            cuts.push_back(i);
        }
    }
    if (imapEventsText(input, cuts, kFuzzLiteralLargest) != whole) {
        std::abort();
    }
    return 0;
}
