// oauth/httpclient.h — HTTPS requests to the authorization server (libcurl), traced with every
// secret masked.
#pragma once

#include "platform/secret.h"

#include <string>
#include <vector>

struct HttpSettings {
    std::string caFile;  // trust these certificates in place of the system's
    int timeoutMs = 0;   // the whole exchange; 0 takes kOauthHttpTimeoutMs
    std::string caPem{}; // or these, the text of a CA file checked and read by the caller (a
                         // file opened again here could have been swapped meanwhile)
};

// One field of a form: its value is masked in the trace when `secret`.
struct FormField {
    const char* name;
    const std::string* value;
    bool secret;
};

// unavailable: the server answered temporarily_unavailable (RFC 6749 section 5.2), passing like
// a server not reached; set by grantPostForTokens, never by a request.
// stopped: SIGTERM ended the exchange as platform/wakesignal's stop rule says (only a receiver's
// pass has a rule that stops): nothing is reported, the run ends on it.
enum class HttpFailure { none, unreachable, slow, untrusted, tooLarge, unavailable, stopped };

struct HttpReply {
    long status = 0; // the HTTP status code
    WipedText body;  // at most kOauthHttpReplyLimit bytes: it may hold tokens
};

// POSTs `fields` as application/x-www-form-urlencoded to `url` (https only, no redirects
// followed, the certificate and host name verified) and fills `reply`, whatever the status.
// Returns HttpFailure::none, or the failure with `why` (the library's words, for a message).
// A SIGTERM ends the exchange at once until the request has begun to go out, and from then on
// after the grace (kStopGraceMs from the signal): the server may have acted on the request (a
// refresh token rotated), so its answer is still waited for that long.
// The trace shows the request with secret values masked, and the answer with the values of
// token fields masked.
HttpFailure httpPostForm(const std::string& url, const std::vector<FormField>& fields,
                         const HttpSettings& settings, HttpReply& reply, std::string& why);

// GETs `url` as above; a SIGTERM ends it at once.
HttpFailure httpGet(const std::string& url, const HttpSettings& settings, HttpReply& reply,
                    std::string& why);

// `body` for the trace: a JSON object with the values of the secret members (tokens, codes,
// client secret) replaced by "********"; any other text only by its length.
std::string httpMaskedBody(const std::string& body);
