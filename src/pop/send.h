// pop/send.h — the sending step of a logged-in POP session: one message through XTND XMIT.
#pragma once

#include "report/exitcodes.h"

struct LineConnection;
struct TextIn;

// Sends the message read from `input` (text mode) with XTND XMIT. Returns kExitOk once the
// server has accepted it; otherwise the exit code of a refused command (104, 106), of a
// message that cannot be sent whole (106: a NUL byte, a read error; the end line is then
// never sent, so the server drops what it got), or of a transport failure.
QuorbelExit sendMail(LineConnection& conn, TextIn& input);
