// smtp/addresslist.cpp — RFC 5322 address lists read into their mailboxes.
#include "smtp/addresslist.h"

#include "smtp/mailchars.h"

#include <cstddef>

namespace {

// --- Tokens of an address list (RFC 5322 section 3.2) ---

enum class TokenKind { word, quoted, literal, special };

struct Token {
    TokenKind kind;
    std::string text; // a word as written; a quoted string or a literal with its delimiters
    char special = 0; // for TokenKind::special: one of < > @ , ; : .
};

bool isWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of an encoded word "=?charset?enc?text?=" that starts at `at`, or `at` when there is
// none. Mailers write encoded words bare even when their text holds a "," that the encoding
// rules forbid; taking the word whole keeps such a display name one name.
std::size_t encodedWordEnd(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) != "=?") {
        return at;
    }
    // RFC 2047 section 2: a charset of token characters, a one-letter encoding, then text
    // without "?" or blanks up to "?=". Only such a word is taken whole; anything looser would
    // swallow the "@" of an address that merely begins with "=?".
    std::size_t i = at + 2;
    std::size_t charsetStart = i;
    auto isCharsetChar = [](unsigned char c) {
        return c < 0x80 && c != '?' && c != '=' && mailIsAtext(c);
    };
    while (i < text.size() && isCharsetChar(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i == charsetStart || i + 2 >= text.size() || text[i] != '?' ||
        std::string_view("BbQq").find(text[i + 1]) == std::string_view::npos ||
        text[i + 2] != '?') {
        return at;
    }
    for (i += 3; i + 1 < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '?') {
            return text[i + 1] == '=' ? i + 2 : at;
        }
        // A "," passes (some mailers leave one unencoded in a name); an "@" or a bracket
        // would make the word the middle of an address.
        if (c <= 0x20 || c >= 0x7f ||
            std::string_view("@<>\"()\\").find(static_cast<char>(c)) != std::string_view::npos) {
            return at;
        }
    }
    return at;
}

// Skips a comment that opens at text[i] (nested comments and quoted pairs inside it).
bool skipComment(std::string_view text, std::size_t& i, std::string& why) {
    int depth = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            ++i;
            return true;
        }
    }
    why = "a comment is not closed";
    return false;
}

// Reads a quoted string or a domain literal that opens at text[i]; `close` is '"' or ']'.
// Folding inside it is undone (RFC 5322 section 3.2.2): a CR or LF never reaches an address,
// where it would end the SMTP command early. Other control characters are refused.
bool readDelimited(std::string_view text, std::size_t& i, char close, std::string& out,
                   std::string& why) {
    out.assign(1, text[i]);
    for (++i; i < text.size(); ++i) {
        if (text[i] == close) {
            out += text[i++];
            return true;
        }
        if (close == ']' && text[i] == '[') {
            break;
        }
        if (text[i] == '\\' && i + 1 < text.size()) {
            // A quoted pair, but one that would quote a line end: that end is folding, and
            // the backslash goes with it, or it would quote what follows the fold.
            if (text[i + 1] == '\r' || text[i + 1] == '\n') {
                continue;
            }
            out += text[i++];
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            why = "it holds a control character";
            return false;
        }
        out += text[i];
    }
    why = close == '"' ? "a quoted string is not closed" : "an address literal is not closed";
    return false;
}

bool tokenize(std::string_view text, std::vector<Token>& tokens, std::string& why) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isWhite(c)) {
            ++i;
        } else if (c == '(') {
            if (!skipComment(text, i, why)) {
                return false;
            }
        } else if (c == '"' || c == '[') {
            Token token{c == '"' ? TokenKind::quoted : TokenKind::literal, {}, 0};
            if (!readDelimited(text, i, c == '"' ? '"' : ']', token.text, why)) {
                return false;
            }
            tokens.push_back(std::move(token));
        } else if (std::string_view("<>@,;:.").find(static_cast<char>(c)) !=
                   std::string_view::npos) {
            tokens.push_back(
                {TokenKind::special, std::string(1, static_cast<char>(c)), static_cast<char>(c)});
            ++i;
        } else if (mailIsAtext(c)) {
            std::size_t start = i;
            // An encoded word is a word of its own (RFC 2047 section 5): it counts only where a
            // word begins and when no other text follows it.
            std::size_t end = encodedWordEnd(text, i);
            if (end != i &&
                (end == text.size() || !mailIsAtext(static_cast<unsigned char>(text[end])))) {
                i = end;
            } else {
                while (i < text.size() && mailIsAtext(static_cast<unsigned char>(text[i]))) {
                    ++i;
                }
            }
            tokens.push_back({TokenKind::word, std::string(text.substr(start, i - start)), 0});
        } else {
            why = "it holds a character that has no place there";
            return false;
        }
    }
    return true;
}

