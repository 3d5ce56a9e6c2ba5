// transfer/send.h — the sending step of a logged-in POP session: one message through XTND XMIT.
#pragma once

struct PopConnection;
struct TextIn;

// Sends the message read from `input` (text mode) with XTND XMIT. Returns to the cycle (which
// sends QUIT), or ends the process with the exit code of a refused command.
void sendMail(PopConnection& conn, TextIn& input);
