// pop/session.h — opening one POP session of a pass: the connection, TLS, the greeting, the
// session's capabilities and the login. The way out is the client's (pop/client.h).
#pragma once

#include "net/connect.h"
#include "platform/secret.h"
#include "pop/client.h"
#include "pop/login.h"
#include "pop/poperror.h"

#include <vector>

// What the last pass learned of the server, and the commands a receiving pass begins with, for
// the session to send with the login where the server takes commands ahead of their answers.
struct SessionAhead {
    bool known = false;    // `capa` is what the server's CAPA said at the last pass
    PopCapabilities capa;
    std::vector<PopCommand> commands; // STAT and the listings after it, in order
    // Set by sessionOpen: what went ahead was not borne out (changed), or went unanswered, and
    // the session was opened again without it; none otherwise.
    LoginAhead fellBack = LoginAhead::none;
};

// Connects `client` to the server of `server`, starts TLS where the server word asks for it
// (from the first byte, or after STLS), reads the greeting, asks CAPA in the URL forms, and logs
// in as `account` says with `secret` (the password or token of this pass, borrowed for the
// login). Returns no failure with the session logged in (in step); otherwise what failed (said,
// but a refused login's words, which the program says with its exit status) with the session
// dropped already.
// With `ahead` known, in the URL forms, where it lists PIPELINING and the login is USER/PASS:
// no CAPA before the login (nor before STLS), but CAPA, the login and `ahead->commands` in the
// first send after the greeting, or after TLS is started (pop/login.h loginPopAhead); the
// commands are then in flight (client.sentWithLogin). Where the server's answer to that CAPA no
// longer bears out what went ahead, or an answer did not come in time, the session is dropped
// and opened again as without `ahead` (one command at a time after a time-out), which
// `ahead->fellBack` tells; nothing of the maildrop is touched before.
PopError sessionOpen(PopClient& client, const ServerSettings& server, const LoginSettings& account,
                     const Secret& secret, SessionAhead* ahead = nullptr);

// Asks CAPA (RFC 2449) and keeps the answer as the session's capabilities, which also set its
// window (pop/client.h). A server that refuses CAPA leaves them empty: not a failure. The bare
// form (`bareForm`) takes any answer that begins with "+" as the list, as it always did; the URL
// forms take "+OK" as the list, "-ERR" as a refusal, and anything else as out of step. Returns
// no failure, protocol (said) for an answer out of step or one that does not end within
// kCapaLineLimit lines, or a transport failure (said).
PopError sessionAskCapa(PopClient& client, bool bareForm);
