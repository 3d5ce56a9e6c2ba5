// app/passlog.h — what a pass leaves besides its mail: the note of its outcome beside the record
// of an account of the accounts file (for quorbel --accounts), and with --syslog one line in the
// system log for each pass and each message sent.
#pragma once

#include "app/startup.h"
#include "report/exitcodes.h"

#include <cstdint>

// The name a line gives the run's account: "[NAME]" for an account of the accounts file, else
// "USER at SERVER" (shown safely).
std::string passLogAccount(const QuorbelRun& run);

// A receiving pass that ended with `rc` after filing `filed` messages: its note (an account of
// the file) and its system log line (--syslog). `cycling` says whether a passing failure leaves
// the next pass to come.
void passLogPass(const QuorbelRun& run, QuorbelExit rc, std::int64_t filed, bool cycling);

// A message sent (or not) with `rc`, to `recipients` recipients (0 when not known): its system
// log line (--syslog).
void passLogSent(const QuorbelRun& run, QuorbelExit rc, std::size_t recipients);
