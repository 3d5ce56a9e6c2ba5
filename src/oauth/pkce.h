// oauth/pkce.h — random values of the authorization (PKCE verifier and challenge, state) and the
// URL encodings they travel in.
#pragma once

#include "platform/secret.h"

#include <string>
#include <string_view>

// `bytes` random bytes from the system's CSPRNG as base64url without padding (RFC 4648 section
// 5). Returns false when the generator fails.
bool pkceRandomText(std::size_t bytes, Secret& out);

// base64url without padding of `data`.
std::string pkceBase64Url(std::string_view data);

// The S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding (RFC 7636
// section 4.2).
std::string pkceChallenge(std::string_view verifier);

// Percent-encoding of a form value or query value (RFC 3986 unreserved characters stay).
std::string pkceUrlEncode(std::string_view text);
// The percent-decoding of a query value ("+" is a blank). Returns false for a broken escape.
bool pkceUrlDecode(std::string_view text, std::string& out);
