// oauth/grantreply.h — the token endpoint's and the device endpoint's answers (RFC 6749 section
// 5, RFC 8628 section 3.2), read from their JSON.
#pragma once

#include "platform/secret.h"

#include <string>

enum class ReplyShape { tokens, error, malformed };

struct TokenReply {
    Secret access;
    Secret refresh;        // empty when the grant has none
    long expiresIn = -1;   // seconds; -1 when not given
    std::string scope;     // the scope granted, when the server names it
    std::string error;     // RFC 6749 section 5.2 error code
    std::string errorText; // its error_description, as the server wrote it
};

// Reads the answer of the token endpoint with HTTP status `status`: tokens (2xx with an
// access_token and a token_type of Bearer, or none), an error (a JSON object with "error"), or
// malformed with `why` (a sentence for the user).
ReplyShape grantReadTokens(long status, const std::string& body, TokenReply& out, std::string& why);

struct DeviceReply {
    Secret deviceCode;
    std::string userCode;        // shown to the user: it is typed into the page, not a secret
    std::string verificationUri; // where the user goes (Google calls it verification_url)
    long expiresIn = 0;
    long interval = 0; // seconds between polls; 0 when not given
    std::string error;
    std::string errorText;
};

// The OAuth2 error of an answer and its description as a message quotes them, made safe for a
// terminal: "invalid_grant, Token has been revoked", or the error alone.
std::string grantErrorWords(const std::string& error, const std::string& errorText);

// Reads the device authorization endpoint's answer, as above.
ReplyShape grantReadDevice(long status, const std::string& body, DeviceReply& out,
                           std::string& why);

#include "oauth/httpclient.h"
#include "oauth/oauthstatus.h"

#include <vector>

// POSTs `fields` to the token endpoint `url` and reads the answer into `out`. Returns the
// shape; `failure` is set (and the shape malformed) when the endpoint was not reached, answered
// 5xx without an OAuth2 error (unreachable) or temporarily_unavailable (unavailable), with
// `why` for either.
ReplyShape grantPostForTokens(const std::string& url, const std::vector<FormField>& fields,
                              const HttpSettings& http, TokenReply& out, HttpFailure& failure,
                              std::string& why);

// The token endpoint not reached (`failure`, `why` its words), said for this step
// (oauth/oautherror); `trustHint` is what to check besides the network when its certificate was
// not trusted (" and --ca-file"). Returns unreachable.
OauthStatus grantTokenEndpointUnreached(HttpFailure failure, const std::string& why,
                                        const std::string& trustHint);
