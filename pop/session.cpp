// pop/session.cpp — opening and closing one POP session of a pass.
#include "pop/session.h"

#include "msgindex/tracelog.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "net/tlsstream.h"
#include "platform/termtext.h"
#include "pop/login.h"
#include "pop/popreply.h"
#include "report/failure.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string.h>
#include <string>

namespace {

constexpr int kServerAddressLength = 16;

// Socket errors in the suite's numbering (net/tcpip.h) that call for advice.
constexpr int kErrorNetworkDown = 50;
constexpr int kErrorNetworkUnreachable = 51;
constexpr int kErrorTimedOut = 60;
constexpr int kErrorConnectionRefused = 61;
constexpr int kErrorHostDown = 64;
constexpr int kErrorNoRoute = 65;

// Whom the connection of `run` talks to, for the words of a failure.
ServerPeer peerOf(const QuorbelRun& run) {
    ServerPeer peer;
    peer.host = run.host;
    peer.bareForm = !run.serverWord.urlForm;
    // The bare form keeps its port in network byte order; swapping twice gives it back.
    peer.port = peer.bareForm ? tcpip::htons(run.server.port) : run.serverWord.port;
    if (run.serverWord.security == ServerSecurity::stls) {
        peer.tlsScheme = run.serverWord.protocol == ServerProtocol::smtp ? "smtps" : "pop3s";
    }
    return peer;
}

// What to do about a connection that failed for `number` (the suite's numbering).
const char* connectAdvice(int number) {
    switch (number) {
    case kErrorConnectionRefused:
        return " - nothing listens there: is the server running, and is this its port?";
    case kErrorTimedOut:
        return " - no answer: check the host name, the port, and any firewall in between";
    case kErrorNetworkDown:
    case kErrorNetworkUnreachable:
    case kErrorHostDown:
    case kErrorNoRoute:
        return " - check this machine's network connection and the host name";
    default:
        return "";
    }
}

// The host, port and cause of a connection that failed with `number`.
void reportConnectDetail(const QuorbelRun& run, int number) {
    ServerPeer peer = peerOf(run);
    std::string host = peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
    std::string cause = tcpip::socketErrorText(number);
    if (number == kErrorTimedOut) {
        int seconds = run.timeoutMs / 1000;
        cause += " after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    reportFailure("   Cannot connect to %s port %d: %s%s\n", host.c_str(), peer.port, cause.c_str(),
                  connectAdvice(number));
}

// The bare form connects as it always has: one IPv4 address, found at start-up.
QuorbelExit connectBare(const QuorbelRun& run, PopSession& session) {
    int handle = tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0);
    if (handle < 0) {
        reportFailure("Error %d opening socket\n", errno);
        return kExitSocket;
    }
    if (tcpip::connect(handle, run.server, kServerAddressLength) < 0) {
        int number = errno;
        reportFailure("Error %d connecting to remote server\n", number);
        reportConnectDetail(run, number);
        tcpip::closeSocket(handle);
        return kExitConnect;
    }
    session.socket = handle;
    return kExitOk;
}

// The URL forms try every address of the host in the resolver's order.
QuorbelExit connectUrl(const QuorbelRun& run, PopSession& session) {
    std::size_t answered = 0;
    int handle = tcpip::tcpConnectFirst(run.addresses, run.timeoutMs, answered);
    if (handle < 0) {
        int number = errno;
        dbgTrace("Error %d connecting to remote server\n", number);
        reportConnectDetail(run, number);
        return kExitConnect;
    }
    dbgTrace("Connected to %s\n", tcpip::tcpAddressText(run.addresses[answered]).c_str());
    session.socket = handle;
    return kExitOk;
}

// The sign-on line is not judged as a yes or no (the login tells), but it must be a status
// line, and nothing may follow it unasked.
QuorbelExit readGreeting(LineConnection& conn, PopSession& session) {
    const char* signOn = popGetLine(conn);
    if (signOn == nullptr) {
        return popFailureExit(conn);
    }
    dbgTrace("Sign-on line: %s\n", signOn);
    // Kept as a copy because APOP takes its time stamp from it at login, after further replies may
    // have been read.
    session.greeting = signOn;
    // A "-" greeting passes here and leaves the verdict to the login.
    if (signOn[0] != '+' && signOn[0] != '-') {
        reportFailure("   The server's greeting is not a POP3 status line - check the server "
                      "name and port\n");
        return kExitProtocol;
    }
    return popExpectNothingMore(conn, "the connection");
}

// STLS (RFC 2595) before anything else is said; CAPA again under TLS, the first answer
// forgotten (it came in the clear).
QuorbelExit startStls(const QuorbelRun& run, LineConnection& conn, PopSession& session) {
    if (!session.capa.stls) {
        reportFailure("   The server does not offer STLS, so the login cannot be protected - use "
                      "pop3s://%s if the server has it\n",
                      run.host.c_str());
        return kExitTlsNotOffered;
    }
    if (QuorbelExit sent = popSendLine(conn, "stls"); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+') {
        // In clear and before TLS: anyone on the way may have written this reply.
        std::string shown;
        termAppendShown(shown, reply);
        reportFailure("   The server refused STLS (%s) - use pop3s://%s if the server has it\n",
                      shown.c_str(), run.host.c_str());
        return kExitTlsNotOffered;
    }
    QuorbelExit rc = sessionStartTls(run, conn, session);
    if (rc != kExitOk) {
        return rc;
    }
    return loginQueryCapabilities(conn, session.capa);
}

} // namespace

