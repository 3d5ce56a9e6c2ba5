// net/tlsstream.cpp — TLS client sessions over OpenSSL 3, with bounded waits on the socket.
#include "net/tlsstream.h"

#include "net/tcpip.h"
#include "platform/hexcode.h"
#include "suitelimits.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>

struct TlsSession {
    int socket = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int settingsTimeoutMs = 0;
    std::string pin;             // the accepted fingerprint, empty when the chain is checked
    std::string seenFingerprint; // the fingerprint of the server's certificate, once it is seen
    bool bounded = false;        // the current call has a deadline
    std::chrono::steady_clock::time_point deadline;
    int socketError = 0;     // suite error number of the socket's last failure in this call
    bool broken = false;     // a fatal error was seen: no close_notify, no further calls
    std::string failureText; // why the last call failed

    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession() {
        SSL_free(ssl); // frees the BIO; the socket is not closed
        SSL_CTX_free(context);
    }
};

namespace {

void setDeadline(TlsSession& session, int timeoutMs) {
    session.bounded = timeoutMs > 0;
    session.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    session.socketError = 0;
}

// Waits until the socket is ready for writing (`forWrite`) or reading, or the call's deadline
// passes; false when the deadline passed (the session's socket error is then 60) or the wait
// failed.
bool waitSocket(TlsSession& session, bool forWrite) {
    for (;;) {
        int waitMs = -1;
        if (session.bounded) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            session.deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                session.socketError = tcpip::kErrorTimedOut;
                return false;
            }
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        int ready = tcpip::waitReady(session.socket, forWrite, waitMs);
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            session.socketError = tcpip::lastError();
            return false;
        }
    }
}

// The socket BIO under every session. It waits up to the call's deadline and then moves
// bytes without blocking, so a peer that sends half a record and stops cannot hold a call past
// its time-out; a write to a closed connection gives an error, never SIGPIPE (net/tcpip). To
// the TLS library it looks like a blocking socket: it never asks for a retry.
// One move of the socket BIO: waits for the socket, then `move` sends or receives once without
// blocking; a would-block goes back to the wait, any other error is kept for the session.
template <typename Move>
int bioMove(BIO* bio, bool forWrite, Move move) {
    auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        if (!waitSocket(*session, forWrite)) {
            return -1;
        }
        long n = move(session->socket);
        if (n >= 0) {
            return static_cast<int>(n); // 0 on a read: the peer closed the connection
        }
        if (tcpip::lastError() != tcpip::kErrorWouldBlock) {
            session->socketError = tcpip::lastError();
            return -1;
        }
    }
}

int bioWrite(BIO* bio, const char* data, int length) {
    return bioMove(bio, true, [&](auto socket) {
        return tcpip::send(socket, data, static_cast<std::size_t>(length), tcpip::kSendNoWait);
    });
}

int bioRead(BIO* bio, char* buffer, int length) {
    return bioMove(bio, false, [&](auto socket) {
        return tcpip::recv(socket, buffer, static_cast<std::size_t>(length),
                           tcpip::kReceiveNoWait);
    });
}

long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0; // writes are not held back, so a flush is done
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bounded socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

std::string certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return "";
    }
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Notes the fingerprint of the server's certificate, so a refusal can name it: the user can
// then compare it with the one the server's keeper gives before pinning it.
int verifyNoted(int verified, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    if (session->seenFingerprint.empty()) {
        session->seenFingerprint = certificateFingerprint(X509_STORE_CTX_get0_cert(store));
    }
    return verified;
}

// With a pin this replaces the whole chain check: exactly the pinned certificate is accepted,
// whoever signed it and whatever names it holds, as a home server's self-signed one needs.
int verifyPinned(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    std::string seen = certificateFingerprint(X509_STORE_CTX_get0_cert(store));
    if (!seen.empty() && seen == session->pin) {
        return 1;
    }
    session->seenFingerprint = seen;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// The library's reason for the oldest error queued, or `fallback` when none is queued.
std::string libraryReason(const char* fallback) {
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) {
            ERR_clear_error();
            return text;
        }
    }
    return fallback;
}

// The socket error's text; the classic numbers without one show as "error N".
std::string socketReason(int number) {
    std::string text = tcpip::socketErrorText(number);
    return text.empty() ? "error " + std::to_string(number) : text;
}

