// app/exitof.h — the one place where a module's failure becomes quorbel's exit status: each
// kind of each module's error record, named once with its code; and what of a failure is still
// to be said when it reaches the program (a refused command's line, which names that status).
#pragma once

#include "imap/imapclient.h"
#include "net/neterror.h"
#include "oauth/oautherror.h"
#include "pop/poperror.h"
#include "receive/receiveerror.h"
#include "report/exitcodes.h"
#include "smtp/smtperror.h"
#include "store/filesafety.h"

// The exit status of a failure of the connection (none: kExitOk).
QuorbelExit exitOf(const NetError& failure);

// The exit status of a failure of submission (none: kExitOk); a failure of the connection has
// the connection's.
QuorbelExit exitOf(const SmtpError& failure);

// The exit status of how a step of OAuth2 ended (ok: kExitOk).
QuorbelExit exitOf(const OauthError& ended);

// The exit status of a failure of the POP dialogue, of a receiving pass (its own failure, else
// its QUIT's), of the start-up's verdict on a file; none: kExitOk.
QuorbelExit exitOf(const PopError& failure);
QuorbelExit exitOf(const ReceiveError& failure);
QuorbelExit exitOf(FileVerdict verdict);

// Says what of `failure` is still to be said, once: a refused command's line with its exit
// status in the trace, and its words (report/failure.h); everything else was said where it was
// met. Returns the exit status.
QuorbelExit exitSaid(const PopError& failure);
QuorbelExit exitSaid(const ReceiveError& failure);

// The exit status of a failure of an IMAP session (none: kExitOk): a refused LOGIN as a
// refused PASS (102), AUTHENTICATE as AUTH (103), either with a response code of a passing
// state as POP's ([INUSE] 101, [UNAVAILABLE] 107); a refused UID STORE or EXPUNGE as a refused
// DELE (110); the server's own failures 210 to 215.
QuorbelExit exitOf(const ImapError& failure);
