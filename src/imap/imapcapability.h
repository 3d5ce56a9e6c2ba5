// imap/imapcapability.h — what an IMAP server says it can do: its CAPABILITY words read once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ImapCapabilities {
    bool known = false;         // the server has told its capabilities (else all below false)
    bool imap4rev1 = false;     // IMAP4rev1 (RFC 3501), or IMAP4rev2 (RFC 9051)
    bool starttls = false;      // STARTTLS
    bool loginDisabled = false; // LOGINDISABLED: LOGIN is refused as things stand
    bool saslIr = false;        // SASL-IR (RFC 4959): AUTHENTICATE takes an initial response
    bool idle = false;          // IDLE (RFC 2177)
    bool uidplus = false;       // UIDPLUS (RFC 4315): UID EXPUNGE
    bool enable = false;        // ENABLE (RFC 5161)
    bool utf8Accept = false;    // UTF8=ACCEPT (RFC 6855)
    bool literalPlus = false;   // LITERAL+ (RFC 7888)
    std::vector<std::string> auth; // AUTH= mechanisms, upper case, in the server's order
};

// The capabilities of one CAPABILITY answer (or [CAPABILITY] code): `words` as the server
// listed them, matched without regard to case. Sets `known`. Mechanisms beyond the first
// kCapaMechanismLimit are passed over, as POP's are.
ImapCapabilities imapCapabilitiesRead(const std::vector<std::string>& words);

// True when the server lists AUTH=`name` (`name` upper case).
bool imapOffersAuth(const ImapCapabilities& caps, std::string_view name);

// The AUTH= mechanisms joined by blanks, for messages ("" when none).
std::string imapAuthList(const ImapCapabilities& caps);
