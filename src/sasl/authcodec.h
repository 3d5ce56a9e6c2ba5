// sasl/authcodec.h — the bytes of a login: base64, the APOP digest, SASL responses.
#pragma once

#include <string>
#include <string_view>

// Base64 of RFC 4648 section 4, with padding.
std::string base64Encode(std::string_view bytes);

// Decodes base64 with its padding; false for any other byte, a missing or misplaced '=', or
// leftover bits that are not zero. `out` is filled only on success.
bool base64Decode(std::string_view text, std::string& out);

// Finds the APOP time stamp in a greeting line (RFC 1939 section 7): the first "<...>" that is
// a msg-id, local part "@" domain, each of atoms joined by single dots, no blank, control or
// special character. Returns false when the greeting has none; `stamp` (angle brackets
// included) is filled only on success.
bool apopTimestamp(std::string_view greeting, std::string& stamp);

// True when `text` can stand as a word of a POP3 command line (USER, PASS, APOP): no CR, LF
// or NUL, which would end the command early and smuggle the rest in as a command of its own.
// The SASL answers are base64, where such bytes are harmless.
bool authFitsCommandLine(std::string_view text);

// The APOP digest: MD5 of the time stamp followed by the secret, in lower-case hex. False when
// the crypto library offers no MD5 (a FIPS-only setting).
bool apopDigest(std::string_view stamp, std::string_view secret, std::string& hex);

// SASL initial responses, base64-encoded and ready to send as the answer to the "+" challenge.
// PLAIN (RFC 4616) with an empty authorization id: NUL user NUL secret.
std::string saslPlainResponse(std::string_view user, std::string_view secret);
// XOAUTH2: "user=U" ^A "auth=Bearer T" ^A ^A.
std::string saslXoauth2Response(std::string_view user, std::string_view token);
// OAUTHBEARER (RFC 7628): the GS2 header "n,a=U," (',' and '=' of U escaped as RFC 5801
// says), then ^A "auth=Bearer T" ^A ^A.
std::string saslOauthbearerResponse(std::string_view user, std::string_view token);
// LOGIN: the answer to its first challenge (the user) and to its second (the secret).
std::string saslLoginUserAnswer(std::string_view user);
std::string saslLoginSecretAnswer(std::string_view secret);
