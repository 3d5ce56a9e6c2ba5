// tests/imap/imapevents.cpp — the IMAP response reader's events as text.
#include "tests/imap/imapevents.h"

#include "imap/imapfields.h"

namespace {

// Turns what the IMAP parser reports into plain lines, so a reading can be compared as one string.
// imapEventsText feeds a fresh parser piece by piece, drains its events after each piece, and
// passes finished responses to imapResponseText, which writes the fields belonging to the
// response's kind. The small helpers name statuses and codes, join word lists and escape control
// bytes. Chunks of a message text are gathered between its start and end events, so the output
// does not depend on where the input was cut.
const char* statusName(ImapStatus s) {
    return s == ImapStatus::none ? "none" : imapStatusWord(s);
}

const char* codeName(ImapCodeKind k) {
    switch (k) {
    case ImapCodeKind::none:
        return "none";
    case ImapCodeKind::alert:
        return "alert";
    case ImapCodeKind::capability:
        return "capability";
    case ImapCodeKind::permanentFlags:
        return "permanentFlags";
    case ImapCodeKind::uidValidity:
        return "uidValidity";
    case ImapCodeKind::uidNext:
        return "uidNext";
    case ImapCodeKind::unseen:
        return "unseen";
    case ImapCodeKind::readOnly:
        return "readOnly";
    case ImapCodeKind::readWrite:
        return "readWrite";
    case ImapCodeKind::tryCreate:
        return "tryCreate";
    case ImapCodeKind::uidNotSticky:
        return "uidNotSticky";
    case ImapCodeKind::appendUid:
        return "appendUid";
    case ImapCodeKind::copyUid:
        return "copyUid";
    case ImapCodeKind::other:
        return "other";
    }
    // The switch has no default, so this is reached only by a value that is none of the listed
    // kinds.
    return "?";
}

// An empty list still gives "()", which keeps a list that came empty apart from one that is not
// written at all.
std::string joined(const std::vector<std::string>& words) {
    std::string out = "(";
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += (i ? " " : "") + words[i];
    }
    return out + ")";
}

