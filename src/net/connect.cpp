// net/connect.cpp — connecting to the server of a pass and starting TLS on the connection.
#include "net/connect.h"

#include "net/lineconnection.h"
#include "platform/formatted.h"
#include "platform/termtext.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <string>
#include <utility>

namespace {

constexpr int kServerAddressLength = 16;

// A failure whose words go to the trace and the terminal alike.
NetError failure(NetFailure kind, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
NetError failure(NetFailure kind, int number, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedList(format, args);
    va_end(args);
    return {kind, number, text, text};
}

// A wait that SIGTERM ended: only traced, the run that ends says so.
NetError stopped(NetFailure kind, const std::string& traced) {
    return {kind, tcpip::kErrorInterrupted, traced, ""};
}

// Whom the connection of `settings` talks to, for the words of a failure.
ServerPeer peerOf(const ServerSettings& settings) {
    ServerPeer peer;
    peer.host = settings.host;
    peer.bareForm = !settings.word.urlForm;
    // The bare form keeps its port in network byte order; swapping twice gives it back.
    peer.port = peer.bareForm ? tcpip::htons(settings.bareAddress.port) : settings.word.port;
    if (settings.word.security == ServerSecurity::stls) {
        peer.tlsScheme = settings.word.protocol == ServerProtocol::smtp   ? "smtps"
                         : settings.word.protocol == ServerProtocol::imap ? "imaps"
                                                                          : "pop3s";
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
std::string connectDetail(const ServerSettings& settings, int number) {
    std::string cause = tcpip::socketErrorText(number);
    if (number == tcpip::kErrorTimedOut) {
        int seconds = settings.timeoutMs / 1000;
        cause += " after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return formatted("   Cannot connect to %s: %s%s\n", netPeerText(peerOf(settings)).c_str(),
                     cause.c_str(), connectAdvice(number));
}

// The bare form connects as it always has: one IPv4 address, found at start-up.
NetError connectBare(const ServerSettings& settings, tcpip::Socket& socket) {
    tcpip::Socket opened(tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0));
    if (!opened.isOpen()) {
        int number = tcpip::lastError();
        return failure(NetFailure::socket, number, "Error %d opening socket\n", number);
    }
    if (tcpip::connect(opened.handle(), settings.bareAddress, kServerAddressLength) < 0) {
        int number = tcpip::lastError();
        if (number == tcpip::kErrorInterrupted) {
            return stopped(NetFailure::connect, "Connecting stopped by SIGTERM\n");
        }
        NetError e =
            failure(NetFailure::connect, number, "Error %d connecting to remote server\n", number);
        std::string detail = connectDetail(settings, number);
        e.traced += detail;
        e.words += detail;
        return e;
    }
    socket = std::move(opened);
    return {};
}

// The URL forms try every address of the host in the resolver's order.
NetError connectUrl(const ServerSettings& settings, tcpip::Socket& socket) {
    std::size_t answered = 0;
    tcpip::Socket opened(tcpip::tcpConnectFirst(settings.addresses, settings.timeoutMs, answered));
    if (!opened.isOpen()) {
        int number = tcpip::lastError();
        std::string traced = "Error " + std::to_string(number) + " connecting to remote server\n";
        if (number == tcpip::kErrorInterrupted) {
            return stopped(NetFailure::connect, traced);
        }
        std::string detail = connectDetail(settings, number);
        return {NetFailure::connect, number, traced + detail, detail};
    }
    dbgTrace("Connected to %s\n", tcpip::tcpAddressText(settings.addresses[answered]).c_str());
    socket = std::move(opened);
    return {};
}

// Bytes that came in the clear after the answer to STLS or STARTTLS: TLS would take them as
// protected (RFC 2595 section 4, RFC 3207 section 6). Each protocol keeps its own words.
NetError injection(ServerProtocol protocol) {
    if (protocol != ServerProtocol::pop) {
        return failure(NetFailure::tlsInjection, 0,
                       "   The server sent more behind its STARTTLS answer before TLS began; "
                       "someone on the way may be tampering with the connection - nothing was "
                       "sent\n");
    }
    return failure(NetFailure::tlsInjection, 0,
                   "   The server sent data before TLS started - the connection may have been "
                   "tampered with; nothing was sent\n");
}

} // namespace

NetError connectTlsError(const std::string& hostName, const std::string& caFile, TlsFailure failed,
                         const std::string& reason) {
    std::string shownHost = termShown(hostName);
    std::string shownWhy = termShown(reason);
    const char* host = shownHost.c_str();
    const char* why = shownWhy.c_str();
    switch (failed) {
    case TlsFailure::caFile:
        return failure(NetFailure::caFile, 0,
                       "   Unable to use the certificates of --ca-file=%s : %s\n", caFile.c_str(),
                       why);
    case TlsFailure::untrusted:
        return failure(NetFailure::certUntrusted, 0,
                       "   The certificate of %s is not trusted (%s) - for a server of your own, "
                       "give its CA with --ca-file=FILE or its fingerprint with "
                       "--fingerprint=SHA256\n",
                       host, why);
    case TlsFailure::wrongName:
        return failure(NetFailure::certName, 0,
                       "   The certificate of the server is not valid for %s (%s) - use the name "
                       "the server's certificate is made for\n",
                       host, why);
    case TlsFailure::expired:
        return failure(NetFailure::certExpired, 0,
                       "   The certificate of %s has expired or is not valid yet (%s) - check the "
                       "clock of this machine, or tell the server's keeper\n",
                       host, why);
    case TlsFailure::stopped:
        // The run ends on the SIGTERM and says so itself.
        return stopped(NetFailure::tlsHandshake,
                       "TLS handshake with " + shownHost + " stopped by SIGTERM\n");
    case TlsFailure::handshake:
    case TlsFailure::none:
        break;
    }
    return failure(NetFailure::tlsHandshake, 0,
                   "   TLS handshake with %s failed (%s) - does the server speak TLS on this "
                   "port?\n",
                   host, why);
}

NetError connectStartTls(const ServerSettings& settings, LineConnection& lines,
                         ServerConnection& connection) {
    if (lineHasBuffered(lines)) {
        return injection(settings.word.protocol);
    }
    TlsFailure failed = TlsFailure::none;
    std::string why;
    connection.tls = tlsStart(connection.socket.handle(), settings.host,
                              settings.word.hostIsAddress, settings.tls, failed, why);
    if (connection.tls == nullptr) {
        return connectTlsError(settings.host, settings.tls.caFile, failed, why);
    }
    // Each protocol's trace keeps the words it has always had.
    dbgTrace(settings.word.protocol == ServerProtocol::smtp ? "TLS started: %s\n" : "TLS: %s\n",
             tlsDescription(connection.tls.get()).c_str());
    lineAttachStream(lines, tlsStream(connection.tls.get()));
    return {};
}

NetError connectOpen(const ServerSettings& settings, LineConnection& lines,
                     ServerConnection& connection) {
    connectClose(connection);
    NetError e = settings.word.urlForm ? connectUrl(settings, connection.socket)
                                       : connectBare(settings, connection.socket);
    if (e) {
        return e;
    }
    lineAttachSocket(lines, connection.socket.handle());
    lines.peer = peerOf(settings);
    if (settings.word.security == ServerSecurity::implicit) {
        e = connectStartTls(settings, lines, connection);
    }
    if (e) {
        connectClose(connection);
    }
    return e;
}

void connectClose(ServerConnection& connection) {
    connection.tls.reset();
    connection.socket.close();
}
