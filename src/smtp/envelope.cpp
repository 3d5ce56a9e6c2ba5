// smtp/envelope.cpp — RFC 5322 address lists and the envelope taken from a message header.
#include "smtp/envelope.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ASCII letters in either case are the same (field names, domains).
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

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

// atext, with the bytes above 127 that RFC 6532 allows in UTF-8 headers.
bool isAtext(unsigned char c) {
    if (c >= 0x80) {
        return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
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
        return c < 0x80 && c != '?' && c != '=' && isAtext(c);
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
        } else if (isAtext(c)) {
            std::size_t start = i;
            // An encoded word is a word of its own (RFC 2047 section 5): it counts only where a
            // word begins and when no other text follows it.
            std::size_t end = encodedWordEnd(text, i);
            if (end != i &&
                (end == text.size() || !isAtext(static_cast<unsigned char>(text[end])))) {
                i = end;
            } else {
                while (i < text.size() && isAtext(static_cast<unsigned char>(text[i]))) {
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
        if (holdsAtSign(p, nameStart, end) && !sameName(written, mailbox.address)) {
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

// --- What an SMTP path carries (RFC 5321 section 4.1.2) ---

// A byte of a UTF-8 address, which SMTPUTF8 (RFC 6531 section 3.3) lets into atoms, quoted
// strings and domain labels.
bool isHigh(unsigned char c) {
    return c >= 0x80;
}

bool isLetterDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Quoted-string: qtextSMTP and quoted-pairSMTP, nothing below a blank and no DEL: a TAB or a
// control byte would reach the server inside the command line.
bool isSmtpQuotedString(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return false;
    }
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            ++i;
            c = i + 1 < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        } else if (c == '"') {
            return false;
        }
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Dot-string of atoms. The ".." of old mobile mailers is let through: servers take it as it
// stands, and it cannot end the path early.
bool isSmtpDotString(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') {
        return false;
    }
    for (char c : text) {
        if (c != '.' && !isAtext(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Domain: labels of letters, digits and hyphens (or a UTF-8 label), no label beginning or
// ending with a hyphen.
bool isSmtpDomainName(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        std::string_view label =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            auto u = static_cast<unsigned char>(c);
            if (!isLetterDigit(u) && c != '-' && !isHigh(u)) {
                return false;
            }
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool isDottedQuad(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + (text[i++] - '0');
        }
        if (i == start || value > 255 || ++parts > 4) {
            return false;
        }
        if (i == text.size()) {
            return parts == 4;
        }
        if (text[i++] != '.') {
            return false;
        }
    }
    return false;
}

// address-literal: an IPv4 address, "IPv6:" and an IPv6 address, or a tag, ":" and dcontent.
// No blank, "<", ">", "[", "]" or "\\" inside: a ">" or a blank would end the path early and
// pass what follows as parameters of the command.
bool isSmtpAddressLiteral(std::string_view text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    std::string_view body = text.substr(1, text.size() - 2);
    for (char c : body) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || c == '<' || c == '>' || c == '[' || c == ']' || c == '\\') {
            return false;
        }
    }
    if (isDottedQuad(body)) {
        return true;
    }
    std::size_t colon = body.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == body.size()) {
        return false;
    }
    std::string_view tag = body.substr(0, colon);
    for (char c : tag) {
        if (!isLetterDigit(static_cast<unsigned char>(c)) && c != '-') {
            return false;
        }
    }
    if (tag.back() == '-') {
        return false;
    }
    if (sameName(tag, "IPv6")) {
        return body.substr(colon + 1).find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos;
    }
    return true;
}

// Mailbox = Local-part "@" ( Domain / address-literal ). Returns false with `why` for an
// address that cannot stand between "<" and ">" of MAIL FROM or RCPT TO as it is.
bool fitsSmtpPath(std::string_view address, std::string& why) {
    std::size_t at = envelopeAtSign(address);
    if (at == std::string_view::npos || address[at] != '@') {
        why = "its local part is neither plain words with dots nor one quoted string";
        return false;
    }
    std::string_view local = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (!(local.front() == '"' ? isSmtpQuotedString(local) : isSmtpDotString(local))) {
        why = local.front() == '"' ? "its quoted local part holds a TAB or a control character"
                                   : "its local part is neither plain words with dots nor one "
                                     "quoted string";
        return false;
    }
    if (!domain.empty() && domain.front() == '[') {
        if (!isSmtpAddressLiteral(domain)) {
            why = "its address literal holds a blank, a \">\" or another character SMTP does "
                  "not take there, or is no IP address";
            return false;
        }
        return true;
    }
    if (!isSmtpDomainName(domain)) {
        why = "its domain holds a character other than letters, digits, hyphens and dots";
        return false;
    }
    return true;
}

// --- The header ---

struct HeaderField {
    std::string_view name; // without the colon and any blanks before it (obs-optional)
    std::size_t begin = 0; // the field's first byte in the message
    std::size_t body = 0;  // the first byte after the colon
    std::size_t end = 0;   // one past its last line end
};

// The header fields up to the first empty line, where `headerEnd` is set (the message's end when
// it has none). A line that is neither a field nor a folded continuation (a "From " line of a
// mailbox file, say) is passed over.
std::vector<HeaderField> headerFields(std::string_view message, std::size_t& headerEnd) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    headerEnd = message.size();
    while (pos < message.size()) {
        std::size_t lineEnd = message.find('\n', pos);
        std::size_t next = lineEnd == std::string_view::npos ? message.size() : lineEnd + 1;
        std::string_view line = message.substr(pos, next - pos);
        if (line == "\n" || line == "\r\n") {
            headerEnd = pos;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty() && fields.back().end == pos) {
            fields.back().end = next;
        } else {
            std::size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.remove_suffix(1);
            }
            bool isField = colon != std::string_view::npos && !name.empty() &&
                           name.find_first_of(" \t") == std::string_view::npos;
            if (isField) {
                fields.push_back({name, pos, pos + colon + 1, next});
            }
        }
        pos = next;
    }
    return fields;
}

bool isResent(std::string_view name) {
    return name.size() > 7 && sameName(name.substr(0, 7), "resent-");
}

bool isTrace(std::string_view name) {
    return sameName(name, "received") || sameName(name, "return-path");
}

// The fields of the topmost Resent- block: it runs from the first Resent- field over Resent-
// and trace fields, and ends at any other field or at a Resent- field it already holds (the
// next older block).
std::vector<const HeaderField*> newestResentBlock(const std::vector<HeaderField>& fields) {
    std::vector<const HeaderField*> block;
    for (const HeaderField& field : fields) {
        if (isResent(field.name)) {
            for (const HeaderField* held : block) {
                if (sameName(held->name, field.name)) {
                    return block;
                }
            }
            block.push_back(&field);
        } else if (!block.empty() && !isTrace(field.name)) {
            break;
        }
    }
    return block;
}

enum class ListRead { read, unreadable, unfit };

// Reads the field's addresses onto `out`; each must be one an SMTP path carries unchanged.
ListRead listOf(std::string_view message, const HeaderField& field, std::vector<MailAddress>& out,
                std::string& why) {
    std::string reason;
    std::size_t before = out.size();
    if (!envelopeParseAddressList(message.substr(field.body, field.end - field.body), out,
                                  reason)) {
        why = "The " + std::string(field.name) + " field cannot be read: " + reason;
        return ListRead::unreadable;
    }
    for (std::size_t i = before; i < out.size(); ++i) {
        if (!fitsSmtpPath(out[i].address, reason)) {
            why = "The " + std::string(field.name) + " field holds the address <" + out[i].address +
                  ">, which SMTP cannot carry as it is written: " + reason;
            return ListRead::unfit;
        }
    }
    return ListRead::read;
}

// One pass without a branch per byte, which the compiler turns into wide loads: a message
// is mostly ASCII, so the whole text is looked at in the usual case.
bool holdsHighByte(std::string_view text) {
    unsigned char seen = 0;
    for (char c : text) {
        seen = static_cast<unsigned char>(seen | static_cast<unsigned char>(c));
    }
    return (seen & 0x80) != 0;
}

} // namespace

