// imap/imapresponse.cpp — the IMAP response reader: a byte-at-a-time lexer over tokens and
// lists, the head that tells a response's kind, and the decoders of each kind.
#include "imap/imapresponse.h"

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

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = upper(c);
    }
    return out;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A message text's item (RFC 9051 section 7.5.2): its value streams to the caller.
bool isBodyName(std::string_view name) {
    std::string u = upperText(name.substr(0, std::min<std::size_t>(name.size(), 14)));
    return u.rfind("BODY[", 0) == 0 || u.rfind("BINARY[", 0) == 0 || sameWord(name, "RFC822") ||
           sameWord(name, "RFC822.HEADER") || sameWord(name, "RFC822.TEXT");
}

void fail(ImapParser& p, ImapErrorKind kind, const std::string& what) {
    p.mode = Mode::failed;
    p.event.kind = ImapEventKind::failed;
    p.event.error.kind = kind;
    p.event.error.words = what;
    if (kind == ImapErrorKind::malformed && !p.shown.empty()) {
        p.event.error.words += ": \"" + termShown(p.shown) + "\"";
    }
}

std::string_view tokenText(const ImapParser& p, std::size_t i) {
    const ImapToken& t = p.tokens[i];
    return std::string_view(p.arena).substr(t.offset, t.length);
}

bool isAtom(const ImapParser& p, std::size_t i) {
    return i < p.tokens.size() && p.tokens[i].kind == ImapToken::atom;
}

bool isWord(const ImapParser& p, std::size_t i, std::string_view word) {
    return isAtom(p, i) && sameWord(tokenText(p, i), word);
}

bool isKind(const ImapParser& p, std::size_t i, ImapToken::Kind kind) {
    return i < p.tokens.size() && p.tokens[i].kind == kind;
}

bool readNumber(std::string_view text, std::uint64_t lowest, std::uint64_t highest,
                std::uint64_t& value) {
    return readDecimalWithin(text, lowest, highest, value) == DecimalRead::number;
}

constexpr std::uint64_t kNumber32 = 0xFFFFFFFFu; // number and nz-number (RFC 9051 section 9)
constexpr std::uint64_t kNumber63 = 0x7FFFFFFFFFFFFFFFu; // number64

bool tokenNumber(const ImapParser& p, std::size_t i, std::uint64_t lowest, std::uint64_t highest,
                 std::uint64_t& value) {
    return isAtom(p, i) && readNumber(tokenText(p, i), lowest, highest, value);
}

// The token after the list that opens at `open` (its matching close, plus one).
std::size_t afterList(const ImapParser& p, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < p.tokens.size(); ++i) {
        depth += p.tokens[i].kind == ImapToken::open    ? 1
                 : p.tokens[i].kind == ImapToken::close ? -1
                                                        : 0;
        if (depth == 0) {
            return i + 1;
        }
    }
    return p.tokens.size();
}

// The atoms and strings of the flat list that opens at `open`; false when it holds a list.
bool flatList(const ImapParser& p, std::size_t open, std::vector<std::string>& words,
              std::size_t& next) {
    if (!isKind(p, open, ImapToken::open)) {
        return false;
    }
    words.clear();
    std::size_t i = open + 1;
    for (; i < p.tokens.size() && p.tokens[i].kind != ImapToken::close; ++i) {
        if (p.tokens[i].kind != ImapToken::atom && p.tokens[i].kind != ImapToken::string) {
            return false;
        }
        words.emplace_back(tokenText(p, i));
    }
    if (i == p.tokens.size()) {
        return false;
    }
    next = i + 1;
    return true;
}