// A session that failed before takes no more calls.
long refuseBroken(TlsSession& session) {
    if (session.failureText.empty()) {
        session.failureText = "the TLS session has ended";
    }
    return -2;
}

bool isUnexpectedEof() {
    unsigned long code = ERR_peek_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

TlsFailure verifyFailureKind(long result) {
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TlsFailure::wrongName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return TlsFailure::expired;
    default:
        return TlsFailure::untrusted;
    }
}

// Why the handshake failed, from the verify result, the socket or the library's queue.
TlsFailure handshakeFailure(TlsSession& session, int result, std::string& reason) {
    if (session.socketError == tcpip::kErrorInterrupted) {
        reason = "stopped by SIGTERM";
        ERR_clear_error();
        return TlsFailure::stopped;
    }
    long verified = SSL_get_verify_result(session.ssl);
    if (verified != X509_V_OK) {
        reason = X509_verify_cert_error_string(verified);
        TlsFailure kind = verifyFailureKind(verified);
        if (kind == TlsFailure::untrusted && !session.seenFingerprint.empty()) {
            reason +=
                "; the server's certificate has the SHA-256 fingerprint " + session.seenFingerprint;
        }
        if (!session.pin.empty()) {
            reason = session.seenFingerprint.empty()
                         ? "the server sent no certificate to compare with the fingerprint"
                         : "the server's certificate has the SHA-256 fingerprint " +
                               session.seenFingerprint + ", not the one given";
        }
        ERR_clear_error();
        return kind;
    }
    int kind = SSL_get_error(session.ssl, result);
    if (session.socketError != 0) {
        reason = socketReason(session.socketError);
        ERR_clear_error();
    } else if (kind == SSL_ERROR_SYSCALL || isUnexpectedEof()) {
        reason = "the server closed the connection during the handshake";
        ERR_clear_error();
    } else {
        reason = libraryReason("the handshake failed");
    }
    return TlsFailure::handshake;
}

// The result of a failed SSL_read or SSL_write for the stream's caller.
long streamFailure(TlsSession& session, int result, bool reading) {
    int kind = SSL_get_error(session.ssl, result);
    if (reading && kind == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0; // close_notify: a clean end, and close_notify may still be answered
    }
    session.broken = true;
    if (session.socketError != 0) {
        ERR_clear_error();
        session.failureText = socketReason(session.socketError);
        return -1;
    }
    // An end of the connection without close_notify: the POP dialogue's own end marks tell
    // whether anything was lost, so it is a plain close here.
    if (reading && (kind == SSL_ERROR_SYSCALL || isUnexpectedEof())) {
        ERR_clear_error();
        return 0;
    }
    session.failureText = libraryReason("TLS failure");
    return -2;
}

} // namespace

TlsSessionPtr tlsStart(int socket, const std::string& host, bool hostIsAddress,
                       const TlsSettings& settings, TlsFailure& failure, std::string& reason) {
    ERR_clear_error();
    // Until the handshake is done the session is freed without a close_notify.
    auto session = std::make_unique<TlsSession>();
    session->socket = socket;
    session->settingsTimeoutMs = settings.timeoutMs;
    session->pin = settings.fingerprint;
    failure = TlsFailure::handshake;
    session->context = SSL_CTX_new(TLS_client_method());
    if (session->context == nullptr ||
        SSL_CTX_set_min_proto_version(session->context, TLS1_2_VERSION) != 1) {
        reason = libraryReason("the TLS library could not be set up");
        return nullptr;
    }
    SSL_CTX_set_verify(session->context, SSL_VERIFY_PEER, verifyNoted);
    // Read-ahead takes every record the socket holds with one receive, where a header and a
    // body per record would cost two system calls for each line of a server that sends one
    // record per line. The bounded waits stay in the BIO, so nothing waits outside them.
    SSL_CTX_set_read_ahead(session->context, 1);
    // A buffer of several records makes that one receive for several of them while a message
    // streams in.
    SSL_CTX_set_default_read_buffer_len(session->context, kTlsReadAheadSize);
    if (!session->pin.empty()) {
        SSL_CTX_set_cert_verify_callback(session->context, verifyPinned, nullptr);
    } else if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(session->context, settings.caFile.c_str(), nullptr) !=
            1) {
            failure = TlsFailure::caFile;
            reason = libraryReason("no certificate found");
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(session->context) != 1) {
        failure = TlsFailure::caFile;
        reason = libraryReason("the system's trust store could not be read");
        return nullptr;
    }

    session->ssl = SSL_new(session->context);
    BIO* bio = session->ssl != nullptr ? BIO_new(socketBioMethod()) : nullptr;
    if (bio == nullptr) {
        reason = libraryReason("the TLS library could not be set up");
        return nullptr;
    }
    BIO_set_data(bio, session.get());
    SSL_set_bio(session->ssl, bio, bio);
    SSL_set_app_data(session->ssl, session.get());
    // Names are sent as SNI and checked with wildcards only for a whole left-most label;
    // RFC 6066 forbids an address as SNI, so an address is only checked.
    bool named;
    if (hostIsAddress) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(session->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(session->ssl, host.c_str()) == 1 &&
                SSL_set1_host(session->ssl, host.c_str()) == 1;
    }
    if (!named) {
        failure = TlsFailure::wrongName;
        reason = libraryReason("the host cannot be checked against a certificate");
        return nullptr;
    }

    setDeadline(*session, settings.timeoutMs);
    int result = SSL_connect(session->ssl);
    if (result != 1) {
        failure = handshakeFailure(*session, result, reason);
        session->broken = true;
        return nullptr;
    }
    failure = TlsFailure::none;
    reason.clear();
    return TlsSessionPtr(session.release());
}

