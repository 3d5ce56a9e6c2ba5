// net/neterror.cpp — the words of the line connection's failures.
#include "net/neterror.h"

#include "net/tcpip.h"
#include "platform/formatted.h"

#include <cstring>
#include <string>

namespace {

using tcpip::kErrorTimedOut;

bool plainWords(const NetScene& scene) {
    return scene.peer == nullptr || scene.peer->host.empty() || scene.peer->bareForm;
}

// The host as a URL writes it: an IPv6 address in brackets.
std::string urlHost(const ServerPeer& peer) {
    // The host is kept without brackets, so a colon marks IPv6: "2001:db8::1" becomes
    // "[2001:db8::1]", which sets it apart from the ":PORT" that tlsPortHint adds.
    return peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
}

// The cause in words, with how long was waited when nothing came.
std::string causeText(const NetScene& scene, int number) {
    std::string cause = tcpip::socketErrorText(number);
    // Some numbers below 35 have no classic text: 32, a send on a connection already closed, comes
    // back empty and takes the system's words instead.
    if (cause.empty()) {
        cause = std::strerror(number); // below 35 the numbers are the host's own
    }
    if (number == kErrorTimedOut) {
        int seconds = scene.timeoutMs / 1000;
        cause += " (nothing came for " + std::to_string(seconds) +
                 (seconds == 1 ? " second)" : " seconds)");
    }
    return cause;
}

// After a failure before the server said a word: a plain-text form that met a TLS port.
std::string tlsPortHint(const NetScene& scene, int number) {
    const ServerPeer& peer = *scene.peer;
    // A TLS server waits for the client's first message while this side waits for a greeting, so
    // both stay silent until the time runs out. A byte heard or another error does not fit that
    // picture.
    if (number != kErrorTimedOut || scene.heardFromServer || peer.tlsScheme.empty()) {
        return "";
    }
    return formatted("   The server sent no greeting: if it speaks TLS from the first byte on port "
                     "%d, give the server as %s://%s:%d\n",
                     peer.port, peer.tlsScheme.c_str(), urlHost(peer).c_str(), peer.port);
}

// A receive or send error in the URL forms: one line that names the server and the cause. The
// bare form keeps its lines and gets this detail after them.
std::string networkDetail(const NetScene& scene, const char* doing, int number) {
    if (scene.peer == nullptr || scene.peer->host.empty()) {
        return "";
    }
    const ServerPeer& peer = *scene.peer;
    std::string cause = causeText(scene, number);
    // The bare form prints doing as given, without the bells, which socketLines has already put
    // out. The URL form looks at its first letter alone: a capital R means receiving, anything
    // else sending.
    std::string text =
        peer.bareForm ? formatted("   %s %s: %s\n", doing, netPeerText(peer).c_str(), cause.c_str())
                      : formatted("   \a\aError %d %s the server %s: %s\n", number,
                                  doing[0] == 'R' ? "receiving from" : "sending to",
                                  netPeerText(peer).c_str(), cause.c_str());
    return text + tlsPortHint(scene, number);
}

// The classic lines of a socket error: "   \a\aError N receiving from POP socket : " and the
// error's text as the classic client printed it.
std::string socketLines(int number, const char* doing) {
    // Even with an empty prefix socketErrorLine puts ": " before the texts of 35 to 66, so error
    // 54 reads "POP socket : : Connection reset by peer "; lower numbers get their text alone.
    return formatted("   \a\aError %d %s POP socket : ", number, doing) +
           tcpip::socketErrorLine("", number);
}

// The kind stays that of the interrupted call; the number is what netStopped knows the stop by.
NetError stopped(NetFailure kind) {
    return {kind, tcpip::kErrorInterrupted, "Stopped by SIGTERM while waiting for the server\n",
            ""};
}

} // namespace

std::string netPeerText(const ServerPeer& peer) {
    return urlHost(peer) + " port " + std::to_string(peer.port);
}

// A send that ran out of time carries the same number but another kind, and gives false here.
bool netTimedOut(const NetError& error) {
    return error.kind == NetFailure::receive && error.number == kErrorTimedOut;
}

bool netStopped(const NetError& error) {
    return error.number == tcpip::kErrorInterrupted &&
           (error.kind == NetFailure::receive || error.kind == NetFailure::send);
}

NetError netReceiveError(const NetScene& scene, long count, int number, std::string_view tlsWhy) {
    if (count == -2) {
        std::string why(tlsWhy);
        return {NetFailure::tlsSession, 0,
                formatted("Error: TLS failure receiving from server: %s\n", why.c_str()),
                formatted("   \a\aTLS failure receiving from server : %s\n", why.c_str())};
    }
    // The socket stream leaves its error number untouched when the server closes, so number may
    // date from an earlier failure; it is ignored and 0 returned.
    if (count == 0) {
        std::string words =
            plainWords(scene)
                ? "   \a\aConnection reset during popGetLine\n"
                : formatted(
                      "   \a\aThe server %s closed the connection while a reply was awaited\n",
                      netPeerText(*scene.peer).c_str());
        return {NetFailure::closed, 0, "Error: Connection reset during popGetLine\n", words};
    }
    if (number == tcpip::kErrorInterrupted) {
        return stopped(NetFailure::receive);
    }
    // The bare form gets the classic lines and then the detail, a URL form the detail alone, a
    // scene without a host the classic lines alone.
    std::string words = plainWords(scene) ? socketLines(number, "receiving from") : "";
    words += networkDetail(scene, "Receiving from", number);
    return {NetFailure::receive, number,
            formatted("Error: Errno %d receiving from POP socket\n", number), words};
}

NetError netSendError(const NetScene& scene, long count, int number, std::size_t sent,
                      std::size_t total, std::string_view tlsWhy) {
    if (count == -2) {
        std::string why(tlsWhy);
        return {NetFailure::tlsSession, 0,
                formatted("Error: TLS failure sending to server: %s\n", why.c_str()),
                formatted("   \a\aTLS failure sending to server : %s\n", why.c_str())};
    }
    if (count == 0) {
        return {NetFailure::shortSend, 0,
                formatted("Error: Only wrote %zu of %zu bytes to POP socket\n", sent, total),
                formatted("   \a\aError - wrote %zu of %zu bytes to %s\n", sent, total,
                          plainWords(scene) ? "POP socket" : "the server")};
    }
    if (number == tcpip::kErrorInterrupted) {
        return stopped(NetFailure::send);
    }
    std::string words = plainWords(scene) ? socketLines(number, "sending to") : "";
    words += networkDetail(scene, "Sending to", number);
    return {NetFailure::send, number, formatted("Error: Errno %d sending to POP socket\n", number),
            words};
}

// The number is 0 because the socket itself did not fail; no scene is taken, so both forms get the
// same words.
NetError netReplyTooLong(std::size_t bound) {
    return {
        NetFailure::lineTooLong, 0, formatted("Error: Reply line longer than %zu bytes\n", bound),
        formatted("   \a\aThe server sent a reply line of more than %zu bytes: it does not answer "
                  "as a POP server (check the server name and port)\n",
                  bound)};
}

std::string netUnreportedText(const NetError& error) {
    // Works the stream's count back from the kind; -1 covers all the rest, lineTooLong included. A
    // receive that timed out gives "count -1, errno 60".
    long count = error.kind == NetFailure::closed || error.kind == NetFailure::shortSend ? 0
                 : error.kind == NetFailure::tlsSession                                  ? -2
                                                                                         : -1;
    return formatted("Error (not reported): count %ld, errno %d\n", count, error.number);
}
