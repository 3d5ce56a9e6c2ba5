// pop/session.h — opening one POP session of a pass: the connection, TLS, the greeting, the
// session's capabilities and the login. The way out is the client's (pop/client.h).
#pragma once

#include "net/connect.h"
#include "platform/secret.h"
#include "pop/client.h"
#include "pop/login.h"
#include "pop/poperror.h"

// Connects `client` to the server of `server`, starts TLS where the server word asks for it
// (from the first byte, or after STLS), reads the greeting, asks CAPA in the URL forms, and logs
// in as `account` says with `secret` (the password or token of this pass, borrowed for the
// login). Returns no failure with the session logged in (in step); otherwise what failed (said,
// but a refused login's words, which the program says with its exit status) with the session
// dropped already.
PopError sessionOpen(PopClient& client, const ServerSettings& server, const LoginSettings& account,
                     const Secret& secret);

// Asks CAPA (RFC 2449) and keeps the answer as the session's capabilities, which also set its
// window (pop/client.h). A server that refuses CAPA leaves them empty: not a failure. The bare
// form (`bareForm`) takes any answer that begins with "+" as the list, as it always did; the URL
// forms take "+OK" as the list, "-ERR" as a refusal, and anything else as out of step. Returns
// no failure, protocol (said) for an answer out of step or one that does not end within
// kCapaLineLimit lines, or a transport failure (said).
PopError sessionAskCapa(PopClient& client, bool bareForm);
