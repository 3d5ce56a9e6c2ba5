// pop/session.h — one POP session of a pass: connect, TLS, greeting, capabilities, login,
// and the way out (QUIT, the TLS close, the socket).
#pragma once

#include "net/connect.h"
#include "platform/secret.h"
#include "pop/capa.h"
#include "pop/login.h"
#include "report/exitcodes.h"

#include <string>

struct LineConnection;

// What an open session holds besides the line connection.
struct PopSession {
    ServerConnection server;   // the socket, and the TLS session over it once TLS started
    std::string greeting;      // the sign-on line, for APOP's time stamp
    PopCapabilities capa;      // the last CAPA answer (after TLS in the STLS form)
    bool quitAnswered = false; // sessionClose's QUIT was answered: the DELEs took effect
    bool deletesNoted = false; // the record's journal noted DELEs the server accepted
    bool quitSent = false;     // the pass sent QUIT with its last DELEs: sessionClose reads its
                               // answer (or, when the pass cannot end with QUIT, only drops)
};

// Connects to the server of `server`, starts TLS where the server word asks for it (from the
// first byte, or after STLS), reads the greeting, asks CAPA in the URL forms, and logs in as
// `account` says (its secret left empty) with `secret` (the password or token of this pass).
// Returns kExitOk with the session open and logged in, or the exit code of what failed
// (reported); the session is then closed already.
QuorbelExit sessionOpen(const ServerSettings& server, const LoginSettings& account,
                        const Secret& secret, LineConnection& conn, PopSession& session);

// Ends TLS and closes the socket, saying nothing more: for a session that can no longer speak.
void sessionDrop(PopSession& session);

// Whether a pass that ended with `code` still says QUIT, so the DELEs the server accepted take
// effect: after a finished pass (0) and after the failures that leave the dialogue in step
// and the connection speaking: a refused DELE (110), a run of refused RETRs (116), an index
// line not written (114), an unusable record (32) or UIDL listing (34), a message that could
// not be filed (36), an unusable file of messages named as too large (45), a refused LIST
// (46), a text that ended short (207), and a receiving answer that is no status line (209).
// After any other code (a transport failure, a reply that answers another command, commands
// sent ahead left unanswered, a login refused) nothing more is sent.
bool passEndsWithQuit(QuorbelExit code);

// Ends the session after `code`: sends QUIT when passEndsWithQuit(code), ends TLS and closes
// the socket. Returns the code of the pass: `code`, or 112 when only the QUIT was refused.
QuorbelExit sessionClose(LineConnection& conn, PopSession& session, QuorbelExit code);
