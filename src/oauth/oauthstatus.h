// oauth/oauthstatus.h — how an OAuth2 step ended: the program turns each into an exit code.
#pragma once

enum class OauthStatus {
    ok,
    authorizeFailed, // the user refused, the browser's answer was wrong, or the wait ran out
    noRefreshToken,  // the grant came without a refresh token
    refreshRefused,  // the token endpoint refused the refresh token (invalid_grant and the like)
    unreachable,     // the endpoint could not be reached, was slow, or its TLS was not trusted
    badAnswer,       // an endpoint's answer is malformed or not what the protocol allows
    storeUnsafe,     // the token store is damaged, or others could read or replace it
    notAuthorized,   // no token is stored for the user
    keyring,         // the keyring (Secret Service) could not keep or give the refresh token
    provider,        // the provider is unknown or publishes no usable metadata
    storeUnwritten,  // the token file could not be written; an access token given with this
                     // status is fresh and good for the pass
    caFile,          // the CA file stored with the token cannot be trusted or read
    stopped,         // SIGTERM ended a wait of a receiver's pass (the store's lock, the keyring,
                     // the token endpoint) before anything was received: nothing is reported,
                     // and the stored tokens are as they were
};
