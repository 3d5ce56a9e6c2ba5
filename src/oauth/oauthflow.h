// oauth/oauthflow.h — OAuth2 for the mail logins: authorizing once (the token of each pass is
// oauth/tokenrefresh's).
#pragma once

#include "oauth/oauthstatus.h"
#include "platform/secret.h"

#include <string>

struct AuthorizeRequest {
    std::string provider; // google, microsoft, or the https base address of the server
    std::string clientId;
    Secret clientSecret;  // empty for a public client
    std::string scope;    // empty: the provider's own default
    std::string user;     // the account: names the token file
    std::string caFile;   // trust these certificates for the authorization server
    int timeoutMs = 0;    // each HTTP exchange; 0: kOauthHttpTimeoutMs
    bool device = false;  // the device grant in place of the browser's redirect
    bool keyring = false; // the refresh token to the desktop keyring, not the file
};

// Runs the grant (the code with PKCE S256 and a loopback redirect, or the device grant), and
// stores the tokens for `request.user`. The address to open is printed on a line of its own
// (and opened with xdg-open when a desktop is there). Returns ok, or the failure after its
// message; a grant without a refresh token is refused (noRefreshToken), with what to change.
OauthStatus oauthAuthorize(const AuthorizeRequest& request);