long tlsReceive(void* context, char* buffer, std::size_t length, int timeoutMs) {
    auto* session = static_cast<TlsSession*>(context);
    if (session->broken) {
        return refuseBroken(*session);
    }
    setDeadline(*session, timeoutMs);
    ERR_clear_error();
    int result =
        SSL_read(session->ssl, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    return result > 0 ? result : streamFailure(*session, result, true);
}

long tlsSend(void* context, const char* data, std::size_t length, int timeoutMs) {
    auto* session = static_cast<TlsSession*>(context);
    if (session->broken) {
        return refuseBroken(*session);
    }
    setDeadline(*session, timeoutMs);
    ERR_clear_error();
    // Without partial writes the library sends the whole piece or fails.
    int result =
        SSL_write(session->ssl, data, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    return result > 0 ? result : streamFailure(*session, result, false);
}

const char* tlsFailureText(void* context) {
    return static_cast<TlsSession*>(context)->failureText.c_str();
}

int tlsErrorNumber(void* context) {
    return static_cast<TlsSession*>(context)->socketError;
}

ByteStream tlsStream(TlsSession* session) {
    ByteStream stream;
    stream.receive = tlsReceive;
    stream.send = tlsSend;
    stream.failureText = tlsFailureText;
    stream.errorNumber = tlsErrorNumber;
    stream.context = session;
    return stream;
}

void tlsEnd(TlsSession* session) {
    if (session == nullptr) {
        return;
    }
    if (!session->broken) {
        // One call sends close_notify; the peer's answer is not awaited (RFC 8446 section 6.1
        // lets a client close without it).
        int limit = session->settingsTimeoutMs > 0
                        ? std::min(session->settingsTimeoutMs, kTlsCloseNotifyMs)
                        : kTlsCloseNotifyMs;
        setDeadline(*session, limit);
        ERR_clear_error();
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    delete session;
}

bool tlsHasPending(const TlsSession* session) {
    return session != nullptr && SSL_has_pending(session->ssl) == 1;
}

std::string tlsDescription(const TlsSession* session) {
    std::string text = SSL_get_version(session->ssl);
    text += ", cipher ";
    text += SSL_get_cipher_name(session->ssl);
    X509* certificate = SSL_get0_peer_certificate(session->ssl);
    if (certificate != nullptr) {
        BIO* memory = BIO_new(BIO_s_mem());
        if (memory != nullptr) {
            X509_NAME_print_ex(memory, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
            char* bytes = nullptr;
            long length = BIO_get_mem_data(memory, &bytes);
            text += ", subject ";
            text.append(bytes, static_cast<std::size_t>(std::max(length, 0L)));
            BIO_free(memory);
        }
    }
    return text;
}

bool tlsFingerprintParse(const std::string& word, std::string& hex) {
    constexpr std::size_t kDigits = 64;
    bool colons = word.size() == kDigits + kDigits / 2 - 1;
    if (!colons && word.size() != kDigits) {
        return false;
    }
    std::string digits;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (colons && i % 3 == 2) {
            if (c != ':') {
                return false;
            }
            continue;
        }
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        digits += c;
    }
    hex = digits;
    return true;
}
