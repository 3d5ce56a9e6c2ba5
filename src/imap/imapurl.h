// imap/imapurl.h — the server words imaps://HOST[:PORT][/MAILBOX] and imap://HOST[:PORT][/MAILBOX].
#pragma once

#include "net/serverword.h"

#include <string>

// The ports of IMAP (RFC 9051) and of IMAP over TLS (RFC 8314).
inline constexpr int kImapPort = 143;
inline constexpr int kImapsPort = 993;

struct ImapServerWord {
    ServerSecurity security = ServerSecurity::implicit; // imaps: TLS from the first byte;
                                                        // imap: stls, STARTTLS before the login
    std::string host;                                   // as ServerWord::host
    int port = 0;               // 993 for imaps, 143 for imap, unless one is written
    bool hostIsAddress = false; // as in ServerWord
    bool absoluteName = false;
    std::string mailbox = "INBOX"; // UTF-8, percent-decoded, as the server names it (with its
                                   // own hierarchy delimiter)
};

// Reads `word`: imaps://HOST[:PORT][/MAILBOX] (port 993, RFC 8314) or imap://HOST[:PORT]
// [/MAILBOX] (port 143, STARTTLS required), the scheme in any case, HOST and PORT as in the
// other URL forms (net/serverword). MAILBOX (RFC 5092 section 3) is the rest of the path,
// percent-decoded, which must then be UTF-8 without NUL, CR or LF; "%", ";", "?" and "#" stand
// in it only percent-encoded. No MAILBOX, or an empty one, is INBOX.
// Returns false with `why` (a sentence for the user, without a line end) for another scheme,
// user info, a query, a fragment, a ";UIDVALIDITY=" or ";UID=" part, a bad escape, or a name
// that is not as above. Pure: `out` is filled only on success.
bool imapUrlParse(const std::string& word, ImapServerWord& out, std::string& why);
