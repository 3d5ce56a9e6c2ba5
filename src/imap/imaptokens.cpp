// imap/imaptokens.cpp — the tokens of a response read back, and each kind of response decoded
// from them once its last line end is read.
#include "imap/imaptokens.h"

#include "imap/imapfields.h"

#include <algorithm>

namespace {

// Walks the item list of "* 12 FETCH (UID 7 FLAGS ())" as pairs of name and value. Its tokens 0 to
// 3 are "*", the number, FETCH and the open, so the items start at 4. UID takes tokens 4 and 5,
// FLAGS 6 to 8, and i ends at 9, the outer close and last of ten tokens. A false return can leave
// the items read so far in the response.
bool decodeFetch(ImapParser& p) {
    ImapFetch& f = p.event.response.fetch;
    std::uint64_t n = 0;
    if (!imapTokenNumber(p, 1, 1, kImapNumber32, n) || !imapIsKind(p, 3, ImapToken::open) ||
        imapAfterList(p, 3) != p.tokens.size()) {
        return false;
    }
    f.sequence = static_cast<std::uint32_t>(n);
    std::size_t i = 4;
    // The bound keeps v inside the tokens. An empty list "()" skips the loop and passes as a FETCH
    // without items.
    while (i + 1 < p.tokens.size()) {
        if (!imapIsAtom(p, i)) {
            return false;
        }
        std::string name = imapUpper(imapTokenText(p, i));
        std::size_t v = i + 1;
        if (p.tokens[v].kind == ImapToken::close) {
            return false; // a name without its value
        }
        if (name == "UID") {
            if (!imapTokenNumber(p, v, 1, kImapNumber32, n)) {
                return false;
            }
            f.hasUid = true;
            f.uid = static_cast<std::uint32_t>(n);
        } else if (name == "RFC822.SIZE") {
            // A size may be 0 and may need more than 32 bits, while a UID starts at 1 and fits in
            // 32.
            if (!imapTokenNumber(p, v, 0, kImapNumber63, n)) {
                return false;
            }
            f.hasSize = true;
            f.size = n;
        } else if (name == "FLAGS") {
            std::size_t next = 0;
            if (!imapFlatList(p, v, f.flags, next)) {
                return false;
            }
            f.hasFlags = true;
        } else if (name == "INTERNALDATE") {
            if (!imapIsKind(p, v, ImapToken::string)) {
                return false;
            }
            f.hasInternalDate = true;
            f.internalDate = std::string(imapTokenText(p, v));
            // A date that cannot be read does not refuse the response: its text is kept and only
            // internalTimeKnown tells that internalTime is not to be used.
            f.internalTimeKnown = imapReadInternalDate(f.internalDate, f.internalTime);
        } else if (imapIsBodyName(name)) {
            if (!imapIsKind(p, v, ImapToken::body)) {
                return false;
            }
            // For a body token, offset is an index into p.bodies and not a place in the arena, so
            // imapTokenText must not be used on it.
            f.bodies.push_back(p.bodies[p.tokens[v].offset]);
        } else {
            // BODY without a bracket and BODYSTRUCTURE land here too. Only the name is kept; the
            // value is stepped over below, whether one token or a whole list.
            f.others.push_back(name);
        }
        i = p.tokens[v].kind == ImapToken::open ? imapAfterList(p, v) : v + 1;
    }
    return i + 1 == p.tokens.size(); // the list's close
}

// Reads "* LIST (flags) delimiter name", and LSUB in the same form. The flags open at token 2, and
// at least two tokens must follow their close.
bool decodeList(ImapParser& p) {
    ImapList& l = p.event.response.list;
    std::size_t next = 0;
    if (!imapFlatList(p, 2, l.flags, next) || next + 1 >= p.tokens.size()) {
        return false;
    }
    // Only the bare atom NIL means no hierarchy; a quoted "NIL" is a string of three bytes and is
    // refused below.
    if (imapIsWord(p, next, "NIL")) {
        l.hasDelimiter = false;
    } else if (imapIsKind(p, next, ImapToken::string) && p.tokens[next].length == 1) {
        l.hasDelimiter = true;
        l.delimiter = imapTokenText(p, next)[0];
    } else {
        return false;
    }
    std::size_t name = next + 1;
    if (!imapIsAtom(p, name) && !imapIsKind(p, name, ImapToken::string)) {
        return false;
    }
    l.name = std::string(imapTokenText(p, name));
    // RFC 5258 extended data may follow: passed over.
    return true;
}

// The numbers start at token 2, so a bare "* SEARCH" succeeds with none found. Order and
// duplicates stay as the server sent them.
bool decodeSearch(ImapParser& p) {
    std::vector<std::uint32_t>& numbers = p.event.response.numbers;
    for (std::size_t i = 2; i < p.tokens.size(); ++i) {
        std::uint64_t n = 0;
        if (p.tokens[i].kind == ImapToken::open) {
            // "(MODSEQ n)" of RFC 7162 ends the answer.
            return imapAfterList(p, i) == p.tokens.size();
        }
        if (!imapTokenNumber(p, i, 1, kImapNumber32, n)) {
            return false;
        }
        numbers.push_back(static_cast<std::uint32_t>(n));
    }
    return true;
}

// Reads an optional correlator, an optional UID, then pairs of name and value. In "* ESEARCH (TAG
// "A1") UID COUNT 0", i goes from 2 to 6 past the correlator, to 7 past UID, and to 9, the end,
// past the pair.
bool decodeEsearch(ImapParser& p) {
    ImapEsearch& e = p.event.response.esearch;
    std::size_t i = 2;
    if (imapIsKind(p, i, ImapToken::open)) {
        // search-correlator: "(" "TAG" SP tag-string ")"
        if (!imapIsWord(p, i + 1, "TAG") || !imapIsKind(p, i + 2, ImapToken::string) ||
            !imapIsKind(p, i + 3, ImapToken::close)) {
            return false;
        }
        e.tag = std::string(imapTokenText(p, i + 2));
        i += 4;
    }
    // UID has no value, so it must be taken before the loop, which would read the next name as its
    // value.
    if (imapIsWord(p, i, "UID")) {
        e.uid = true;
        ++i;
    }
    while (i < p.tokens.size()) {
        if (!imapIsAtom(p, i) || i + 1 >= p.tokens.size()) {
            return false;
        }
        std::string name = imapUpper(imapTokenText(p, i));
        std::size_t v = i + 1;
        std::uint64_t n = 0;
        if (name == "MIN" || name == "MAX" || name == "COUNT") {
            // COUNT may be 0 when nothing matched, but MIN and MAX name a message and so start at
            // 1.
            if (!imapTokenNumber(p, v, name == "COUNT" ? 0 : 1, kImapNumber32, n)) {
                return false;
            }
            // The conditionals below choose the field to assign to, which works only while the
            // three fields of each choice have the same type.
            auto value = static_cast<std::uint32_t>(n);
            (name == "MIN" ? e.hasMin : name == "MAX" ? e.hasMax : e.hasCount) = true;
            (name == "MIN" ? e.min : name == "MAX" ? e.max : e.count) = value;
        } else if (name == "ALL") {
            if (!imapIsAtom(p, v)) {
                return false;
            }
            e.hasAll = true;
            // The set stays as text, such as "2,10:11"; its ranges are not expanded here.
            e.all = std::string(imapTokenText(p, v));
        }
        i = p.tokens[v].kind == ImapToken::open ? imapAfterList(p, v) : v + 1;
    }
    return true;
}

} // namespace

