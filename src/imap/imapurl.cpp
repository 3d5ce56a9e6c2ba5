// imap/imapurl.cpp — reading an imap:// or imaps:// server word; the host and port as the other
// URL forms read them (net/serverword), the mailbox by RFC 5092.
#include "imap/imapurl.h"

#include "imap/mutf7.h"
#include "platform/hexcode.h"

#include <string_view>
#include <strings.h>

namespace {


// Percent-decodes `path` and checks the result, writing `mailbox` only once every check has
// passed. The ";" test looks at the raw text, so "a;b" is refused while "a%3Bb" gives the name
// "a;b".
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
        char byte = 0;
        if (!hexReadPercent(path, i, byte)) {
            why = "a '%' in the mailbox name must begin an escape of two hex digits, as in %20";
            return false;
        }
        name += byte;
        // Steps over the two hex digits; the loop's own increment takes the "%". In "a%20b" `i`
        // goes from 1 to 3 here, then to 4, the "b".
        i += 2;
    }
    // Checked after decoding, since an escape such as %0D can bring in what the raw path did not
    // show.
    for (char c : name) {
        if (c == '\0' || c == '\r' || c == '\n') {
            why = "the mailbox name holds NUL, CR or LF";
            return false;
        }
    }
    // The encoded text is thrown away: the encoder serves as the UTF-8 check. NUL, its other
    // reason to fail, is already ruled out.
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
    // A word without "://" gets an empty scheme, which matches neither name below, so `schemeEnd +
    // 3` is never reached with npos.
    std::string scheme = schemeEnd == std::string::npos ? "" : word.substr(0, schemeEnd);
    bool implicit = strcasecmp(scheme.c_str(), "imaps") == 0;
    if (!implicit && strcasecmp(scheme.c_str(), "imap") != 0) {
        why = "'" + word + "' is not an IMAP server word: use imaps://HOST or imap://HOST";
        return false;
    }
    ServerUrlParts url;
    if (!serverWordSplitUrl(std::string_view(word).substr(schemeEnd + 3), scheme, url, why)) {
        return false;
    }
    std::string_view tail = url.tail;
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
    // The scheme's port goes in first and stands unless the authority names another.
    server.port = implicit ? kImapsPort : kImapPort;
    if (!serverWordReadAuthority(url.authority, server, why)) {
        return false;
    }
    // Filled apart from `out`, so a bad mailbox leaves the caller's value untouched. An empty tail
    // keeps the default INBOX; a tail of just "/" gives an empty path, which decodes to INBOX too.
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