// --- The address-list grammar (RFC 5322 sections 3.4 and 4.4) ---

struct Parser {
    const std::vector<Token>& tokens;
    std::size_t at = 0;
    std::vector<MailAddress>& out;
    std::string& why;
};

bool isSpecial(const Parser& p, char special) {
    return p.at < p.tokens.size() && p.tokens[p.at].kind == TokenKind::special &&
           p.tokens[p.at].special == special;
}

// A quoted string's content, its quoted pairs resolved (for display names).
std::string unquote(const std::string& quoted) {
    std::string text;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size()) {
            ++i;
        }
        text += quoted[i];
    }
    return text;
}

// Words and dots: local-part = word *("." word), obs-local-part allows CFWS around the dots
// (already dropped by the tokenizer) and real mail holds ".." here and there.
bool readLocalPart(Parser& p, std::size_t end, std::string& local) {
    bool wantWord = true;
    for (; p.at < end; ++p.at) {
        const Token& t = p.tokens[p.at];
        if (t.kind == TokenKind::word || t.kind == TokenKind::quoted) {
            if (!wantWord) {
                return false; // two words side by side: "john smith@example.org"
            }
            local += t.text;
            wantWord = false;
        } else if (t.kind == TokenKind::special && t.special == '.' && !local.empty()) {
            local += '.';
            wantWord = true;
        } else {
            return false;
        }
    }
    return !local.empty() && !wantWord;
}

// domain = dot-atom / domain-literal; obs-domain allows CFWS around the dots.
bool readDomain(Parser& p, std::size_t end, std::string& domain) {
    if (p.at < end && p.tokens[p.at].kind == TokenKind::literal) {
        domain = p.tokens[p.at++].text;
        return p.at == end;
    }
    bool wantWord = true;
    for (; p.at < end; ++p.at) {
        const Token& t = p.tokens[p.at];
        if (t.kind == TokenKind::word && wantWord) {
            domain += t.text;
            wantWord = false;
        } else if (t.kind == TokenKind::special && t.special == '.' && !wantWord) {
            domain += '.';
            wantWord = true;
        } else {
            return false;
        }
    }
    return !domain.empty() && !wantWord;
}

// Tokens [begin, end) as the user wrote them, comments and folding aside.
std::string shownTokens(const Parser& p, std::size_t begin, std::size_t end) {
    std::string shown;
    for (std::size_t i = begin; i < end; ++i) {
        bool gap = i > begin && p.tokens[i].kind != TokenKind::special &&
                   p.tokens[i - 1].kind != TokenKind::special;
        shown += (gap ? " " : "") + p.tokens[i].text;
    }
    return shown;
}

bool holdsAtSign(const Parser& p, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (p.tokens[i].kind == TokenKind::special && p.tokens[i].special == '@') {
            return true;
        }
    }
    return false;
}

// A bare address in tokens [p.at, end): local part, "@", domain.
bool readAddrSpec(Parser& p, std::size_t end, std::string& address) {
    std::size_t atSign = end;
    for (std::size_t i = p.at; i < end; ++i) {
        if (p.tokens[i].kind == TokenKind::special && p.tokens[i].special == '@') {
            atSign = i;
        }
    }
    std::string shown = shownTokens(p, p.at, end);
    if (atSign == end) {
        p.why = shown.empty() ? "a mailbox is empty" : "\"" + shown + "\" is not an address (no @)";
        return false;
    }
    std::string local;
    std::string domain;
    if (!readLocalPart(p, atSign, local) || (++p.at, !readDomain(p, end, domain))) {
        p.why = "\"" + shown + "\" is not an address";
        return false;
    }
    address = local + "@" + domain;
    return true;
}

// The end of the phrase or bare address that starts at p.at: the next token that is none of
// their parts.
std::size_t phraseEnd(const Parser& p) {
    std::size_t i = p.at;
    while (i < p.tokens.size()) {
        const Token& t = p.tokens[i];
        if (t.kind == TokenKind::special && t.special != '.' && t.special != '@') {
            break;
        }
        ++i;
    }
    return i;
}

