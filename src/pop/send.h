// pop/send.h — the sending step of a logged-in POP session: one message through XTND XMIT.
#pragma once

#include "pop/client.h"
#include "pop/poperror.h"

struct TextIn;

// Sends the message read from `input` (text mode) with XTND XMIT, its lines dot-stuffed
// (net/dotfilter). Returns no failure once the server has accepted it; otherwise xmitRefused
// (the command refused) or transmission (refused after its end line, or a message that cannot
// be sent whole: a NUL byte, a read error, and the end line is then never sent, so the server
// drops what it got), or a transport failure. After a failure the session says nothing more.
PopError sendMail(PopClient& client, TextIn& input);
