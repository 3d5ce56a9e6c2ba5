// oauth/keyring.h — the refresh token in the desktop keyring (a Secret Service, through
// libsecret) in place of the token file. The one module of oauth/ that includes GLib.
#pragma once

#include "oauth/oauthstatus.h"
#include "platform/secret.h"

#include <string>

// Every call ends within `timeoutMs` (0: kOauthKeyringTimeoutMs), an unlock prompt included: a
// Secret Service that does not answer is reported as such (keyring), never waited for, since
// a pass holds the token store's lock meanwhile. A SIGTERM ends a call as platform/wakesignal's
// stop rule says: a check or a lookup at once, returning stopped without a message; a store,
// which keeps a token already received, after the grace, as a failure that is said.

// Checks that a Secret Service answers a lookup of the refresh token of `user` at `endpoint`
// (found or not), before an authorization that is to keep its refresh token there. Returns ok,
// or keyring after the message.
OauthStatus keyringCheck(const std::string& user, const std::string& endpoint, int timeoutMs);

// Stores `refresh` for `user` at the token endpoint `endpoint`, replacing what was there.
// Returns ok, or keyring after the message (no Secret Service running, locked, refused, silent).
OauthStatus keyringStore(const std::string& user, const std::string& endpoint,
                         const Secret& refresh, int timeoutMs);

// Finds the refresh token stored for `user` and `endpoint`. Returns ok, or keyring after the
// message (none stored, no Secret Service, silent).
OauthStatus keyringLookup(const std::string& user, const std::string& endpoint, int timeoutMs,
                          Secret& out);
