// app/exitof.h — the one place where a module's failure becomes quorbel's exit status: each
// kind of each module's error record, named once with its code; and what of a failure is still
// to be said when it reaches the program (a refused command's line, which names that status).
#pragma once

#include "net/neterror.h"
#include "pop/poperror.h"
#include "receive/receiveerror.h"
#include "store/filesafety.h"
#include "report/exitcodes.h"

// The exit status of a failure of the connection, of the POP dialogue, of a receiving pass
// (its own failure, else its QUIT's); none: kExitOk.
QuorbelExit exitOf(const NetError& failure);
QuorbelExit exitOf(const PopError& failure);
QuorbelExit exitOf(const ReceiveError& failure);
QuorbelExit exitOf(FileVerdict verdict);

// Says what of `failure` is still to be said, once: a refused command's line with its exit
// status in the trace, and its words (report/failure.h); everything else was said where it was
// met. Returns the exit status.
QuorbelExit exitSaid(const PopError& failure);
QuorbelExit exitSaid(const ReceiveError& failure);
