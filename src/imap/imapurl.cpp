// imap/imapurl.cpp — reading an imap:// or imaps:// server word; the host and port as the other
// URL forms read them (net/serverword), the mailbox by RFC 5092.
#include "imap/imapurl.h"

#include "imap/mutf7.h"

#include <string_view>
#include <strings.h>

namespace {

// Default ports: IMAP 143 (RFC 9051), IMAP over TLS 993 (RFC 8314).
constexpr int kImapPort = 143;
constexpr int kImapsPort = 993;

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool decodeMailbox(std::string_view path, std::string& mailbox, std::string& why) {
    std::string name;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == ';') {
            why = "a ';' part (such as ;UIDVALIDITY= or ;UID=) does not belong in the server "
                  "word: write a ';' of the mailbox name as %3B";
            return false;
        }
        if (c != '%') {
            name += c;
            continue;
        }
        int high = i + 1 < path.size() ? hexValue(path[i + 1]) : -1;
        int low = i + 2 < path.size() ? hexValue(path[i + 2]) : -1;
        if (high < 0 || low < 0) {
            why = "a '%' in the mailbox name must begin an escape of two hex digits, as in %20";
            return false;
        }
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    for (char c : name) {
        if (c == '\0' || c == '\r' || c == '\n') {
            why = "the mailbox name holds NUL, CR or LF";
            return false;
        }
    }
    std::string encoded;
    if (!mutf7Encode(name, encoded)) {
        why = "the mailbox name is not UTF-8 once its escapes are decoded";
        return false;
    }
    mailbox = name.empty() ? "INBOX" : name;
    return true;
}

} // namespace

bool imapUrlParse(const std::string& word, ImapServerWord& out, std::string& why) {
    std::size_t schemeEnd = word.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "" : word.substr(0, schemeEnd);
    bool implicit = strcasecmp(scheme.c_str(), "imaps") == 0;
    if (!implicit && strcasecmp(scheme.c_str(), "imap") != 0) {
        why = "'" + word + "' is not an IMAP server word: use imaps://HOST or imap://HOST";
        return false;
    }
    std::string_view rest = std::string_view(word).substr(schemeEnd + 3);
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        why = "a user name does not belong in the server word: give it as the USER word";
        return false;
    }
    if (authority.empty()) {
        why = "the host is missing after '" + scheme + "://'";
        return false;
    }
    if (tail.find('?') != std::string_view::npos) {
        why = "a query ('?...') does not belong in the server word: write a '?' of the mailbox "
              "name as %3F";
        return false;
    }
    if (tail.find('#') != std::string_view::npos) {
        why = "a fragment ('#...') does not belong in the server word: write a '#' of the "
              "mailbox name as %23";
        return false;
    }
    ServerWord server;
    server.port = implicit ? kImapsPort : kImapPort;
    if (!serverWordReadAuthority(authority, server, why)) {
        return false;
    }
    ImapServerWord parsed;
    if (!tail.empty() && !decodeMailbox(tail.substr(1), parsed.mailbox, why)) {
        return false;
    }
    parsed.security = implicit ? ServerSecurity::implicit : ServerSecurity::stls;
    parsed.host = server.host;
    parsed.port = server.port;
    parsed.hostIsAddress = server.hostIsAddress;
    parsed.absoluteName = server.absoluteName;
    out = parsed;
    return true;
}