// Bytes shown with their control characters as \xHH, so a line of the text stays one line.
std::string visible(std::string_view bytes) {
    std::string out;
    // Read as unsigned char because a negative char shifted right would index kHex below zero. CR,
    // 0x0D, gives indexes 0 and 13 and so "\x0D".
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7F) {
            static const char* const kHex = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::string imapResponseText(const ImapResponse& r) {
    std::string out;
    // Appends to out, so a case must assign its prefix first and call this afterwards; the other
    // order would lose the status.
    auto status = [&] {
        out += statusName(r.status);
        if (r.code.kind != ImapCodeKind::none) {
            out += std::string(" [") + codeName(r.code.kind) + " " + r.code.name;
            // A number of 0 counts as no number, so READ-ONLY prints as "[readOnly READ-ONLY]"
            // without a trailing 0.
            if (r.code.number != 0) {
                out += " " + std::to_string(r.code.number);
            }
            if (!r.code.words.empty()) {
                out += " " + joined(r.code.words);
            }
            // The raw argument is written for unknown codes alone, as in "[other HIGHESTMODSEQ
            // arg=715194045007]"; known codes show their number and words instead.
            if (r.code.kind == ImapCodeKind::other && !r.code.argument.empty()) {
                out += " arg=" + r.code.argument;
            }
            out += "]";
        }
        out += " text=" + visible(r.text);
    };
    switch (r.kind) {
    case ImapResponseKind::tagged:
        out = "tagged " + r.tag + " ";
        status();
        break;
    case ImapResponseKind::status:
        out = "status ";
        status();
        break;
    case ImapResponseKind::continuation:
        out = "continue text=" + visible(r.text);
        break;
    case ImapResponseKind::capability:
        out = "capability " + joined(r.words);
        break;
    case ImapResponseKind::enabled:
        out = "enabled " + joined(r.words);
        break;
    case ImapResponseKind::exists:
        out = "exists " + std::to_string(r.number);
        break;
    case ImapResponseKind::expunge:
        out = "expunge " + std::to_string(r.number);
        break;
    case ImapResponseKind::recent:
        out = "recent " + std::to_string(r.number);
        break;
    case ImapResponseKind::flags:
        out = "flags " + joined(r.words);
        break;
    case ImapResponseKind::list:
    case ImapResponseKind::lsub:
        out = std::string(r.kind == ImapResponseKind::list ? "list " : "lsub ") +
              joined(r.list.flags) + " " +
              (r.list.hasDelimiter ? std::string(1, r.list.delimiter) : std::string("NIL")) +
              " name=" + visible(r.list.name);
        break;
    case ImapResponseKind::search:
        out = "search";
        for (std::uint32_t n : r.numbers) {
            out += " " + std::to_string(n);
        }
        break;
    case ImapResponseKind::esearch: {
        // The has flags decide, not the values, so a COUNT of 0 is written as count=0 while a
        // missing one leaves no trace.
        const ImapEsearch& e = r.esearch;
        out = "esearch tag=" + e.tag + (e.uid ? " uid" : "");
        if (e.hasMin) {
            out += " min=" + std::to_string(e.min);
        }
        if (e.hasMax) {
            out += " max=" + std::to_string(e.max);
        }
        if (e.hasCount) {
            out += " count=" + std::to_string(e.count);
        }
        if (e.hasAll) {
            out += " all=" + e.all;
        }
        break;
    }
    case ImapResponseKind::fetch: {
        // Items come out in this fixed order whatever order the server used: a UID sent after the
        // text still stands right behind the sequence number.
        const ImapFetch& f = r.fetch;
        out = "fetch " + std::to_string(f.sequence);
        if (f.hasUid) {
            out += " uid=" + std::to_string(f.uid);
        }
        if (f.hasSize) {
            out += " size=" + std::to_string(f.size);
        }
        if (f.hasFlags) {
            out += " flags=" + joined(f.flags);
        }
        if (f.hasInternalDate) {
            out += " date=" + f.internalDate +
                   " time=" + (f.internalTimeKnown ? std::to_string(f.internalTime) : "unknown");
        }
        for (const ImapFetchBody& b : f.bodies) {
            out += " " + b.section + (b.nil ? "=NIL" : "=" + std::to_string(b.size));
        }
        if (!f.others.empty()) {
            out += " others=" + joined(f.others);
        }
        break;
    }
    case ImapResponseKind::other:
        out = "other " + r.name;
        if (r.number != 0) {
            out += " " + std::to_string(r.number);
        }
        break;
    }
    return out;
}

// Cuts must ascend and stay within the input. A cut past the end would make the next substr throw,
// and one below its predecessor would wrap the length.
std::string imapEventsText(std::string_view input, const std::vector<std::size_t>& cuts,
                           std::uint64_t literalLargest) {
    ImapParser parser(literalLargest);
    std::string out;
    std::string body;
    bool inBody = false;
    std::size_t from = 0;
    // One more round than there are cuts: the last piece runs to the end of the input. A single
    // cut at 3 in 10 bytes gives offsets 0 to 3 and 3 to 10.
    for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
        std::size_t to = piece < cuts.size() ? cuts[piece] : input.size();
        std::string_view bytes = input.substr(from, to - from);
        from = to;
        for (;;) {
            const ImapEvent& e = imapFeed(parser, bytes);
            // Tested before the switch because a break inside the switch would leave only the
            // switch, and this loop would never end.
            if (e.kind == ImapEventKind::needMore) {
                break;
            }
            switch (e.kind) {
            case ImapEventKind::needMore:
                break;
            case ImapEventKind::response:
                out += imapResponseText(e.response) + "\n";
                break;
            case ImapEventKind::bodyStart:
                // The uid appears here only when it came before the text; otherwise just the later
                // fetch line has it.
                out += "body-start " + std::to_string(e.body.sequence) + " " + e.body.section +
                       (e.body.nil ? " NIL" : " " + std::to_string(e.body.size)) +
                       (e.body.hasUid ? " uid=" + std::to_string(e.body.uid) : "") + "\n";
                inBody = true;
                body.clear();
                break;
            case ImapEventKind::bodyChunk:
                // Breaking this rule ends the output with a sentence that no expected text
                // contains, so the comparing test fails.
                if (e.chunk.empty() || !inBody) {
                    return out + "an empty chunk, or one outside a body\n";
                }
                body += e.chunk;
                break;
            case ImapEventKind::bodyEnd:
                // An empty text and NIL both give no body line; the size or the NIL on the
                // body-start line tells them apart.
                if (!body.empty()) {
                    out += "body " + visible(body) + "\n";
                }
                out += "body-end\n";
                inBody = false;
                break;
            case ImapEventKind::failed:
                // Returning here is what ends the reading: a failed parser answers failed again
                // and not needMore, so the inner loop would go on forever.
                return out + "failed " + imapErrorName(e.error.kind) + ": " + e.error.words + "\n";
            }
        }
    }
    // Input may stop inside a response or inside a text, and either one counts as unfinished. "* 2
    // EX" ends this way.
    if (parser.mode != ImapParser::Mode::start || inBody) {
        out += "more\n";
    }
    return out;
}
