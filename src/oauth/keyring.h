// oauth/keyring.h — the refresh token in the desktop keyring (a Secret Service, through
// libsecret) in place of the token file. The one module of oauth/ that includes GLib.
#pragma once

#include "oauth/oauthstatus.h"
#include "platform/secret.h"

#include <string>

// Stores `refresh` for `user` at the token endpoint `endpoint`, replacing what was there.
// Returns ok, or keyring after the message (no Secret Service running, locked, refused).
OauthStatus keyringStore(const std::string& user, const std::string& endpoint,
                         const Secret& refresh);

// Finds the refresh token stored for `user` and `endpoint`. Returns ok, or keyring after the
// message (none stored, no Secret Service).
OauthStatus keyringLookup(const std::string& user, const std::string& endpoint, Secret& out);