// ---------------------------------------------------------------- dates

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    std::uint64_t v = 0;
    if (at + count > text.size() || !readNumber(text.substr(at, count), 0, 9999, v)) {
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

// date-time = DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP zone DQUOTE
// (RFC 9051 section 9), the quotes already gone: "17-Jul-1996 02:44:25 -0700"; a day of one
// digit is taken with or without its leading blank.
bool readInternalDate(std::string_view text, std::int64_t& seconds) {
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (!text.empty() && text[0] == ' ') {
        text.remove_prefix(1);
    }
    std::size_t dash = text.find('-');
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    if (dash == std::string_view::npos || dash == 0 || dash > 2 || !digitsAt(text, 0, dash, day)) {
        return false;
    }
    text.remove_prefix(dash + 1);
    if (text.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5 || text[3] != '-' || text[8] != ' ' ||
        text[11] != ':' || text[14] != ':' || text[17] != ' ' ||
        (text[18] != '+' && text[18] != '-')) {
        return false;
    }
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (sameWord(text.substr(0, 3), kMonths[m])) {
            month = m + 1;
        }
    }
    if (month == 0 || !digitsAt(text, 4, 4, year) || !digitsAt(text, 9, 2, hour) ||
        !digitsAt(text, 12, 2, minute) || !digitsAt(text, 15, 2, second) ||
        !digitsAt(text, 19, 2, zoneHours) || !digitsAt(text, 21, 2, zoneMinutes)) {
        return false;
    }
    static const unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > kMonthDays[month - 1] || hour > 23 || minute > 59 || second > 60 ||
        zoneMinutes > 59) {
        return false;
    }
    std::int64_t zone = (static_cast<std::int64_t>(zoneHours) * 60 + zoneMinutes) * 60;
    seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              (text[18] == '-' ? -zone : zone);
    return true;
}

// ---------------------------------------------------------------- decoding a whole response

bool decodeFetch(ImapParser& p) {
    ImapFetch& f = p.event.response.fetch;
    std::uint64_t n = 0;
    if (!tokenNumber(p, 1, 1, kNumber32, n) || !isKind(p, 3, ImapToken::open) ||
        afterList(p, 3) != p.tokens.size()) {
        return false;
    }
    f.sequence = static_cast<std::uint32_t>(n);
    std::size_t i = 4;
    while (i + 1 < p.tokens.size()) {
        if (!isAtom(p, i)) {
            return false;
        }
        std::string name = upperText(tokenText(p, i));
        std::size_t v = i + 1;
        if (p.tokens[v].kind == ImapToken::close) {
            return false; // a name without its value
        }
        if (name == "UID") {
            if (!tokenNumber(p, v, 1, kNumber32, n)) {
                return false;
            }
            f.hasUid = true;
            f.uid = static_cast<std::uint32_t>(n);
        } else if (name == "RFC822.SIZE") {
            if (!tokenNumber(p, v, 0, kNumber63, n)) {
                return false;
            }
            f.hasSize = true;
            f.size = n;
        } else if (name == "FLAGS") {
            std::size_t next = 0;
            if (!flatList(p, v, f.flags, next)) {
                return false;
            }
            f.hasFlags = true;
        } else if (name == "INTERNALDATE") {
            if (!isKind(p, v, ImapToken::string)) {
                return false;
            }
            f.hasInternalDate = true;
            f.internalDate = std::string(tokenText(p, v));
            f.internalTimeKnown = readInternalDate(f.internalDate, f.internalTime);
        } else if (isBodyName(name)) {
            if (!isKind(p, v, ImapToken::body)) {
                return false;
            }
            f.bodies.push_back(p.bodies[p.tokens[v].offset]);
        } else {
            f.others.push_back(name);
        }
        i = p.tokens[v].kind == ImapToken::open ? afterList(p, v) : v + 1;
    }
    return i + 1 == p.tokens.size(); // the list's close
}

bool decodeList(ImapParser& p) {
    ImapList& l = p.event.response.list;
    std::size_t next = 0;
    if (!flatList(p, 2, l.flags, next) || next + 1 >= p.tokens.size()) {
        return false;
    }
    if (isWord(p, next, "NIL")) {
        l.hasDelimiter = false;
    } else if (isKind(p, next, ImapToken::string) && p.tokens[next].length == 1) {
        l.hasDelimiter = true;
        l.delimiter = tokenText(p, next)[0];
    } else {
        return false;
    }
    std::size_t name = next + 1;
    if (!isAtom(p, name) && !isKind(p, name, ImapToken::string)) {
        return false;
    }
    l.name = std::string(tokenText(p, name));
    // RFC 5258 extended data may follow: passed over.
    return true;
}

