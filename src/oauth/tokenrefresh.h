// oauth/tokenrefresh.h — the access token of a pass: the stored one, refreshed when it is about
// to expire, and the tokens a pass could not write, kept in memory for the run's next pass.
#pragma once

#include "oauth/oauthstatus.h"
#include "platform/secret.h"

#include <string>

// The access token of `user` for this login: the stored one, refreshed first when it expires
// within kOauthRefreshMarginSeconds (never otherwise). The store stays locked while it is read,
// refreshed and written, and the file's replacement is made, with room for any token file,
// before the token endpoint is asked for anything: a rotated refresh token cannot then be lost
// for want of space. `scope` gets the stored scope, for a message when the server refuses the
// token. Returns ok, or the failure after its message (nothing has then gone to the mail
// server), or storeUnwritten: the file could not be written after all, and `access` is fresh
// and good for this pass. With `cycling` the tokens are then kept in memory and written first
// by a later pass of the run (said once, and once more when they are written); without it the
// message says what is lost. A SIGTERM ends the waits (the store's lock, the keyring, the token
// endpoint) as platform/wakesignal's stop rule says, the grace given once the refresh request
// has gone out or a rotated refresh token is being kept: stopped, with the stored tokens as they
// were (the tokens held in memory still held).
OauthStatus oauthAccessToken(const std::string& user, int timeoutMs, bool cycling, Secret& access,
                             std::string& scope);

// At the end of a cycling run: writes the tokens of `user` still kept in memory, if any (the
// wait for the store's lock is one a SIGTERM ends: the caller gives it the grace). Returns ok,
// or storeUnwritten after the message that says what is lost.
OauthStatus oauthWriteHeld(const std::string& user);