bool imapIsBodyName(std::string_view name) {
    // A section name can be long, so only its front is put in upper case for the prefix tests. The
    // RFC822 names are compared whole.
    std::string u = imapUpper(name.substr(0, std::min<std::size_t>(name.size(), 14)));
    return u.rfind("BODY[", 0) == 0 || u.rfind("BINARY[", 0) == 0 || imapSameWord(name, "RFC822") ||
           imapSameWord(name, "RFC822.HEADER") || imapSameWord(name, "RFC822.TEXT");
}

// The view points into p.arena and holds only while the arena is unchanged. The index is not
// checked here, unlike in the tests below.
std::string_view imapTokenText(const ImapParser& p, std::size_t i) {
    const ImapToken& t = p.tokens[i];
    return std::string_view(p.arena).substr(t.offset, t.length);
}

// An index past the end is simply false, here and in the tests built on it, so decoders can probe
// fixed positions without checking the size first.
bool imapIsAtom(const ImapParser& p, std::size_t i) {
    return i < p.tokens.size() && p.tokens[i].kind == ImapToken::atom;
}

bool imapIsWord(const ImapParser& p, std::size_t i, std::string_view word) {
    return imapIsAtom(p, i) && imapSameWord(imapTokenText(p, i), word);
}

bool imapIsKind(const ImapParser& p, std::size_t i, ImapToken::Kind kind) {
    return i < p.tokens.size() && p.tokens[i].kind == kind;
}