bool decodeSearch(ImapParser& p) {
    std::vector<std::uint32_t>& numbers = p.event.response.numbers;
    for (std::size_t i = 2; i < p.tokens.size(); ++i) {
        std::uint64_t n = 0;
        if (p.tokens[i].kind == ImapToken::open) {
            // "(MODSEQ n)" of RFC 7162 ends the answer.
            return afterList(p, i) == p.tokens.size();
        }
        if (!tokenNumber(p, i, 1, kNumber32, n)) {
            return false;
        }
        numbers.push_back(static_cast<std::uint32_t>(n));
    }
    return true;
}

bool decodeEsearch(ImapParser& p) {
    ImapEsearch& e = p.event.response.esearch;
    std::size_t i = 2;
    if (isKind(p, i, ImapToken::open)) {
        // search-correlator: "(" "TAG" SP tag-string ")"
        if (!isWord(p, i + 1, "TAG") || !isKind(p, i + 2, ImapToken::string) ||
            !isKind(p, i + 3, ImapToken::close)) {
            return false;
        }
        e.tag = std::string(tokenText(p, i + 2));
        i += 4;
    }
    if (isWord(p, i, "UID")) {
        e.uid = true;
        ++i;
    }
    while (i < p.tokens.size()) {
        if (!isAtom(p, i) || i + 1 >= p.tokens.size()) {
            return false;
        }
        std::string name = upperText(tokenText(p, i));
        std::size_t v = i + 1;
        std::uint64_t n = 0;
        if (name == "MIN" || name == "MAX" || name == "COUNT") {
            if (!tokenNumber(p, v, name == "COUNT" ? 0 : 1, kNumber32, n)) {
                return false;
            }
            auto value = static_cast<std::uint32_t>(n);
            (name == "MIN" ? e.hasMin : name == "MAX" ? e.hasMax : e.hasCount) = true;
            (name == "MIN" ? e.min : name == "MAX" ? e.max : e.count) = value;
        } else if (name == "ALL") {
            if (!isAtom(p, v)) {
                return false;
            }
            e.hasAll = true;
            e.all = std::string(tokenText(p, v));
        }
        i = p.tokens[v].kind == ImapToken::open ? afterList(p, v) : v + 1;
    }
    return true;
}

// The response whose last line end was just read, from its tokens.
bool decodeValues(ImapParser& p) {
    ImapResponse& r = p.event.response;
    r.kind = p.kind;
    std::uint64_t n = 0;
    switch (p.kind) {
    case ImapResponseKind::exists:
    case ImapResponseKind::expunge:
    case ImapResponseKind::recent:
        if (p.tokens.size() != 3 ||
            !tokenNumber(p, 1, p.kind == ImapResponseKind::expunge ? 1 : 0, kNumber32, n)) {
            return false;
        }
        r.number = static_cast<std::uint32_t>(n);
        return true;
    case ImapResponseKind::fetch:
        return decodeFetch(p);
    case ImapResponseKind::capability:
    case ImapResponseKind::enabled:
        for (std::size_t i = 2; i < p.tokens.size(); ++i) {
            if (!isAtom(p, i)) {
                return false;
            }
            r.words.emplace_back(tokenText(p, i));
        }
        return true;
    case ImapResponseKind::flags: {
        std::size_t next = 0;
        return flatList(p, 2, r.words, next) && next == p.tokens.size();
    }
    case ImapResponseKind::list:
    case ImapResponseKind::lsub:
        return decodeList(p);
    case ImapResponseKind::search:
        return decodeSearch(p);
    case ImapResponseKind::esearch:
        return decodeEsearch(p);
    case ImapResponseKind::other:
        if (tokenNumber(p, 1, 0, kNumber32, n)) {
            r.number = static_cast<std::uint32_t>(n);
            r.name = upperText(tokenText(p, 2));
        } else {
            r.name = upperText(tokenText(p, 1));
        }
        return true;
    case ImapResponseKind::tagged:
    case ImapResponseKind::status:
    case ImapResponseKind::continuation:
        break;
    }
    return false;
}

