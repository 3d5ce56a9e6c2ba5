// oauth/devicegrant.h — the device authorization grant (RFC 8628), for a machine without a
// browser: the code shown, the token endpoint polled until the user has answered.
#pragma once

#include "oauth/grantreply.h"
#include "oauth/httpclient.h"
#include "oauth/oauthstatus.h"
#include "oauth/provider.h"

// Asks the device endpoint of `provider` for a code for `clientId` and `scope`, shows the
// address and the code on standard output, and polls the token endpoint at the interval the
// server gives (kOauthDeviceDefaultInterval without one, kOauthDeviceSlowDownSeconds more on
// each slow_down, and on each poll the endpoint did not answer in time, answered 5xx or
// temporarily_unavailable, or could not be reached) until the tokens come, the user refuses
// (access_denied), or the code expires: at its expires_in to the second, no poll sent or
// waited for after it. Returns ok with the tokens in `out`, or the failure after its message
// (unreachable when the code expired while the endpoint was in trouble).
OauthStatus deviceGrant(const OauthProvider& provider, const std::string& clientId,
                        const Secret& clientSecret, const std::string& scope,
                        const HttpSettings& http, TokenReply& out);
