// net/neterror.h — what failed in net/: the kind of a failure, the socket error behind it, and
// its words for the trace and the terminal, returned to the caller, which has them said once
// (report/); net/ itself prints nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class NetFailure {
    none,
    socket,        // no socket could be made
    connect,       // no connection to the server (refused, timed out, unreachable)
    tlsInjection,  // bytes came in the clear between the STLS or STARTTLS answer and TLS
    caFile,        // --ca-file cannot be read or holds no certificate
    certUntrusted, // the server's certificate is not trusted (or not the pinned one)
    certName,      // the certificate is not for the server's name
    certExpired,   // the certificate has expired or is not valid yet
    tlsHandshake,  // the TLS handshake failed, was cut, or SIGTERM ended it
    receive,       // receiving failed: an error of the socket, or a wait that ran out
    closed,        // the server closed the connection while a line was awaited
    send,          // sending failed
    shortSend,     // the stream took none of what was to be sent
    tlsSession,    // TLS failed in the middle of the dialogue
    lineTooLong,   // a reply line longer than any server sends
};

struct NetError {
    NetFailure kind = NetFailure::none;
    int number = 0;     // the suite's socket error number (net/tcpip.h) behind it; 0 for none
    std::string traced; // its lines for the trace
    std::string words;  // its lines for the terminal; empty when there is nothing to say (a
                        // wait that SIGTERM ended: the run that ends says so itself)
    explicit operator bool() const { return kind != NetFailure::none; }
};

// True for a receive whose wait for the server ran out (error 60).
bool netTimedOut(const NetError& error);

// True when SIGTERM ended the wait that failed (error 4): nothing went wrong with the server.
bool netStopped(const NetError& error);

// Whom a connection talks to, for the words of its failures; set when it connects. Without a
// host (a test's scripted stream) the words are those of the bare form alone.
struct ServerPeer {
    std::string host;      // as the server word gives it
    int port = 0;          // the port connected to
    bool bareForm = true;  // the bare host: its own lines first, the detail after them
    std::string tlsScheme; // "pop3s" or "smtps": the form to suggest when a plain-text form
                           // hears nothing at all (a TLS port); empty for none
};

// The server as the words of a failure name it: "pop.example.org port 995", or
// "[2001:db8::1] port 995".
std::string netPeerText(const ServerPeer& peer);

// Where a receive or send of a connection failed: whom it talks to, the longest wait for
// progress, and whether the server had sent a byte since the connection was made.
struct NetScene {
    const ServerPeer* peer = nullptr;
    int timeoutMs = 0;
    bool heardFromServer = false;
};

// A receive that failed with the stream's `count` (0: the server closed the connection; -1: the
// suite's error `number`, 60 for a wait that ran out, 4 for one SIGTERM ended; -2: TLS failed,
// for the library's reason `tlsWhy`). Its kind is receive, closed or tlsSession.
NetError netReceiveError(const NetScene& scene, long count, int number, std::string_view tlsWhy);

// A send that failed as netReceiveError says, after `sent` of its `total` bytes; a count of 0
// is a stream that took nothing (shortSend).
NetError netSendError(const NetScene& scene, long count, int number, std::size_t sent,
                      std::size_t total, std::string_view tlsWhy);

// A reply line longer than `bound` bytes: no server's answer.
NetError netReplyTooLong(std::size_t bound);

// The trace line of a failure its caller does not report (a goodbye after the work is done).
std::string netUnreportedText(const NetError& error);
