// net/connect.cpp — connecting to the server of a pass and starting TLS on the connection.
#include "net/connect.h"

#include "net/lineconnection.h"
#include "platform/termtext.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <string>
#include <utility>

namespace {

constexpr int kServerAddressLength = 16;

// Whom the connection of `settings` talks to, for the words of a failure.
ServerPeer peerOf(const ServerSettings& settings) {
    ServerPeer peer;
    peer.host = settings.host;
    peer.bareForm = !settings.word.urlForm;
    // The bare form keeps its port in network byte order; swapping twice gives it back.
    peer.port = peer.bareForm ? tcpip::htons(settings.bareAddress.port) : settings.word.port;
    if (settings.word.security == ServerSecurity::stls) {
        peer.tlsScheme = settings.word.protocol == ServerProtocol::smtp ? "smtps" : "pop3s";
    }
    return peer;
}

// What to do about a connection that failed for `number` (the numbering of net/tcpip.h).
const char* connectAdvice(int number) {
    switch (number) {
    case tcpip::kErrorConnectionRefused:
        return " - nothing listens there: is the server running, and is this its port?";
    case tcpip::kErrorTimedOut:
        return " - no answer: check the host name, the port, and any firewall in between";
    case tcpip::kErrorNetworkDown:
    case tcpip::kErrorNetworkUnreachable:
    case tcpip::kErrorHostDown:
    case tcpip::kErrorNoRoute:
        return " - check this machine's network connection and the host name";
    default:
        return "";
    }
}

// The host, port and cause of a connection that failed with `number`.
void reportConnectDetail(const ServerSettings& settings, int number) {
    ServerPeer peer = peerOf(settings);
    std::string host = peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
    std::string cause = tcpip::socketErrorText(number);
    if (number == tcpip::kErrorTimedOut) {
        int seconds = settings.timeoutMs / 1000;
        cause += " after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    reportFailure("   Cannot connect to %s port %d: %s%s\n", host.c_str(), peer.port, cause.c_str(),
                  connectAdvice(number));
}

// The bare form connects as it always has: one IPv4 address, found at start-up.
QuorbelExit connectBare(const ServerSettings& settings, tcpip::Socket& socket) {
    tcpip::Socket opened(tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0));
    if (!opened.isOpen()) {
        reportFailure("Error %d opening socket\n", tcpip::lastError());
        return kExitSocket;
    }
    if (tcpip::connect(opened.handle(), settings.bareAddress, kServerAddressLength) < 0) {
        int number = tcpip::lastError();
        if (number == tcpip::kErrorInterrupted) {
            dbgTrace("Connecting stopped by SIGTERM\n");
            return kExitConnect;
        }
        reportFailure("Error %d connecting to remote server\n", number);
        reportConnectDetail(settings, number);
        return kExitConnect;
    }
    socket = std::move(opened);
    return kExitOk;
}

// The URL forms try every address of the host in the resolver's order.
QuorbelExit connectUrl(const ServerSettings& settings, tcpip::Socket& socket) {
    std::size_t answered = 0;
    tcpip::Socket opened(tcpip::tcpConnectFirst(settings.addresses, settings.timeoutMs, answered));
    if (!opened.isOpen()) {
        int number = tcpip::lastError();
        dbgTrace("Error %d connecting to remote server\n", number);
        if (number != tcpip::kErrorInterrupted) {
            reportConnectDetail(settings, number);
        }
        return kExitConnect;
    }
    dbgTrace("Connected to %s\n", tcpip::tcpAddressText(settings.addresses[answered]).c_str());
    socket = std::move(opened);
    return kExitOk;
}

// Bytes that came in the clear after the answer to STLS or STARTTLS: TLS would take them as
// protected (RFC 2595 section 4, RFC 3207 section 6). Each protocol keeps its own words.
void reportInjection(ServerProtocol protocol) {
    if (protocol == ServerProtocol::smtp) {
        reportFailure("   The server sent more behind its STARTTLS answer before TLS began; "
                      "someone on the way may be tampering with the connection - nothing was "
                      "sent\n");
    } else {
        reportFailure("   The server sent data before TLS started - the connection may have been "
                      "tampered with; nothing was sent\n");
    }
}

} // namespace

QuorbelExit connectReportTlsFailure(const std::string& hostName, const std::string& caFile,
                                    TlsFailure failure, const std::string& reason) {
    std::string shownHost = termShown(hostName);
    std::string shownWhy = termShown(reason);
    const char* host = shownHost.c_str();
    const char* why = shownWhy.c_str();
    switch (failure) {
    case TlsFailure::caFile:
        reportFailure("   Unable to use the certificates of --ca-file=%s : %s\n", caFile.c_str(),
                      why);
        return kExitCaFile;
    case TlsFailure::untrusted:
        reportFailure("   The certificate of %s is not trusted (%s) - for a server of your own, "
                      "give its CA with --ca-file=FILE or its fingerprint with "
                      "--fingerprint=SHA256\n",
                      host, why);
        return kExitCertUntrusted;
    case TlsFailure::wrongName:
        reportFailure("   The certificate of the server is not valid for %s (%s) - use the name "
                      "the server's certificate is made for\n",
                      host, why);
        return kExitCertName;
    case TlsFailure::expired:
        reportFailure("   The certificate of %s has expired or is not valid yet (%s) - check the "
                      "clock of this machine, or tell the server's keeper\n",
                      host, why);
        return kExitCertExpired;
    case TlsFailure::stopped:
        // The run ends on the SIGTERM and says so itself.
        dbgTrace("TLS handshake with %s stopped by SIGTERM\n", host);
        return kExitTlsHandshake;
    case TlsFailure::handshake:
    case TlsFailure::none:
        break;
    }
    reportFailure("   TLS handshake with %s failed (%s) - does the server speak TLS on this "
                  "port?\n",
                  host, why);
    return kExitTlsHandshake;
}

QuorbelExit connectStartTls(const ServerSettings& settings, LineConnection& lines,
                            ServerConnection& connection) {
    if (popHasBufferedBytes(lines)) {
        reportInjection(settings.word.protocol);
        return kExitTlsInjection;
    }
    TlsFailure failure = TlsFailure::none;
    std::string why;
    connection.tls = tlsStart(connection.socket.handle(), settings.host,
                              settings.word.hostIsAddress, settings.tls, failure, why);
    if (connection.tls == nullptr) {
        return connectReportTlsFailure(settings.host, settings.tls.caFile, failure, why);
    }
    // Each protocol's trace keeps the words it has always had.
    dbgTrace(settings.word.protocol == ServerProtocol::smtp ? "TLS started: %s\n" : "TLS: %s\n",
             tlsDescription(connection.tls.get()).c_str());
    popAttachStream(lines, tlsStream(connection.tls.get()));
    return kExitOk;
}

QuorbelExit connectOpen(const ServerSettings& settings, LineConnection& lines,
                        ServerConnection& connection) {
    connectClose(connection);
    QuorbelExit rc = settings.word.urlForm ? connectUrl(settings, connection.socket)
                                           : connectBare(settings, connection.socket);
    if (rc != kExitOk) {
        return rc;
    }
    popAttachSocket(lines, connection.socket.handle());
    lines.peer = peerOf(settings);
    if (settings.word.security == ServerSecurity::implicit) {
        rc = connectStartTls(settings, lines, connection);
    }
    if (rc != kExitOk) {
        connectClose(connection);
    }
    return rc;
}

void connectClose(ServerConnection& connection) {
    connection.tls.reset();
    connection.socket.close();
}
