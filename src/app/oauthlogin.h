// app/oauthlogin.h — quorbel's OAuth2 hooks: the options of oauth/, the authorize command,
// and the token of each login.
#pragma once

#include "app/options.h"
#include "net/serverword.h"
#include "platform/secret.h"
#include "report/exitcodes.h"

#include <string>

// Checks the OAuth2 options of a login (not --oauth2-authorize): the authorize options are for
// --oauth2-authorize only; --oauth2 goes with --auth=xoauth2, oauthbearer or none, a URL form
// of the server word and no --password-command. False with `why`: a usage error.
bool oauthOptionsFitLogin(const QuorbelOptions& options, const ServerWord& server,
                          std::string& why);

// The authorize command, "quorbel [option...] --oauth2-authorize=PROVIDER --client-id=ID USER":
// `words` are the `wordCount` words after the options. Reads the client secret as its options
// say, runs the grant and stores the tokens. Returns the exit code; kExitUsage with `why` for a
// command line that does not fit (the caller shows the usage).
QuorbelExit oauthAuthorizeCommand(const QuorbelOptions& options, int wordCount, char* const* words,
                                  int timeoutMs, std::string& why);

// The access token of `user` for one login (refreshed when it is about to expire), into
// `secret`; `scope` gets the token's scope. Returns kExitOk or the exit code after the message;
// kExitOauthUnsaved with a fresh token in `secret` when the token store could not be written:
// the pass goes on with it (a `cycling` receiver keeps the tokens in memory for its next pass).
QuorbelExit oauthPassToken(const std::string& user, int timeoutMs, bool cycling, Secret& secret,
                           std::string& scope);

// At the end of a cycling receiver's run: the tokens of `user` kept in memory, if any, written
// to the store. Returns kExitOk, or kExitOauthUnsaved after the message that says what is lost.
QuorbelExit oauthRunEnd(const std::string& user);

// After a login refused with a fresh token (kExitAuth): says that the token's `scope` may not
// cover the mail service and returns kExitOauthRejected.
QuorbelExit oauthReportRejected(const std::string& user, const std::string& scope);
