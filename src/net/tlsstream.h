// net/tlsstream.h — TLS client sessions over a connected socket, as a byte stream.
//
// The one module that knows the TLS library. The server's certificate is always verified:
// against the system's trust store (which honours SSL_CERT_FILE) or a CA file given instead,
// and against the host name or IP address the user gave; or, with a fingerprint pin, exactly
// the certificate with that SHA-256 fingerprint is accepted. TLS 1.2 is the oldest version
// spoken. Every wait is bounded by the settings' time-out.
#pragma once

#include "net/bytestream.h"

#include <cstddef>
#include <memory>
#include <string>

struct TlsSettings {
    std::string caFile;      // trusted certificates (PEM); empty: the system's trust store
    std::string fingerprint; // SHA-256 of the one accepted certificate, 64 lower-case hex
                             // digits (tlsFingerprintParse); empty: the chain is checked
    int timeoutMs = 0;       // longest wait for the peer in one call; 0 or less: no limit
};

// Why a session could not start.
enum class TlsFailure {
    none,
    caFile,    // the CA file could not be read or holds no certificate
    untrusted, // no trusted chain (unknown CA, self-signed), or a pinned fingerprint differs
    wrongName, // the certificate is not for the host name or address given
    expired,   // the certificate has expired or is not valid yet
    handshake, // the handshake failed otherwise: cut, timed out, refused by an alert
    stopped,   // SIGTERM ended a wait of the handshake (error 4, net/tcpip.h): nothing failed
};

struct TlsSession; // one client session, owned by a TlsSessionPtr

void tlsEnd(TlsSession* session);

// Ends a session as its owner goes: the session's deleter.
struct TlsSessionEnd {
    void operator()(TlsSession* session) const { tlsEnd(session); }
};
using TlsSessionPtr = std::unique_ptr<TlsSession, TlsSessionEnd>;

// Runs the client handshake over the connected stream socket `socket` for `host` (a DNS name,
// or with `hostIsAddress` an IPv4 or IPv6 address without brackets). The name is sent as SNI
// and checked against the certificate; an address is checked against its IP entries.
// Returns the session, or nullptr with `failure` set and `reason` holding the library's
// account of the problem (one line, no line end); for an untrusted certificate it goes on with
// "; the server's certificate has the SHA-256 fingerprint " and its 64 hex digits. The socket stays
// the caller's: it is not closed, and its flags are left as they were.
TlsSessionPtr tlsStart(int socket, const std::string& host, bool hostIsAddress,
                       const TlsSettings& settings, TlsFailure& failure, std::string& reason);

// The stream functions of a session, of the transport's stream signature (`context` is the
// TlsSession*). Receive: the count of plain bytes stored (1 or more), 0 when the peer closed
// (a close_notify or an end of the connection), -1 when the connection failed (tlsErrorNumber
// gives its number in the suite's numbering; 60 when `timeoutMs` ran out; see net/tcpip.h), or
// -2 when the TLS layer failed (an alert, a bad record). Send: the count taken (all of
// `length`), -1, or -2.
// After -1 or -2 the session takes no more calls but tlsFailureText and tlsEnd.
// `timeoutMs` of 0 or less waits without a limit. A write never raises SIGPIPE.
long tlsReceive(void* context, char* buffer, std::size_t length, int timeoutMs);
long tlsSend(void* context, const char* data, std::size_t length, int timeoutMs);
// The reason of the last -2 (or -1) from tlsReceive or tlsSend; valid until the next call.
const char* tlsFailureText(void* context);
// The suite's error number of the last -1 from tlsReceive or tlsSend (net/tcpip.h).
int tlsErrorNumber(void* context);

// The session as a line connection's stream (for lineAttachStream): the three functions above
// with the session as their context. The session must outlive the stream's use.
ByteStream tlsStream(TlsSession* session);

// Sends close_notify when the session is still sound (best effort, bounded by the settings'
// time-out and kTlsCloseNotifyMs) and frees the session: what a TlsSessionPtr does as it goes.
// The socket stays open. Takes nullptr.
void tlsEnd(TlsSession* session);

// True when the session holds bytes of the peer not yet handed out (read ahead, or a record
// whose plain text is not all taken): a wait on the socket would not see them.
bool tlsHasPending(const TlsSession* session);

// For the trace: "TLSv1.3, cipher TLS_AES_256_GCM_SHA384, subject CN=mail.example.org";
// the subject has its control and non-ASCII characters escaped.
std::string tlsDescription(const TlsSession* session);

// Reads a SHA-256 fingerprint as a user gives it: 64 hex digits in either case, optionally as
// 32 pairs separated by colons. Stores 64 lower-case digits in `hex`; false for anything else.
bool tlsFingerprintParse(const std::string& word, std::string& hex);
