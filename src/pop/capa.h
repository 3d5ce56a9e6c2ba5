// pop/capa.h — what a POP server says it can do: the lines of its CAPA answer (RFC 2449).
#pragma once

#include "sasl/offered.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PopCapabilities {
    bool answered = false; // the server answered CAPA with +OK (else all below stay false)
    bool user = false;     // USER and PASS
    bool stls = false;     // STLS (RFC 2595)
    bool pipelining = false;
    bool uidl = false;
    bool top = false;
    bool respCodes = false;             // RESP-CODES: "[...]" codes in -ERR replies
    bool authRespCode = false;          // AUTH-RESP-CODE (RFC 3206)
    bool utf8 = false;                  // UTF8 (RFC 6856): the command UTF8 is offered
    std::int32_t loginDelaySeconds = 0; // LOGIN-DELAY n (RFC 2449 section 6.5): the least time
                                        // between two logins, at most kLoginDelayLongestSeconds;
                                        // 0 when not listed
    SaslOffered sasl;                   // SASL mechanisms, upper case, in the server's order
};

// Adds one line of a CAPA answer (a line after the +OK, before the end line ".") to `caps`.
// Names are matched without regard to case; unknown capabilities are passed over, and so are
// SASL mechanisms beyond the first kCapaMechanismLimit.
void capaParseLine(PopCapabilities& caps, std::string_view line);

// The capabilities of a whole CAPA answer that the server accepted: `lines` are those between
// the +OK and the end line. Sets `answered`.
PopCapabilities capaParse(const std::vector<std::string>& lines);

// The lines of a CAPA answer that give `caps` (capaParseLine reads them back as `caps`), for a
// note of what the server said: each capability this client knows, by its name, none for a
// server that did not answer CAPA.
std::vector<std::string> capaLines(const PopCapabilities& caps);

// True when the server lists the SASL mechanism `name` (upper case).
bool capaHasSasl(const PopCapabilities& caps, std::string_view name);

// The SASL mechanisms joined by blanks, for messages ("" when none).
std::string capaSaslList(const PopCapabilities& caps);
