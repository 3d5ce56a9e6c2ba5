// oauth/provider.h — the authorization servers: the built-in table (google, microsoft) and
// RFC 8414 discovery for any other.
#pragma once

#include "oauth/httpclient.h"
#include "oauth/oauthstatus.h"

#include <string>

struct OauthProvider {
    std::string name;                  // "google", "microsoft", or the https base address
    std::string authorizationEndpoint; // empty when the server publishes none
    std::string tokenEndpoint;
    std::string deviceEndpoint;  // empty when the server has no device grant
    std::string scope;           // the default scope: POP, IMAP, SMTP and offline access
    std::string authorizeExtras; // more query words of the authorization request
    std::string refreshHint;     // what to do when a grant has no refresh token
};

// Finds the provider `word`: a name of the table, or an https base address whose metadata is
// fetched from /.well-known/oauth-authorization-server and, failing that,
// /.well-known/openid-configuration (RFC 8414 section 3). Every endpoint must be https.
// Returns ok, or provider / unreachable / badAnswer after the message.
OauthStatus providerFind(const std::string& word, const HttpSettings& http, OauthProvider& out);
