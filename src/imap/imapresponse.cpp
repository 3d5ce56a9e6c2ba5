// imap/imapresponse.cpp — the IMAP response reader: a byte-at-a-time lexer over tokens and
// lists, literals held or streamed, and the head that tells a response's kind.
#include "imap/imapresponse.h"

#include "imap/imapfields.h"
#include "imap/imaptokens.h"
#include "platform/decimal.h"
#include "platform/termtext.h"

#include <algorithm>
#include <cstring>

namespace {

using Mode = ImapParser::Mode;
using Lex = ImapParser::Lex;

// What one step of the lexer did with the byte it was shown.
enum class Step {
    taken,      // the byte is used up
    takenEvent, // the byte is used up and an event is ready
    kept,       // the byte must be read again, in the mode the lexer switched to
    keptEvent,  // an event is ready; the byte must be read again after it
};

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void fail(ImapParser& p, ImapParseErrorKind kind, const std::string& what) {
    p.mode = Mode::failed;
    p.event.kind = ImapEventKind::failed;
    p.event.error.kind = kind;
    p.event.error.words = what;
    if (kind == ImapParseErrorKind::malformed && !p.shown.empty()) {
        p.event.error.words += ": \"" + termShown(p.shown) + "\"";
    }
}

// The end of a status or continuation line: the response from `p.text`.
void finishText(ImapParser& p) {
    ImapResponse& r = p.event.response;
    r.kind = p.kind;
    p.event.kind = ImapEventKind::response;
    p.responseDone = true;
    if (p.kind == ImapResponseKind::continuation) {
        r.text = p.text;
        return;
    }
    std::string_view status = imapTokenText(p, 1);
    r.status = imapSameWord(status, "OK")    ? ImapStatus::ok
               : imapSameWord(status, "NO")  ? ImapStatus::no
               : imapSameWord(status, "BAD") ? ImapStatus::bad
               : imapSameWord(status, "BYE") ? ImapStatus::bye
                                             : ImapStatus::preauth;
    if (p.kind == ImapResponseKind::tagged) {
        r.tag = std::string(imapTokenText(p, 0));
    }
    if (!imapReadStatusText(p.text, r.code, r.text)) {
        fail(p, ImapParseErrorKind::malformed, "a response code that does not follow the IMAP grammar");
    }
}

// ---------------------------------------------------------------- the head of a response

// Decides the kind from the first tokens, once enough of them are there: a status response
// reads the rest of its line as text.
bool decideHead(ImapParser& p) {
    std::size_t count = p.tokens.size();
    if (!imapIsAtom(p, 0)) {
        return false;
    }
    auto isStatusWord = [&](std::size_t i, bool untagged) {
        return imapIsWord(p, i, "OK") || imapIsWord(p, i, "NO") || imapIsWord(p, i, "BAD") ||
               (untagged && (imapIsWord(p, i, "BYE") || imapIsWord(p, i, "PREAUTH")));
    };
    bool untagged = imapTokenText(p, 0) == "*";
    if (count < 2) {
        return true;
    }
    if (!untagged) {
        if (!isStatusWord(1, false)) {
            return false;
        }
        p.kind = ImapResponseKind::tagged;
        p.kindKnown = true;
        p.mode = Mode::text;
        p.textBlankDue = true;
        return true;
    }
    if (!imapIsAtom(p, 1)) {
        return false;
    }
    std::uint64_t n = 0;
    DecimalRead number = readDecimalWithin(imapTokenText(p, 1), 0, kImapNumber32, n);
    if (number == DecimalRead::outOfRange) {
        return false;
    }
    if (number == DecimalRead::number) {
        if (count < 3) {
            return true;
        }
        if (!imapIsAtom(p, 2)) {
            return false;
        }
        std::string_view word = imapTokenText(p, 2);
        p.kind = imapSameWord(word, "EXISTS")    ? ImapResponseKind::exists
                 : imapSameWord(word, "EXPUNGE") ? ImapResponseKind::expunge
                 : imapSameWord(word, "RECENT")  ? ImapResponseKind::recent
                 : imapSameWord(word, "FETCH")   ? ImapResponseKind::fetch
                                                 : ImapResponseKind::other;
        p.kindKnown = true;
        return true;
    }
    if (isStatusWord(1, true)) {
        p.kind = ImapResponseKind::status;
        p.kindKnown = true;
        p.mode = Mode::text;
        p.textBlankDue = true;
        return true;
    }
    std::string_view word = imapTokenText(p, 1);
    p.kind = imapSameWord(word, "CAPABILITY") ? ImapResponseKind::capability
             : imapSameWord(word, "ENABLED")  ? ImapResponseKind::enabled
             : imapSameWord(word, "FLAGS")    ? ImapResponseKind::flags
             : imapSameWord(word, "LIST")     ? ImapResponseKind::list
             : imapSameWord(word, "LSUB")     ? ImapResponseKind::lsub
             : imapSameWord(word, "SEARCH")   ? ImapResponseKind::search
             : imapSameWord(word, "ESEARCH")  ? ImapResponseKind::esearch
                                              : ImapResponseKind::other;
    p.kindKnown = true;
    return true;
}

// ---------------------------------------------------------------- tokens

// Whether the value about to be read is a FETCH's message text: in the item list itself, after
// a body item's name.
bool bodyValueNext(const ImapParser& p) {
    return p.kindKnown && p.kind == ImapResponseKind::fetch && p.depth == 1 &&
           p.topElements % 2 == 1 && imapIsAtom(p, p.lastName) &&
           imapIsBodyName(imapTokenText(p, p.lastName));
}

// Counts an element of a FETCH's item list; names are every other one.
void noteTopElement(ImapParser& p) {
    if (p.kindKnown && p.kind == ImapResponseKind::fetch && p.depth == 1) {
        ++p.topElements;
        if (p.topElements % 2 == 1) {
            p.lastName = p.tokens.size() - 1;
        }
    }
}

bool pushToken(ImapParser& p, ImapToken::Kind kind, std::size_t offset, std::size_t length) {
    if (p.tokens.size() >= kImapItemsMost) {
        fail(p, ImapParseErrorKind::tooManyItems,
             "a response of more than " + std::to_string(kImapItemsMost) + " items");
        return false;
    }
    p.tokens.push_back(
        {kind, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
    return true;
}

void startBody(ImapParser& p, bool nil, std::uint64_t size) {
    ImapFetchBody body{imapUpper(imapTokenText(p, p.lastName)), nil, size};
    ImapBodyStart& start = p.event.body;
    start = ImapBodyStart{};
    std::uint64_t n = 0;
    start.sequence = imapTokenNumber(p, 1, 1, kImapNumber32, n) ? static_cast<std::uint32_t>(n) : 0;
    start.section = body.section;
    start.nil = nil;
    start.size = size;
    // A UID among the items before this one.
    for (std::size_t i = 4; i + 1 < p.lastName;) {
        if (imapIsWord(p, i, "UID") && imapTokenNumber(p, i + 1, 1, kImapNumber32, n)) {
            start.hasUid = true;
            start.uid = static_cast<std::uint32_t>(n);
        }
        i = p.tokens[i + 1].kind == ImapToken::open ? imapAfterList(p, i + 1) : i + 2;
    }
    p.bodies.push_back(std::move(body));
    p.event.kind = ImapEventKind::bodyStart;
}

// An atom or quoted string is complete. Returns whether an event is ready (or a failure).
bool completeToken(ImapParser& p, ImapToken::Kind kind) {
    std::size_t offset = p.tokenStart;
    std::size_t length = p.arena.size() - p.tokenStart;
    if (kind == ImapToken::atom && p.kindKnown && bodyValueNext(p) && p.depth == 1) {
        // The only atom a message text may be is NIL.
        if (!imapSameWord(std::string_view(p.arena).substr(offset, length), "NIL")) {
            fail(p, ImapParseErrorKind::malformed, "a message text that is neither text nor NIL");
            return true;
        }
        startBody(p, true, 0);
        pushToken(p, ImapToken::body, p.bodies.size() - 1, 0);
        noteTopElement(p);
        p.pendingBody = 1; // the end
        return true;
    }
    if (kind == ImapToken::string && bodyValueNext(p)) {
        startBody(p, false, length);
        pushToken(p, ImapToken::body, p.bodies.size() - 1, 0);
        noteTopElement(p);
        p.pendingChunkOffset = offset;
        p.pendingChunkLength = length;
        p.pendingBody = length > 0 ? 2 : 1; // the chunk (when there is text), then the end
        return true;
    }
    if (!pushToken(p, kind, offset, length)) {
        return true;
    }
    noteTopElement(p);
    if (!p.kindKnown && !decideHead(p)) {
        fail(p, ImapParseErrorKind::malformed, "a response that does not begin as IMAP responses do");
        return true;
    }
    return false;
}

// The line end of a response's data: the response is whole.
void endValuesLine(ImapParser& p) {
    if (!p.kindKnown) {
        fail(p, ImapParseErrorKind::malformed, "a response that ends before its kind is known");
        return;
    }
    if (p.depth != 0) {
        fail(p, ImapParseErrorKind::malformed, "a response that ends inside a list");
        return;
    }
    if (!imapDecodeValues(p)) {
        fail(p, ImapParseErrorKind::malformed, "a response that does not follow the IMAP grammar");
        return;
    }
    p.event.kind = ImapEventKind::response;
    p.responseDone = true;
}

// The line end after "{n}": the literal's bytes come next.
Step startLiteral(ImapParser& p) {
    if (!p.kindKnown) {
        fail(p, ImapParseErrorKind::malformed, "a literal before the response's kind is known");
        return Step::takenEvent;
    }
    if (bodyValueNext(p)) {
        if (p.literalSize > p.literalLargest) {
            fail(p, ImapParseErrorKind::literalTooLarge,
                 "a message text of " + std::to_string(p.literalSize) + " octets, more than the " +
                     std::to_string(p.literalLargest) + " allowed");
            return Step::takenEvent;
        }
        startBody(p, false, p.literalSize);
        pushToken(p, ImapToken::body, p.bodies.size() - 1, 0);
        noteTopElement(p);
        p.literalLeft = p.literalSize;
        if (p.literalLeft == 0) {
            p.bodyEndDue = true;
        } else {
            p.mode = Mode::bodyLiteral;
        }
        return Step::takenEvent;
    }
    if (p.literalSize > kImapStringLongest) {
        fail(p, ImapParseErrorKind::literalTooLarge,
             "a literal of " + std::to_string(p.literalSize) + " octets, more than the " +
                 std::to_string(kImapStringLongest) + " a response may hold");
        return Step::takenEvent;
    }
    p.tokenStart = p.arena.size();
    p.literalLeft = p.literalSize;
    if (p.literalLeft == 0) {
        return completeToken(p, ImapToken::string) ? Step::takenEvent : Step::taken;
    }
    p.mode = Mode::literal;
    return Step::taken;
}

// One byte of a response's data.
Step lexByte(ImapParser& p, char c) {
    auto u = static_cast<unsigned char>(c);
    switch (p.lex) {
    case Lex::between:
        switch (c) {
        case ' ':
            return Step::taken;
        case '\r':
            p.lex = Lex::lineEnd;
            return Step::taken;
        case '\n':
            endValuesLine(p);
            return Step::takenEvent;
        case '(':
            if (p.depth >= kImapDepthMost) {
                fail(p, ImapParseErrorKind::tooDeep,
                     "lists nested more than " + std::to_string(kImapDepthMost) + " deep");
                return Step::takenEvent;
            }
            if (!p.kindKnown) {
                fail(p, ImapParseErrorKind::malformed,
                     "a response that does not begin as IMAP responses do");
                return Step::takenEvent;
            }
            if (!pushToken(p, ImapToken::open, 0, 0)) {
                return Step::takenEvent;
            }
            // A list is an element of a FETCH's items when it closes; its opening names nothing.
            ++p.depth;
            return Step::taken;
        case ')':
            if (p.depth == 0) {
                fail(p, ImapParseErrorKind::malformed, "a list closed that was never opened");
                return Step::takenEvent;
            }
            if (!pushToken(p, ImapToken::close, 0, 0)) {
                return Step::takenEvent;
            }
            --p.depth;
            noteTopElement(p);
            return Step::taken;
        case '"':
            p.tokenStart = p.arena.size();
            p.lex = Lex::quoted;
            return Step::taken;
        case '~':
            p.lex = Lex::tilde;
            return Step::taken;
        case '{':
            p.literal8 = false;
            p.lex = Lex::literalCount;
            p.literalSize = 0;
            p.literalDigits = 0;
            p.literalPlus = false;
            return Step::taken;
        default:
            if (isControl(u)) {
                fail(p, ImapParseErrorKind::malformed, "a control character in a response");
                return Step::takenEvent;
            }
            p.tokenStart = p.arena.size();
            p.atomBrackets = 0;
            p.lex = Lex::atom;
            return lexByte(p, c);
        }
    case Lex::atom: {
        bool ends = p.atomBrackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' ||
                                            c == '\n' || c == '"' || c == '{');
        if (ends) {
            p.lex = Lex::between;
            if (completeToken(p, ImapToken::atom)) {
                return Step::keptEvent;
            }
            return p.mode == Mode::values ? lexByte(p, c) : Step::kept;
        }
        if (c == '\r' || c == '\n' || c == '\0') {
            fail(p, ImapParseErrorKind::malformed, "a section that is not closed");
            return Step::takenEvent;
        }
        if (isControl(u)) {
            fail(p, ImapParseErrorKind::malformed, "a control character in a response");
            return Step::takenEvent;
        }
        if (c == '[') {
            ++p.atomBrackets;
        } else if (c == ']' && p.atomBrackets > 0) {
            --p.atomBrackets;
        }
        break;
    }
    case Lex::quoted:
        if (c == '"') {
            p.lex = Lex::between;
            return completeToken(p, ImapToken::string) ? Step::takenEvent : Step::taken;
        }
        if (c == '\\') {
            p.lex = Lex::quotedEscape;
            return Step::taken;
        }
        if (c == '\r' || c == '\n' || c == '\0') {
            fail(p, ImapParseErrorKind::malformed, "a quoted string that is not closed");
            return Step::takenEvent;
        }
        break;
    case Lex::quotedEscape:
        // RFC 9051 section 9: only a quote and a backslash are escaped.
        if (c != '"' && c != '\\') {
            fail(p, ImapParseErrorKind::malformed, "a quoted string with a stray backslash");
            return Step::takenEvent;
        }
        p.lex = Lex::quoted;
        break;
    case Lex::tilde:
        if (c != '{') {
            fail(p, ImapParseErrorKind::malformed, "a '~' that begins no literal");
            return Step::takenEvent;
        }
        p.lex = Lex::literalCount;
        p.literal8 = true;
        p.literalSize = 0;
        p.literalDigits = 0;
        p.literalPlus = false;
        return Step::taken;
    case Lex::literalCount:
        if (c >= '0' && c <= '9' && !p.literalPlus) {
            // Past the caller's bound the count is no use: stop it before it can overflow.
            if (p.literalSize > (kImapNumber63 - 9) / 10) {
                fail(p, ImapParseErrorKind::literalTooLarge, "a literal announced beyond any size");
                return Step::takenEvent;
            }
            p.literalSize = p.literalSize * 10 + static_cast<std::uint64_t>(c - '0');
            ++p.literalDigits;
            return Step::taken;
        }
        if (c == '+' && p.literalDigits > 0 && !p.literalPlus) {
            p.literalPlus = true;
            return Step::taken;
        }
        if (c == '}' && p.literalDigits > 0) {
            p.lex = Lex::literalLineEnd;
            return Step::taken;
        }
        fail(p, ImapParseErrorKind::malformed, "a literal's count that is not a number");
        return Step::takenEvent;
    case Lex::literalLineEnd:
        // A literal's count ends its line (RFC 9051 section 4.3).
        if (c == '\r' && !p.literalCr) {
            p.literalCr = true;
            return Step::taken;
        }
        p.literalCr = false;
        if (c != '\n') {
            fail(p, ImapParseErrorKind::malformed, "a literal's count that does not end its line");
            return Step::takenEvent;
        }
        p.lex = Lex::between;
        return startLiteral(p);
    case Lex::lineEnd:
        if (c != '\n') {
            fail(p, ImapParseErrorKind::malformed, "a CR that does not end a line");
            return Step::takenEvent;
        }
        p.lex = Lex::between;
        endValuesLine(p);
        return Step::takenEvent;
    }
    // A byte of an atom or quoted string.
    if (p.arena.size() - p.tokenStart >= kImapStringLongest) {
        fail(p, ImapParseErrorKind::stringTooLong,
             "an atom or string longer than " + std::to_string(kImapStringLongest) + " bytes");
        return Step::takenEvent;
    }
    p.arena += c;
    return Step::taken;
}

// Forgets the response that was returned, for the next one.
void resetResponse(ImapParser& p) {
    p.mode = Mode::start;
    p.kind = ImapResponseKind::other;
    p.kindKnown = false;
    p.lex = Lex::between;
    p.arena.clear();
    p.tokens.clear();
    p.bodies.clear();
    p.depth = 0;
    p.topElements = 0;
    p.lastName = 0;
    p.lineBytes = 0;
    p.text.clear();
    p.shown.clear();
    p.literalCr = false;
    p.responseDone = false;
    p.event.response = ImapResponse{};
}

// Keeps the first bytes of a response for the words of its error.
bool noteShown(ImapParser& p, char c) {
    if (p.shown.size() < kImapErrorShown) {
        p.shown += c;
        return true;
    }
    return false;
}

// Counts a byte held for the response (all but message texts) against the line bound.
bool countHeld(ImapParser& p) {
    if (++p.lineBytes > kImapLineLongest) {
        fail(p, ImapParseErrorKind::lineTooLong,
             "a response longer than " + std::to_string(kImapLineLongest) + " bytes");
        return false;
    }
    return true;
}

} // namespace

const ImapEvent& imapFeed(ImapParser& p, std::string_view& bytes) {
    ImapEvent& event = p.event;
    if (p.mode == Mode::failed) {
        return event;
    }
    event.chunk = {};
    if (p.pendingBody > 0) {
        // A NIL or quoted message text: its chunk, then its end.
        if (p.pendingBody == 2) {
            event.kind = ImapEventKind::bodyChunk;
            event.chunk =
                std::string_view(p.arena).substr(p.pendingChunkOffset, p.pendingChunkLength);
        } else {
            event.kind = ImapEventKind::bodyEnd;
        }
        --p.pendingBody;
        return event;
    }
    if (p.bodyEndDue) {
        p.bodyEndDue = false;
        event.kind = ImapEventKind::bodyEnd;
        return event;
    }
    if (p.responseDone) {
        resetResponse(p);
    }
    while (!bytes.empty()) {
        char c = bytes.front();
        if (p.mode == Mode::bodyLiteral) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(p.literalLeft, bytes.size()));
            event.kind = ImapEventKind::bodyChunk;
            event.chunk = bytes.substr(0, n);
            bytes.remove_prefix(n);
            p.literalLeft -= n;
            if (p.literalLeft == 0) {
                p.mode = Mode::values;
                p.bodyEndDue = true;
            }
            return event;
        }
        if (p.mode == Mode::literal) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(p.literalLeft, bytes.size()));
            if (p.lineBytes + n > kImapLineLongest) {
                fail(p, ImapParseErrorKind::lineTooLong,
                     "a response longer than " + std::to_string(kImapLineLongest) + " bytes");
                return event;
            }
            p.lineBytes += n;
            p.arena.append(bytes.data(), n);
            bytes.remove_prefix(n);
            p.literalLeft -= n;
            if (p.literalLeft == 0) {
                p.mode = Mode::values;
                if (completeToken(p, ImapToken::string)) {
                    return event;
                }
            }
            continue;
        }
        if (p.mode == Mode::start) {
            if (c == '+') {
                // continue-req = "+" SP (resp-text / base64); a bare "+" is taken too.
                p.kind = ImapResponseKind::continuation;
                p.kindKnown = true;
                p.mode = Mode::text;
                p.textBlankDue = true;
                noteShown(p, c);
                bytes.remove_prefix(1);
                continue;
            }
            p.mode = Mode::values;
        }
        if (p.mode == Mode::text) {
            noteShown(p, c);
            bytes.remove_prefix(1);
            if (p.textBlankDue) {
                p.textBlankDue = false;
                if (c == ' ') {
                    continue;
                }
            }
            if (c == '\n') {
                if (!p.text.empty() && p.text.back() == '\r') {
                    p.text.pop_back();
                }
                finishText(p);
                return event;
            }
            if (p.text.size() >= kImapTextLongest) {
                fail(p, ImapParseErrorKind::lineTooLong,
                     "a status line longer than " + std::to_string(kImapTextLongest) + " bytes");
                return event;
            }
            p.text += c;
            continue;
        }
        bool noted = noteShown(p, c);
        Step step = lexByte(p, c);
        if (step == Step::kept || step == Step::keptEvent) {
            if (noted) {
                p.shown.pop_back(); // it is read, and noted, again
            }
        } else {
            bytes.remove_prefix(1);
            if (!countHeld(p)) {
                return event;
            }
        }
        if (step == Step::takenEvent || step == Step::keptEvent) {
            return event;
        }
    }
    event.kind = ImapEventKind::needMore;
    return event;
}

const char* imapErrorName(ImapParseErrorKind kind) {
    switch (kind) {
    case ImapParseErrorKind::none:
        return "none";
    case ImapParseErrorKind::malformed:
        return "malformed";
    case ImapParseErrorKind::lineTooLong:
        return "line too long";
    case ImapParseErrorKind::literalTooLarge:
        return "literal too large";
    case ImapParseErrorKind::stringTooLong:
        return "string too long";
    case ImapParseErrorKind::tooDeep:
        return "too deep";
    case ImapParseErrorKind::tooManyItems:
        return "too many items";
    }
    return "?";
}