bool passEndsWithQuit(QuorbelExit code) {
    // A POP3 server removes the messages marked for deletion only after QUIT. With a code not
    // listed here the connection closes without it, and the marked messages stay on the server.
    return code == kExitOk || code == kExitDele || code == kExitRetrRefusals ||
           code == kExitIndexWrite || code == kExitUidRecord || code == kExitUidListing ||
           code == kExitFiling || code == kExitLargeRecord || code == kExitList ||
           code == kExitShortText || code == kExitOutOfStep;
}

QuorbelExit sessionReportTlsFailure(const std::string& hostName, const std::string& caFile,
                                    TlsFailure failure, const std::string& why) {
    const char* host = hostName.c_str();
    switch (failure) {
    case TlsFailure::caFile:
        reportFailure("   Unable to use the certificates of --ca-file=%s : %s\n", caFile.c_str(),
                      why.c_str());
        return kExitCaFile;
    case TlsFailure::untrusted:
        reportFailure("   The certificate of %s is not trusted (%s) - for a server of your own, "
                      "give its CA with --ca-file=FILE or its fingerprint with "
                      "--fingerprint=SHA256\n",
                      host, why.c_str());
        return kExitCertUntrusted;
    case TlsFailure::wrongName:
        reportFailure("   The certificate of the server is not valid for %s (%s) - use the name "
                      "the server's certificate is made for\n",
                      host, why.c_str());
        return kExitCertName;
    case TlsFailure::expired:
        reportFailure("   The certificate of %s has expired or is not valid yet (%s) - check the "
                      "clock of this machine, or tell the server's keeper\n",
                      host, why.c_str());
        return kExitCertExpired;
    case TlsFailure::handshake:
    case TlsFailure::none:
        break;
    }
    reportFailure("   TLS handshake with %s failed (%s) - does the server speak TLS on this "
                  "port?\n",
                  host, why.c_str());
    return kExitTlsHandshake;
}

QuorbelExit sessionStartTls(const QuorbelRun& run, LineConnection& conn, PopSession& session) {
    if (popHasBufferedBytes(conn)) {
        reportFailure("   The server sent data before TLS started - the connection may have been "
                      "tampered with; nothing was sent\n");
        return kExitTlsInjection;
    }
    TlsSettings settings;
    settings.caFile = run.options.caFile;
    settings.fingerprint = run.options.fingerprint;
    settings.timeoutMs = run.timeoutMs;
    TlsFailure failure = TlsFailure::none;
    std::string why;
    session.tls =
        tlsStart(session.socket, run.host, run.serverWord.hostIsAddress, settings, failure, why);
    if (session.tls == nullptr) {
        return sessionReportTlsFailure(run.host, run.options.caFile, failure, why);
    }
    dbgTrace("TLS: %s\n", tlsDescription(session.tls).c_str());
    popAttachStream(conn, ByteStream{tlsReceive, tlsSend, tlsFailureText, session.tls});
    return kExitOk;
}

QuorbelExit sessionConnect(const QuorbelRun& run, LineConnection& conn, PopSession& session) {
    QuorbelExit rc = run.serverWord.urlForm ? connectUrl(run, session) : connectBare(run, session);
    if (rc != kExitOk) {
        return rc;
    }
    popAttachSocket(conn, session.socket);
    conn.peer = peerOf(run);
    if (run.serverWord.security == ServerSecurity::implicit) {
        rc = sessionStartTls(run, conn, session);
    }
    if (rc != kExitOk) {
        sessionDrop(session);
    }
    return rc;
}

QuorbelExit sessionOpen(const QuorbelRun& run, const Secret& secret, LineConnection& conn,
                        PopSession& session) {
    QuorbelExit rc = sessionConnect(run, conn, session);
    if (rc != kExitOk) {
        return rc;
    }
    rc = readGreeting(conn, session);
    if (rc == kExitOk && run.serverWord.urlForm) {
        rc = loginQueryCapabilities(conn, session.capa);
        if (rc == kExitOk && run.serverWord.security == ServerSecurity::stls) {
            rc = startStls(run, conn, session);
        }
    }
    if (rc == kExitOk) {
        LoginSettings login;
        login.mechanism = run.options.auth;
        login.bareForm = !run.serverWord.urlForm;
        login.user = run.user;
        login.secret = secret.text();
        login.tokenLogin = run.options.oauth2;
        rc = loginPop(conn, login, session.capa, session.greeting);
        explicit_bzero(login.secret.data(), login.secret.size());
    }
    if (rc != kExitOk) {
        sessionDrop(session);
    }
    return rc;
}

void sessionDrop(PopSession& session) {
    if (session.tls != nullptr) {
        tlsEnd(session.tls);
        session.tls = nullptr;
    }
    if (session.socket >= 0) {
        tcpip::closeSocket(session.socket);
        session.socket = -1;
    }
}

QuorbelExit sessionClose(LineConnection& conn, PopSession& session, QuorbelExit code) {
    QuorbelExit result = code;
    if (passEndsWithQuit(code)) {
        if (QuorbelExit sent = popSendLine(conn, "quit"); sent != kExitOk) {
            result = code != kExitOk ? code : sent;
        } else {
            QuorbelExit quit = popExpectOk(conn, "QUIT", kExitQuit);
            session.quitAnswered = quit == kExitOk;
            result = code != kExitOk ? code : quit;
        }
    }
    sessionDrop(session);
    return result;
}