bool imapTokenNumber(const ImapParser& p, std::size_t i, std::uint64_t lowest,
                     std::uint64_t highest, std::uint64_t& value) {
    return imapIsAtom(p, i) && imapReadNumber(imapTokenText(p, i), lowest, highest, value);
}

// The token after the list that opens at `open` (its matching close, plus one).
std::size_t imapAfterList(const ImapParser& p, std::size_t open) {
    // For "(a (b) c)" the depth runs 1, 1, 2, 2, 1, 1, 0, so the inner close does not end the
    // walk.
    int depth = 0;
    for (std::size_t i = open; i < p.tokens.size(); ++i) {
        depth += p.tokens[i].kind == ImapToken::open    ? 1
                 : p.tokens[i].kind == ImapToken::close ? -1
                                                        : 0;
        if (depth == 0) {
            return i + 1;
        }
    }
    // A list that never closes gives the token count, the same value as one that closes on the
    // last token.
    return p.tokens.size();
}

// The atoms and strings of the flat list that opens at `open`; false when it holds a list.
bool imapFlatList(const ImapParser& p, std::size_t open, std::vector<std::string>& words,
                  std::size_t& next) {
    if (!imapIsKind(p, open, ImapToken::open)) {
        return false;
    }
    // Clearing first makes a repeated FLAGS item replace the earlier one. On false, words may be
    // partly filled and next is left untouched.
    words.clear();
    std::size_t i = open + 1;
    for (; i < p.tokens.size() && p.tokens[i].kind != ImapToken::close; ++i) {
        if (p.tokens[i].kind != ImapToken::atom && p.tokens[i].kind != ImapToken::string) {
            return false;
        }
        words.emplace_back(imapTokenText(p, i));
    }
    if (i == p.tokens.size()) {
        return false;
    }
    next = i + 1;
    return true;
}

// Search numbers, capability words and FETCH bodies are appended without clearing, so
// p.event.response must come in empty or an earlier response's values would mix in.
bool imapDecodeValues(ImapParser& p) {
    ImapResponse& r = p.event.response;
    r.kind = p.kind;
    std::uint64_t n = 0;
    switch (p.kind) {
    case ImapResponseKind::exists:
    case ImapResponseKind::expunge:
    case ImapResponseKind::recent:
        // Exactly "*", number and word. EXISTS and RECENT may count 0, but EXPUNGE names a
        // message, so it starts at 1.
        if (p.tokens.size() != 3 ||
            !imapTokenNumber(p, 1, p.kind == ImapResponseKind::expunge ? 1 : 0, kImapNumber32, n)) {
            return false;
        }
        r.number = static_cast<std::uint32_t>(n);
        return true;
    case ImapResponseKind::fetch:
        return decodeFetch(p);
    case ImapResponseKind::capability:
    case ImapResponseKind::enabled:
        for (std::size_t i = 2; i < p.tokens.size(); ++i) {
            if (!imapIsAtom(p, i)) {
                return false;
            }
            r.words.emplace_back(imapTokenText(p, i));
        }
        return true;
    case ImapResponseKind::flags: {
        std::size_t next = 0;
        return imapFlatList(p, 2, r.words, next) && next == p.tokens.size();
    }
    case ImapResponseKind::list:
    case ImapResponseKind::lsub:
        return decodeList(p);
    case ImapResponseKind::search:
        return decodeSearch(p);
    case ImapResponseKind::esearch:
        return decodeEsearch(p);
    case ImapResponseKind::other:
        if (imapTokenNumber(p, 1, 0, kImapNumber32, n)) {
            r.number = static_cast<std::uint32_t>(n);
            r.name = imapUpper(imapTokenText(p, 2));
        } else {
            r.name = imapUpper(imapTokenText(p, 1));
        }
        return true;
    // These kinds are not decoded from tokens here, so asking for one returns false.
    case ImapResponseKind::tagged:
    case ImapResponseKind::status:
    case ImapResponseKind::continuation:
        break;
    }
    return false;
}
