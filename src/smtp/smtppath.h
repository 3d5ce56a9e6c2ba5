// smtp/smtppath.h — what an SMTP path carries between "<" and ">" of MAIL FROM and RCPT TO
// (RFC 5321 section 4.1.2, with the UTF-8 of RFC 6531).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Where `address` parts into local part and domain: the first "@", or for a quoted local part the
// byte after its closing quote (an "@" when the address is well formed); npos when there is
// none.
std::size_t smtpPathAtSign(std::string_view address);

// Mailbox = Local-part "@" ( Domain / address-literal ): a dot-string or one quoted string
// without TAB or control bytes, "@", and letters, digits and hyphens or an address literal
// without blanks. Returns false with `why` for an address that cannot stand between "<" and ">"
// as it is.
bool smtpPathFits(std::string_view address, std::string& why);