std::string displayName(const Parser& p, std::size_t end) {
    std::string name;
    for (std::size_t i = p.at; i < end; ++i) {
        const Token& t = p.tokens[i];
        if (!name.empty() && t.kind != TokenKind::special) {
            name += ' ';
        }
        name += t.kind == TokenKind::quoted ? unquote(t.text) : t.text;
    }
    return name;
}

// angle-addr after its "<": [obs-route] bare address ">".
bool readAngleAddr(Parser& p, std::string& address) {
    ++p.at;
    if (isSpecial(p, '@')) {
        // obs-route "@relay1,@relay2:": only the address after it counts.
        while (p.at < p.tokens.size() && !isSpecial(p, ':') && !isSpecial(p, '>')) {
            ++p.at;
        }
        if (!isSpecial(p, ':')) {
            p.why = "a route before an address is not closed by \":\"";
            return false;
        }
        ++p.at;
    }
    std::size_t end = p.at;
    while (end < p.tokens.size() &&
           !(p.tokens[end].kind == TokenKind::special && p.tokens[end].special == '>')) {
        ++end;
    }
    if (end == p.tokens.size()) {
        p.why = "a \"<\" is not closed by \">\"";
        return false;
    }
    if (end == p.at) {
        p.why = "\"<>\" is not an address";
        return false;
    }
    if (!readAddrSpec(p, end, address)) {
        return false;
    }
    p.at = end + 1;
    return true;
}

// mailbox = name-addr / bare address.
bool readMailbox(Parser& p) {
    std::size_t end = phraseEnd(p);
    MailAddress mailbox;
    if (end < p.tokens.size() && p.tokens[end].special == '<') {
        std::size_t nameStart = p.at;
        mailbox.name = displayName(p, end);
        p.at = end;
        if (!readAngleAddr(p, mailbox.address)) {
            return false;
        }
        // A name holds no "@" unless it is quoted: "bob@x.org <carol@y.org>" names two
        // addresses and would serve one. The name that merely repeats the address is common.
        std::string written;
        for (std::size_t i = nameStart; i < end; ++i) {
            written += p.tokens[i].text;
        }
        if (holdsAtSign(p, nameStart, end) && !mailSameName(written, mailbox.address)) {
            p.why = "\"" + shownTokens(p, nameStart, end) + "\" stands as a name before <" +
                    mailbox.address + ">, but a name holds no @ unless it is in quotes";
            return false;
        }
    } else if (!readAddrSpec(p, end, mailbox.address)) {
        return false;
    }
    p.out.push_back(std::move(mailbox));
    return true;
}

// address = mailbox / group; group = display-name ":" [group-list] ";".
bool readAddress(Parser& p, bool inGroup) {
    std::size_t end = phraseEnd(p);
    if (end < p.tokens.size() && p.tokens[end].special == ':') {
        // A group's name is a phrase, which never holds an "@": "bob@x.org team: ..." is an
        // address with a comma missing, and taking it as a name would drop a recipient.
        if (holdsAtSign(p, p.at, end)) {
            p.why = "\"" + shownTokens(p, p.at, end) +
                    "\" is followed by \":\" as a group's name is, but a name holds no @ - put "
                    "a comma after the address";
            return false;
        }
        if (inGroup) {
            p.why = "a group holds another group";
            return false;
        }
        p.at = end + 1;
        while (p.at < p.tokens.size() && !isSpecial(p, ';')) {
            if (isSpecial(p, ',')) {
                ++p.at; // obs-mbox-list: empty elements
                continue;
            }
            if (!readMailbox(p)) {
                return false;
            }
            if (!isSpecial(p, ',') && !isSpecial(p, ';') && p.at < p.tokens.size()) {
                p.why = "a comma is missing after " + p.out.back().address;
                return false;
            }
        }
        // A group left open at the end of the field is taken as closed there.
        if (isSpecial(p, ';')) {
            ++p.at;
        }
        return true;
    }
    return readMailbox(p);
}

} // namespace

bool addressListRead(std::string_view text, std::vector<MailAddress>& out, std::string& why) {
    std::vector<Token> tokens;
    if (!tokenize(text, tokens, why)) {
        return false;
    }
    Parser p{tokens, 0, out, why};
    while (p.at < tokens.size()) {
        if (isSpecial(p, ',')) {
            ++p.at; // obs-addr-list: empty elements
            continue;
        }
        if (!readAddress(p, false)) {
            return false;
        }
        if (p.at < tokens.size() && !isSpecial(p, ',')) {
            why = "\"" + tokens[p.at].text + "\" stands where a comma belongs";
            return false;
        }
    }
    return true;
}
