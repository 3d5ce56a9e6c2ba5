// sasl/offered.h — the SASL mechanisms a server offers: the list of CAPA's SASL line (POP3)
// and of EHLO's AUTH line (SMTP), read one way for both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The mechanisms in upper case, each once, in the server's order, at most kCapaMechanismLimit.
using SaslOffered = std::vector<std::string>;

// Adds the mechanism names in `words` (separated by blanks or tabs) to `offered`, matched
// without regard to case; a name already held, and the names beyond the limit, are passed over.
void saslOfferedRead(SaslOffered& offered, std::string_view words);

// True when `offered` holds the mechanism `name` (upper case, as the table of sasl/mechanism
// names it).
bool saslOffers(const SaslOffered& offered, std::string_view name);

// The mechanisms joined by blanks, for messages ("" when none).
std::string saslOfferedText(const SaslOffered& offered);
