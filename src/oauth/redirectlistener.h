// oauth/redirectlistener.h — the loopback redirect of the authorization code grant (RFC 8252
// section 7.3): one port on 127.0.0.1, one request taken, a short page for the browser. Its
// sockets come from net/tcpip.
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

enum class RedirectOutcome { code, denied, wrongState, malformed, timedOut, failed };

struct RedirectAnswer {
    Secret code;
    std::string error;     // denied: the server's error code (access_denied, ...)
    std::string errorText; // and its error_description
};

// Waits up to `waitMs` for one connection, reads its request head (within
// kOauthRedirectReadMs), answers the browser with a page that says how it went, and closes the
// listener, so a second request finds no one. The request must be "GET /?..." with `state`
// equal to `expectedState` and a code, or an error. Returns the outcome; `why` says what was
// wrong for malformed and failed.
RedirectOutcome redirectTakeOne(RedirectListener& listener, int waitMs,
                                const std::string& expectedState, RedirectAnswer& out,
                                std::string& why);
