// app/exitof.h — the one place where a module's failure becomes quorbel's exit status: each
// kind of each module's error record, named once with its code.
#pragma once

#include "net/neterror.h"
#include "oauth/oautherror.h"
#include "report/exitcodes.h"
#include "smtp/smtperror.h"

// The exit status of a failure of the connection (none: kExitOk).
QuorbelExit exitOf(const NetError& failure);

// The exit status of a failure of submission (none: kExitOk); a failure of the connection has
// the connection's.
QuorbelExit exitOf(const SmtpError& failure);

// The exit status of how a step of OAuth2 ended (ok: kExitOk).
QuorbelExit exitOf(const OauthError& ended);
