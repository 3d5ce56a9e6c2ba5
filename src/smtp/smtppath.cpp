// smtp/smtppath.cpp — what an SMTP path carries between "<" and ">" (RFC 5321 section 4.1.2).
#include "smtp/smtppath.h"

#include "smtp/mailchars.h"

namespace {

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
        if (c != '.' && !mailIsAtext(static_cast<unsigned char>(c))) {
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
    if (mailSameName(tag, "IPv6")) {
        return body.substr(colon + 1).find_first_not_of("0123456789abcdefABCDEF:.") ==
               std::string_view::npos;
    }
    return true;
}

} // namespace

std::size_t smtpPathAtSign(std::string_view address) {
    if (address.empty() || address.front() != '"') {
        return address.find('@');
    }
    std::size_t i = 1;
    while (i < address.size() && address[i] != '"') {
        i += address[i] == '\\' ? 2 : 1;
    }
    return i + 1 < address.size() ? i + 1 : std::string_view::npos;
}

bool smtpPathFits(std::string_view address, std::string& why) {
    std::size_t at = smtpPathAtSign(address);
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
