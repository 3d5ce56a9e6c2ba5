// oauth/redirectlistener.h — the loopback redirect of the authorization code grant (RFC 8252
// section 7.3): one port on 127.0.0.1, served until the request of this authorization comes,
// a short page for each browser. Its sockets come from net/tcpip.
#pragma once

#include "net/tcpip.h"
#include "platform/secret.h"

#include <string>

// The listening socket, closed when dropped, and its port.
struct RedirectListener {
    tcpip::Socket socket;
    int port = 0;
};

// Listens on 127.0.0.1 on a port the system picks. False with `why` (the system's words).
bool redirectListen(RedirectListener& listener, std::string& why);

// The redirect address of the listener: "http://127.0.0.1:PORT/".
std::string redirectAddress(const RedirectListener& listener);

enum class RedirectOutcome { code, denied, malformed, timedOut, failed };

struct RedirectAnswer {
    Secret code;
    std::string error;     // denied: the server's error code (access_denied, ...)
    std::string errorText; // and its error_description
    int refused = 0;       // requests turned away that were not this authorization's answer
};

// Waits up to `waitMs` for the answer of this authorization: a request "GET /?..." whose
// `state` is `expectedState`. Up to kOauthRedirectConnections connections are served at once
// (the oldest is dropped for a new one), each given kOauthRedirectReadMs and
// kOauthRedirectRequestLimit bytes for its request head, so an idle or slow one holds up no
// other. Any other request (another path, another state, not HTTP at all) gets a short 400 page
// and the wait goes on. The answer gets the page that says how it went, and the listener is
// closed, so a later request finds no one. Returns code or denied (the answer's error), or
// malformed with `why` (an answer of ours that holds neither, or is not percent-encoded
// properly), timedOut, or failed with `why` (the system's words).
RedirectOutcome redirectAwaitAnswer(RedirectListener& listener, int waitMs,
                                    const std::string& expectedState, RedirectAnswer& out,
                                    std::string& why);