// resp-text = ["[" resp-text-code "]" SP] text (RFC 9051 section 9), `line` the bytes after
// the status word and its blank.
bool decodeStatusText(ImapResponse& r, std::string_view line) {
    ImapCode& code = r.code;
    std::size_t close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string_view::npos) {
        r.text = std::string(line);
        return true;
    }
    std::string_view inside = line.substr(1, close - 1);
    std::string_view rest = line.substr(close + 1);
    if (!rest.empty() && rest[0] == ' ') {
        rest.remove_prefix(1);
    }
    r.text = std::string(rest);
    std::size_t blank = inside.find(' ');
    code.name = upperText(inside.substr(0, blank));
    std::string_view argument =
        blank == std::string_view::npos ? std::string_view() : inside.substr(blank + 1);
    code.argument = std::string(argument);
    if (code.name.empty()) {
        return false;
    }
    // The words of the argument, split at blanks (a list's parentheses taken off first).
    auto words = [&](std::string_view text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(' ', at);
            end = end == std::string_view::npos ? text.size() : end;
            if (end > at) {
                out.emplace_back(text.substr(at, end - at));
            }
            at = end + 1;
        }
        return out;
    };
    std::uint64_t n = 0;
    const std::string& name = code.name;
    bool bare = argument.empty();
    if (name == "ALERT" && bare) {
        code.kind = ImapCodeKind::alert;
    } else if (name == "READ-ONLY" && bare) {
        code.kind = ImapCodeKind::readOnly;
    } else if (name == "READ-WRITE" && bare) {
        code.kind = ImapCodeKind::readWrite;
    } else if (name == "TRYCREATE" && bare) {
        code.kind = ImapCodeKind::tryCreate;
    } else if (name == "UIDNOTSTICKY" && bare) {
        code.kind = ImapCodeKind::uidNotSticky;
    } else if (name == "CAPABILITY") {
        code.kind = ImapCodeKind::capability;
        code.words = words(argument);
    } else if (name == "PERMANENTFLAGS") {
        if (argument.size() < 2 || argument.front() != '(' || argument.back() != ')') {
            return false;
        }
        code.kind = ImapCodeKind::permanentFlags;
        code.words = words(argument.substr(1, argument.size() - 2));
    } else if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN") {
        if (!readNumber(argument, 1, kNumber32, n)) {
            return false;
        }
        code.kind = name == "UIDVALIDITY" ? ImapCodeKind::uidValidity
                    : name == "UIDNEXT"   ? ImapCodeKind::uidNext
                                          : ImapCodeKind::unseen;
        code.number = n;
    } else if (name == "APPENDUID" || name == "COPYUID") {
        // RFC 4315 section 3: the UIDVALIDITY, then one set (APPENDUID) or two (COPYUID).
        std::vector<std::string> parts = words(argument);
        std::size_t sets = name == "APPENDUID" ? 1 : 2;
        if (parts.size() != sets + 1 || !readNumber(parts[0], 1, kNumber32, n)) {
            return false;
        }
        code.kind = name == "APPENDUID" ? ImapCodeKind::appendUid : ImapCodeKind::copyUid;
        code.number = n;
        code.words.assign(parts.begin() + 1, parts.end());
    } else {
        code.kind = ImapCodeKind::other;
    }
    return true;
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
    std::string_view status = tokenText(p, 1);
    r.status = sameWord(status, "OK")    ? ImapStatus::ok
               : sameWord(status, "NO")  ? ImapStatus::no
               : sameWord(status, "BAD") ? ImapStatus::bad
               : sameWord(status, "BYE") ? ImapStatus::bye
                                         : ImapStatus::preauth;
    if (p.kind == ImapResponseKind::tagged) {
        r.tag = std::string(tokenText(p, 0));
    }
    if (!decodeStatusText(r, p.text)) {
        fail(p, ImapErrorKind::malformed, "a response code that does not follow the IMAP grammar");
    }
}

// ---------------------------------------------------------------- the head of a response

