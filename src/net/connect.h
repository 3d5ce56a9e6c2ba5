// net/connect.h — a connection to the server of a pass: the socket, TLS over it from the first
// byte or after the dialogue's STLS or STARTTLS, and the words of a failed connect or TLS start.
#pragma once

#include "net/neterror.h"
#include "net/serverword.h"
#include "net/tcpip.h"
#include "net/tlsstream.h"

#include <string>
#include <vector>

struct LineConnection;

// Whom a pass talks to and how: built by the program from its command line, read here only.
struct ServerSettings {
    ServerWord word;                          // protocol, security, form and port
    std::string host;                         // the host as the user gave it
    tcpip::ServerAddress bareAddress;         // the bare form: the one IPv4 address found
    std::vector<tcpip::NetAddress> addresses; // the URL forms: every address, resolver's order
    TlsSettings tls;                          // how the server's certificate is checked
    int timeoutMs = 0;                        // the longest wait for a connect
};

// What a connection owns: the socket and the TLS session over it. The session goes first, then
// the socket, whichever way the owner leaves. The line connection that speaks over them is
// the caller's (it lives longer, one for every pass of a run).
struct ServerConnection {
    tcpip::Socket socket;
    TlsSessionPtr tls; // set while TLS protects the connection
};

// Connects to the server of `settings`, puts `lines` on the socket and, for pop3s:// and
// smtps://, starts TLS; nothing is read or sent. The bare form connects to its one address;
// the URL forms try every address in turn. Returns no failure, or what failed (socket,
// connect, or the TLS start's kinds, with their words; a wait that SIGTERM ended only traced);
// `connection` then owns nothing.
NetError connectOpen(const ServerSettings& settings, LineConnection& lines,
                     ServerConnection& connection);

// Starts TLS on the connection's socket for the host of `settings` and puts `lines` behind it.
// Bytes already received in the clear are refused (tlsInjection, in the words of the protocol's
// STLS or STARTTLS): they would be taken as protected. Returns no failure, or what failed.
NetError connectStartTls(const ServerSettings& settings, LineConnection& lines,
                         ServerConnection& connection);

// The failure of a TLS start, with the library's reason `why`, in the words that tell the user
// what to do (caFile, certUntrusted, certName, certExpired, tlsHandshake). `host` and `caFile`
// as the user gave them; both and `why` reach the terminal through the terminal-safe filter.
// A handshake that SIGTERM stopped is only traced: the run that ends on it says so.
NetError connectTlsError(const std::string& host, const std::string& caFile, TlsFailure failure,
                         const std::string& why);

// Ends TLS and closes the socket, saying nothing more.
void connectClose(ServerConnection& connection);