std::size_t envelopeAtSign(std::string_view address) {
    if (address.empty() || address.front() != '"') {
        return address.find('@');
    }
    std::size_t i = 1;
    while (i < address.size() && address[i] != '"') {
        i += address[i] == '\\' ? 2 : 1;
    }
    return i + 1 < address.size() ? i + 1 : std::string_view::npos;
}

bool envelopeParseAddressList(std::string_view text, std::vector<MailAddress>& out,
                              std::string& why) {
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

EnvelopeFailure envelopeFromMessage(std::string_view message, Envelope& out, std::string& why) {
    std::size_t headerEnd = 0;
    std::vector<HeaderField> fields = headerFields(message, headerEnd);
    std::vector<const HeaderField*> chosen = newestResentBlock(fields);
    const char* prefix = chosen.empty() ? "" : "Resent-";
    if (chosen.empty()) {
        for (const HeaderField& field : fields) {
            chosen.push_back(&field);
        }
    }
    auto named = [&](std::string_view base, std::string& fullName) {
        fullName = std::string(prefix) + std::string(base);
        std::vector<const HeaderField*> found;
        for (const HeaderField* field : chosen) {
            if (sameName(field->name, fullName)) {
                found.push_back(field);
            }
        }
        return found;
    };

    std::string fieldName;
    std::vector<MailAddress> from;
    for (const HeaderField* field : named("From", fieldName)) {
        if (ListRead read = listOf(message, *field, from, why); read != ListRead::read) {
            return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                           : EnvelopeFailure::noSender;
        }
    }
    std::string fromName = fieldName;
    std::vector<MailAddress> sender;
    for (const HeaderField* field : named("Sender", fieldName)) {
        if (ListRead read = listOf(message, *field, sender, why); read != ListRead::read) {
            return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                           : EnvelopeFailure::noSender;
        }
    }
    if (from.size() == 1) {
        out.sender = from[0].address;
        out.senderField = fromName;
    } else if (sender.size() == 1) {
        out.sender = sender[0].address;
        out.senderField = fieldName;
    } else if (sender.size() > 1) {
        why = "The " + fieldName + " field holds more than one address";
        return EnvelopeFailure::noSender;
    } else if (from.size() > 1) {
        why = "The " + fromName + " field holds several addresses and the message has no " +
              fieldName + " field to tell which one sends it";
        return EnvelopeFailure::noSender;
    } else {
        why = "The message has no " + fromName + " address";
        return EnvelopeFailure::noSender;
    }

    std::vector<MailAddress> recipients;
    std::vector<std::string> fieldsOf; // the field of each of `recipients`
    for (const char* base : {"To", "Cc", "Bcc"}) {
        for (const HeaderField* field : named(base, fieldName)) {
            if (ListRead read = listOf(message, *field, recipients, why); read != ListRead::read) {
                return read == ListRead::unfit ? EnvelopeFailure::unfitAddress
                                               : EnvelopeFailure::noRecipient;
            }
            fieldsOf.resize(recipients.size(), fieldName);
        }
    }
    out.recipients.clear();
    out.recipientFields.clear();
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        bool seen = false;
        for (const std::string& held : out.recipients) {
            seen = seen || held == recipients[i].address;
        }
        if (!seen) {
            out.recipients.push_back(recipients[i].address);
            out.recipientFields.push_back(fieldsOf[i]);
        }
    }
    if (out.recipients.empty()) {
        why = std::string("The message names no recipient in its ") + prefix + "To, " + prefix +
              "Cc or " + prefix + "Bcc fields";
        return EnvelopeFailure::noRecipient;
    }

    // Fields the message must carry go where its header ends, or for a message sent on at the
    // top of the block that sends it.
    out.stampPrefix = prefix;
    out.hasDate = !named("Date", fieldName).empty();
    out.hasMessageId = !named("Message-ID", fieldName).empty();
    std::size_t stampAt = *prefix != '\0' ? chosen.front()->begin : headerEnd;

    // Blind copies stay blind: every Bcc field goes, older Resent- blocks' ones too.
    out.text.clear();
    out.stampAt = stampAt;
    std::size_t copied = 0;
    for (const HeaderField& field : fields) {
        if (sameName(field.name, "bcc") || sameName(field.name, "resent-bcc")) {
            out.text.append(message.substr(copied, field.begin - copied));
            copied = field.end;
            if (field.end <= stampAt) {
                out.stampAt -= field.end - field.begin;
            }
        }
    }
    out.text.append(message.substr(copied));

    out.eightBit = holdsHighByte(out.text);
    out.needsUtf8 = holdsHighByte(out.sender);
    for (const std::string& recipient : out.recipients) {
        out.needsUtf8 = out.needsUtf8 || holdsHighByte(recipient);
    }
    return EnvelopeFailure::none;
}

void envelopeAddMissingFields(Envelope& envelope, std::string_view date,
                              std::string_view messageId) {
    std::string fields;
    if (!envelope.hasDate) {
        fields += envelope.stampPrefix + "Date: " + std::string(date) + "\n";
    }
    if (!envelope.hasMessageId) {
        fields += envelope.stampPrefix + "Message-ID: " + std::string(messageId) + "\n";
    }
    std::size_t at = std::min(envelope.stampAt, envelope.text.size());
    if (fields.empty()) {
        return;
    }
    // A header without a line end on its last line, and no body: the line is ended first.
    if (at == envelope.text.size() && at > 0 && envelope.text[at - 1] != '\n') {
        fields.insert(0, "\n");
    }
    envelope.text.insert(at, fields);
    envelope.hasDate = true;
    envelope.hasMessageId = true;
}