// Decides the kind from the first tokens, once enough of them are there: a status response
// reads the rest of its line as text.
bool decideHead(ImapParser& p) {
    std::size_t count = p.tokens.size();
    if (!isAtom(p, 0)) {
        return false;
    }
    auto isStatusWord = [&](std::size_t i, bool untagged) {
        return isWord(p, i, "OK") || isWord(p, i, "NO") || isWord(p, i, "BAD") ||
               (untagged && (isWord(p, i, "BYE") || isWord(p, i, "PREAUTH")));
    };
    bool untagged = tokenText(p, 0) == "*";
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
    if (!isAtom(p, 1)) {
        return false;
    }
    std::uint64_t n = 0;
    DecimalRead number = readDecimalWithin(tokenText(p, 1), 0, kNumber32, n);
    if (number == DecimalRead::outOfRange) {
        return false;
    }
    if (number == DecimalRead::number) {
        if (count < 3) {
            return true;
        }
        if (!isAtom(p, 2)) {
            return false;
        }
        std::string_view word = tokenText(p, 2);
        p.kind = sameWord(word, "EXISTS")    ? ImapResponseKind::exists
                 : sameWord(word, "EXPUNGE") ? ImapResponseKind::expunge
                 : sameWord(word, "RECENT")  ? ImapResponseKind::recent
                 : sameWord(word, "FETCH")   ? ImapResponseKind::fetch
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
    std::string_view word = tokenText(p, 1);
    p.kind = sameWord(word, "CAPABILITY") ? ImapResponseKind::capability
             : sameWord(word, "ENABLED")  ? ImapResponseKind::enabled
             : sameWord(word, "FLAGS")    ? ImapResponseKind::flags
             : sameWord(word, "LIST")     ? ImapResponseKind::list
             : sameWord(word, "LSUB")     ? ImapResponseKind::lsub
             : sameWord(word, "SEARCH")   ? ImapResponseKind::search
             : sameWord(word, "ESEARCH")  ? ImapResponseKind::esearch
                                          : ImapResponseKind::other;
    p.kindKnown = true;
    return true;
}

// ---------------------------------------------------------------- tokens

// Whether the value about to be read is a FETCH's message text: in the item list itself, after
// a body item's name.
bool bodyValueNext(const ImapParser& p) {
    return p.kindKnown && p.kind == ImapResponseKind::fetch && p.depth == 1 &&
           p.topElements % 2 == 1 && isAtom(p, p.lastName) && isBodyName(tokenText(p, p.lastName));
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
        fail(p, ImapErrorKind::tooManyItems,
             "a response of more than " + std::to_string(kImapItemsMost) + " items");
        return false;
    }
    p.tokens.push_back(
        {kind, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
    return true;
}

void startBody(ImapParser& p, bool nil, std::uint64_t size) {
    ImapFetchBody body{upperText(tokenText(p, p.lastName)), nil, size};
    ImapBodyStart& start = p.event.body;
    start = ImapBodyStart{};
    std::uint64_t n = 0;
    start.sequence = tokenNumber(p, 1, 1, kNumber32, n) ? static_cast<std::uint32_t>(n) : 0;
    start.section = body.section;
    start.nil = nil;
    start.size = size;
    // A UID among the items before this one.
    for (std::size_t i = 4; i + 1 < p.lastName;) {
        if (isWord(p, i, "UID") && tokenNumber(p, i + 1, 1, kNumber32, n)) {
            start.hasUid = true;
            start.uid = static_cast<std::uint32_t>(n);
        }
        i = p.tokens[i + 1].kind == ImapToken::open ? afterList(p, i + 1) : i + 2;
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
        if (!sameWord(std::string_view(p.arena).substr(offset, length), "NIL")) {
            fail(p, ImapErrorKind::malformed, "a message text that is neither text nor NIL");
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
        fail(p, ImapErrorKind::malformed, "a response that does not begin as IMAP responses do");
        return true;
    }
    return false;
}

// The line end of a response's data: the response is whole.
void endValuesLine(ImapParser& p) {
    if (!p.kindKnown) {
        fail(p, ImapErrorKind::malformed, "a response that ends before its kind is known");
        return;
    }
    if (p.depth != 0) {
        fail(p, ImapErrorKind::malformed, "a response that ends inside a list");
        return;
    }
    if (!decodeValues(p)) {
        fail(p, ImapErrorKind::malformed, "a response that does not follow the IMAP grammar");
        return;
    }
    p.event.kind = ImapEventKind::response;
    p.responseDone = true;
}

// The line end after "{n}": the literal's bytes come next.
Step startLiteral(ImapParser& p) {
    if (!p.kindKnown) {
        fail(p, ImapErrorKind::malformed, "a literal before the response's kind is known");
        return Step::takenEvent;
    }
    if (bodyValueNext(p)) {
        if (p.literalSize > p.literalLargest) {
            fail(p, ImapErrorKind::literalTooLarge,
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
        fail(p, ImapErrorKind::literalTooLarge,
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
                fail(p, ImapErrorKind::tooDeep,
                     "lists nested more than " + std::to_string(kImapDepthMost) + " deep");
                return Step::takenEvent;
            }
            if (!p.kindKnown) {
                fail(p, ImapErrorKind::malformed,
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
                fail(p, ImapErrorKind::malformed, "a list closed that was never opened");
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
                fail(p, ImapErrorKind::malformed, "a control character in a response");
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
            fail(p, ImapErrorKind::malformed, "a section that is not closed");
            return Step::takenEvent;
        }
        if (isControl(u)) {
            fail(p, ImapErrorKind::malformed, "a control character in a response");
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
            fail(p, ImapErrorKind::malformed, "a quoted string that is not closed");
            return Step::takenEvent;
        }
        break;
    case Lex::quotedEscape:
        // RFC 9051 section 9: only a quote and a backslash are escaped.
        if (c != '"' && c != '\\') {
            fail(p, ImapErrorKind::malformed, "a quoted string with a stray backslash");
            return Step::takenEvent;
        }
        p.lex = Lex::quoted;
        break;
    case Lex::tilde:
        if (c != '{') {
            fail(p, ImapErrorKind::malformed, "a '~' that begins no literal");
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
            if (p.literalSize > (kNumber63 - 9) / 10) {
                fail(p, ImapErrorKind::literalTooLarge, "a literal announced beyond any size");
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
        fail(p, ImapErrorKind::malformed, "a literal's count that is not a number");
        return Step::takenEvent;
    case Lex::literalLineEnd:
        // A literal's count ends its line (RFC 9051 section 4.3).
        if (c == '\r' && !p.literalCr) {
            p.literalCr = true;
            return Step::taken;
        }
        p.literalCr = false;
        if (c != '\n') {
            fail(p, ImapErrorKind::malformed, "a literal's count that does not end its line");
            return Step::takenEvent;
        }
        p.lex = Lex::between;
        return startLiteral(p);
    case Lex::lineEnd:
        if (c != '\n') {
            fail(p, ImapErrorKind::malformed, "a CR that does not end a line");
            return Step::takenEvent;
        }
        p.lex = Lex::between;
        endValuesLine(p);
        return Step::takenEvent;
    }
    // A byte of an atom or quoted string.
    if (p.arena.size() - p.tokenStart >= kImapStringLongest) {
        fail(p, ImapErrorKind::stringTooLong,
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
        fail(p, ImapErrorKind::lineTooLong,
             "a response longer than " + std::to_string(kImapLineLongest) + " bytes");
        return false;
    }
    return true;
}

} // namespace

ImapParser::ImapParser(std::uint64_t largest) : literalLargest(largest) {}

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
                fail(p, ImapErrorKind::lineTooLong,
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
                fail(p, ImapErrorKind::lineTooLong,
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

const char* imapErrorName(ImapErrorKind kind) {
    switch (kind) {
    case ImapErrorKind::none:
        return "none";
    case ImapErrorKind::malformed:
        return "malformed";
    case ImapErrorKind::lineTooLong:
        return "line too long";
    case ImapErrorKind::literalTooLarge:
        return "literal too large";
    case ImapErrorKind::stringTooLong:
        return "string too long";
    case ImapErrorKind::tooDeep:
        return "too deep";
    case ImapErrorKind::tooManyItems:
        return "too many items";
    }
    return "?";
}
