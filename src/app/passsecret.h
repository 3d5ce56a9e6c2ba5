// app/passsecret.h — what each pass takes from the run: whom it talks to, and its secret.
#pragma once

#include "app/startup.h"
#include "net/connect.h"
#include "platform/secret.h"
#include "report/exitcodes.h"

#include <string>

// Whom a pass talks to and how, as the start-up found it (the URL forms' addresses as
// refreshed before the pass).
ServerSettings serverSettingsOf(const QuorbelRun& run);

// The password of the command line, or a fresh one from --password-command: tokens expire
// within the hour, so a cycling receiver asks for one every pass.
// With --oauth2 the stored token, refreshed when it is about to expire; `scope` names it.
// kExitOauthUnsaved: the token is good for the pass (it ends with that code when nothing else
// failed). Other failures are said.
QuorbelExit passSecret(const QuorbelRun& run, Secret& secret, std::string& scope);

