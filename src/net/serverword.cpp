// net/serverword.cpp — reading the SERVER word: bare host, pop3://, pop3s://, smtp://,
// smtps://.
#include "net/serverword.h"

#include "platform/decimal.h"
#include "suitelimits.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <strings.h>

namespace {

struct SchemeRule {
    const char* name;
    ServerProtocol protocol;
    ServerSecurity security;
    int defaultPort;
};

// Default ports: POP3 110 (RFC 1939), POP3 over TLS 995 (RFC 8314), submission 587 (RFC 6409),
// submission over TLS 465 (RFC 8314).
constexpr SchemeRule kSchemes[] = {
    {"pop3", ServerProtocol::pop, ServerSecurity::stls, 110},
    {"pop3s", ServerProtocol::pop, ServerSecurity::implicit, 995},
    {"smtp", ServerProtocol::smtp, ServerSecurity::stls, 587},
    {"smtps", ServerProtocol::smtp, ServerSecurity::implicit, 465},
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool isLetterOrDigit(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Four decimal parts of 0-255, no part empty or longer than three digits.
bool isDottedIpv4(std::string_view text) {
    constexpr int kParts = 4;
    constexpr std::size_t kPartDigits = 3;
    constexpr std::uint64_t kPartLargest = 255;
    for (int part = 1;; ++part) {
        std::size_t dot = text.find('.');
        std::string_view digits = text.substr(0, dot);
        std::uint64_t value = 0;
        if (digits.size() > kPartDigits || !readDecimal(digits, kPartLargest, value)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return part == kParts;
        }
        if (part == kParts) {
            return false;
        }
        text.remove_prefix(dot + 1);
    }
}

// The text forms of RFC 4291 section 2.2: eight groups of one to four hex digits, one "::"
// standing for one or more zero groups, and a dotted IPv4 address as the last two groups.
bool isIpv6(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
        if (i == text.size()) {
            return true;
        }
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    for (;;) {
        std::size_t start = i;
        while (i < text.size() && isHex(text[i]) && i - start < 4) {
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            // The rest must be a dotted IPv4 address in place of two groups.
            if (!isDottedIpv4(text.substr(start))) {
                return false;
            }
            groups += 2;
            break;
        }
        if (i == start) {
            return false;
        }
        ++groups;
        if (i == text.size()) {
            break;
        }
        if (text[i] != ':') {
            return false;
        }
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++i;
            if (i == text.size()) {
                break;
            }
        } else if (i == text.size()) {
            return false; // a single trailing colon
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

// Labels of letters, digits, hyphens and underscores, none empty, none longer than 63, none
// beginning or ending with a hyphen; at most 253 characters (RFC 1035 with the common underscore).
bool isDnsName(std::string_view text, std::string& why) {
    if (text.size() > kHostNameLimit) {
        why = "the host name is longer than 253 characters";
        return false;
    }
    std::size_t start = 0;
    bool allDigits = true;
    for (;;) {
        std::size_t end = text.find('.', start);
        std::string_view label =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            why = "'" + std::string(text) + "' is not a valid host name";
            return false;
        }
        for (char c : label) {
            if (!isLetterOrDigit(c) && c != '-' && c != '_') {
                why = "'" + std::string(text) + "' is not a valid host name";
                return false;
            }
            allDigits = allDigits && isDigit(c);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (allDigits) {
        why = "'" + std::string(text) + "' is not a valid IPv4 address";
        return false;
    }
    return true;
}

bool parsePort(std::string_view text, int& port, std::string& why) {
    if (text.empty()) {
        why = "the port after ':' is missing";
        return false;
    }
    constexpr std::uint64_t kPortLargest = 65535; // the 16 bits of a TCP port; 0 is none
    std::uint64_t value = 0;
    switch (readDecimalWithin(text, 1, kPortLargest, value)) {
    case DecimalRead::notDigits:
        why = "the port '" + std::string(text) + "' is not a number";
        return false;
    case DecimalRead::outOfRange:
        why = "the port " + std::string(text) + " is outside 1-65535";
        return false;
    case DecimalRead::number:
        break;
    }
    port = static_cast<int>(value);
    return true;
}

// HOST[:PORT] of a URL, the host an IPv6 address in brackets or a name or dotted IPv4 address.
bool parseAuthority(std::string_view text, ServerWord& out, std::string& why) {
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            why = "the IPv6 address has no closing ']'";
            return false;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!isIpv6(host)) {
            why = "'" + std::string(host) + "' is not a valid IPv6 address";
            return false;
        }
        if (!rest.empty() && rest[0] != ':') {
            why = "only ':' and a port may follow the IPv6 address";
            return false;
        }
        out.hostIsAddress = true;
    } else {
        // Only an IPv6 address holds "::" or is all groups and colons; "host:1:2" is a name
        // with a port that is not a number.
        if (text.find("::") != std::string_view::npos || isIpv6(text)) {
            why = "an IPv6 address must be written in brackets, as in pop3s://[::1]";
            return false;
        }
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (host.empty()) {
            why = "the host is missing";
            return false;
        }
        // The root's dot after the last label (RFC 1034 section 3.1): one is a name, two none.
        if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.' &&
            !isDottedIpv4(host.substr(0, host.size() - 1))) {
            host.remove_suffix(1);
            out.absoluteName = true;
        }
        out.hostIsAddress = isDottedIpv4(host);
        if (!out.hostIsAddress && !isDnsName(host, why)) {
            return false;
        }
    }
    out.host = std::string(host);
    if (!rest.empty()) {
        return parsePort(rest.substr(1), out.port, why);
    }
    return true;
}

} // namespace

bool serverWordParse(const std::string& word, ServerWord& out, std::string& why) {
    std::size_t schemeEnd = word.find("://");
    if (schemeEnd == std::string::npos) {
        out = ServerWord{};
        out.host = word;
        return true;
    }
    std::string scheme = word.substr(0, schemeEnd);
    const SchemeRule* rule = nullptr;
    for (const SchemeRule& candidate : kSchemes) {
        if (strcasecmp(scheme.c_str(), candidate.name) == 0) {
            rule = &candidate;
        }
    }
    if (rule == nullptr) {
        why = "'" + scheme +
              "://' is not a server form this program speaks: use pop3://, pop3s://, "
              "imap://, imaps://, smtp://, smtps:// or a bare host name";
        return false;
    }

    ServerUrlParts url;
    if (!serverWordSplitUrl(std::string_view(word).substr(schemeEnd + 3), scheme, url, why)) {
        return false;
    }
    std::string_view tail = url.tail;
    // One trailing "/" is what a URL copied from elsewhere often has; it names no path.
    if (!tail.empty() && tail[0] == '/' && tail.size() > 1 && tail[1] != '?' && tail[1] != '#') {
        why = "a path ('" + std::string(tail) + "') does not belong in the server word";
        return false;
    }
    if (tail.find('?') != std::string_view::npos && tail.find('?') < tail.find('#')) {
        why = "a query ('?...') does not belong in the server word";
        return false;
    }
    if (tail.find('#') != std::string_view::npos) {
        why = "a fragment ('#...') does not belong in the server word";
        return false;
    }

    ServerWord parsed;
    parsed.protocol = rule->protocol;
    parsed.security = rule->security;
    parsed.port = rule->defaultPort;
    parsed.urlForm = true;
    if (!parseAuthority(url.authority, parsed, why)) {
        return false;
    }
    out = parsed;
    return true;
}

bool serverWordSplitUrl(std::string_view afterScheme, std::string_view scheme, ServerUrlParts& out,
                        std::string& why) {
    std::size_t authorityEnd = afterScheme.find_first_of("/?#");
    std::string_view authority = afterScheme.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        why = "a user name does not belong in the server word: give it as the USER word";
        return false;
    }
    if (authority.empty()) {
        why = "the host is missing after '" + std::string(scheme) + "://'";
        return false;
    }
    out.authority = authority;
    out.tail = authorityEnd == std::string_view::npos ? std::string_view()
                                                      : afterScheme.substr(authorityEnd);
    return true;
}

bool serverWordReadAuthority(std::string_view authority, ServerWord& out, std::string& why) {
    return parseAuthority(authority, out, why);
}

std::string serverWordAccountKey(const ServerWord& word) {
    std::string key;
    for (char c : word.host) {
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key + ":" + std::to_string(word.port != 0 ? word.port : kPopDefaultPort);
}

std::string serverWordLookupName(const ServerWord& word) {
    return word.absoluteName ? word.host + "." : word.host;
}
