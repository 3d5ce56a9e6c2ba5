// pop/popreply.h — the checks of a POP3 reply's shape, and the words of a refused command.
#pragma once

#include "net/lineconnection.h"
#include "report/exitcodes.h"

// The shape of a reply line (RFC 1939 section 3): a status indicator, "+OK" or "-ERR" (either
// case), alone or followed by a blank and text. Anything else answers no command: message text
// read as a reply, a dialogue out of step.
enum class PopReplyKind { ok, err, other };
PopReplyKind popReplyKind(const char* reply);

// Reads the reply to `command`: "+OK" by the shape rule of popReplyKind is a success and gives
// kExitOk; any other gives `refused` after the trace line "   COMMAND failed (rc=N)." and
// "   COMMAND failed." on standard error; a transport failure gives its own exit code.
QuorbelExit popExpectOk(LineConnection& conn, const char* command, QuorbelExit refused);

// Before a command is sent nothing may be waiting: a line the server sent unasked would be read
// as the answer to the next command, and every answer after it would be one behind. Returns
// kExitOk, or 206 after a message naming what was answered (`after`).
QuorbelExit popExpectNothingMore(LineConnection& conn, const char* after);

// The refusal of `command`: the trace line "   COMMAND failed (rc=N)." and "   COMMAND failed."
// on standard error. Returns `code`.
QuorbelExit popRefused(const char* command, QuorbelExit code);
