// net/lineconnection.cpp — the line transport over a connection's byte stream.
#include "net/lineconnection.h"

#include "net/tcpip.h"
#include "platform/secret.h"
#include "platform/wakesignal.h"
#include "report/passheading.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

using tcpip::kErrorTimedOut;

// Time left in the window, or -1 once it has run out.
int nextWait(const LineConnection& conn, ProgressWindow& progress) {
    if (progress.fresh) {
        progress.fresh = false;
        progress.deadline = Clock::now() + std::chrono::milliseconds(conn.timeoutMs);
        return conn.timeoutMs;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(progress.deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : -1;
}

void noteProgress(ProgressWindow& progress, std::size_t moved) {
    progress.bytes += moved;
    if (progress.bytes >= kPopProgressBytes) {
        progress = ProgressWindow{};
    }
}

// The suite's error number of the stream's last -1.
int streamErrorNumber(const LineConnection& conn) {
    return conn.stream.errorNumber != nullptr ? conn.stream.errorNumber(conn.stream.context) : 0;
}

const char* streamFailureText(const LineConnection& conn) {
    const char* text =
        conn.stream.failureText != nullptr ? conn.stream.failureText(conn.stream.context) : nullptr;
    return text != nullptr && text[0] != '\0' ? text : "unknown failure";
}

// A failure the caller asked to hear nothing of: traced and returned only.
QuorbelExit failQuietly(LineConnection& conn, long count, int number, QuorbelExit code) {
    dbgTrace("Error (not reported): count %ld, errno %d\n", count, number);
    conn.failure = code;
    return code;
}

// A wait that SIGTERM ended: nothing went wrong with the server, and the run that ends says
// so once.
QuorbelExit failStopped(LineConnection& conn, QuorbelExit code) {
    dbgTrace("Stopped by SIGTERM while waiting for the server\n");
    conn.failure = code;
    return code;
}

// The host as a URL writes it: an IPv6 address in brackets.
std::string urlHost(const ServerPeer& peer) {
    return peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
}

// "pop.example.org port 995", or "[2001:db8::1] port 995".
std::string peerText(const ServerPeer& peer) {
    return urlHost(peer) + " port " + std::to_string(peer.port);
}

// The cause in words, with how long was waited when nothing came.
std::string causeText(const LineConnection& conn, int number) {
    std::string cause = tcpip::socketErrorText(number);
    if (cause.empty()) {
        cause = std::strerror(number); // below 35 the numbers are the host's own
    }
    if (number == kErrorTimedOut) {
        int seconds = conn.timeoutMs / 1000;
        cause += " (nothing came for " + std::to_string(seconds) +
                 (seconds == 1 ? " second)" : " seconds)");
    }
    return cause;
}

// After a failure before the server said a word: a plain-text form that met a TLS port.
void hintTlsPort(const LineConnection& conn, int number) {
    if (number != kErrorTimedOut || conn.heardFromServer || conn.peer.tlsScheme.empty()) {
        return;
    }
    std::fprintf(stderr,
                 "   The server sent no greeting: if it speaks TLS from the first byte on port "
                 "%d, give the server as %s://%s:%d\n",
                 conn.peer.port, conn.peer.tlsScheme.c_str(), urlHost(conn.peer).c_str(),
                 conn.peer.port);
}

// A receive or send error in the URL forms: one line that names the server and the cause.
// The bare form keeps its lines and gets this detail after them.
void reportNetworkError(const LineConnection& conn, const char* doing, int number) {
    if (conn.peer.host.empty()) {
        return;
    }
    std::string cause = causeText(conn, number);
    if (conn.peer.bareForm) {
        std::fprintf(stderr, "   %s %s: %s\n", doing, peerText(conn.peer).c_str(), cause.c_str());
    } else {
        std::fprintf(stderr, "   \a\aError %d %s the server %s: %s\n", number,
                     doing[0] == 'R' ? "receiving from" : "sending to", peerText(conn.peer).c_str(),
                     cause.c_str());
    }
    hintTlsPort(conn, number);
}

QuorbelExit failReceive(LineConnection& conn, long count, int number) {
    if (conn.quietFailures) {
        return failQuietly(conn, count, number,
                           count == 0 ? kExitConnectionReset : kExitReceiveError);
    }
    passHeadingShow(); // the failure belongs to its pass: under --quiet its date line first
    if (count == -2) {
        const char* why = streamFailureText(conn);
        std::fprintf(stderr, "   \a\aTLS failure receiving from server : %s\n", why);
        dbgTrace("Error: TLS failure receiving from server: %s\n", why);
        conn.failure = kExitTlsSession;
        return conn.failure;
    }
    if (count == 0) {
        if (conn.peer.host.empty() || conn.peer.bareForm) {
            std::fputs("   \a\aConnection reset during popGetLine\n", stderr);
        } else {
            std::fprintf(stderr,
                         "   \a\aThe server %s closed the connection while a reply was "
                         "awaited\n",
                         peerText(conn.peer).c_str());
        }
        dbgTrace("Error: Connection reset during popGetLine\n");
        conn.failure = kExitConnectionReset;
        return conn.failure;
    }
    if (number == tcpip::kErrorInterrupted) {
        return failStopped(conn, kExitReceiveError);
    }
    conn.timedOut = number == kErrorTimedOut;
    if (conn.peer.host.empty() || conn.peer.bareForm) {
        std::fprintf(stderr, "   \a\aError %d receiving from POP socket : ", number);
        tcpip::printSocketError("", number);
    }
    reportNetworkError(conn, "Receiving from", number);
    dbgTrace("Error: Errno %d receiving from POP socket\n", number);
    conn.failure = kExitReceiveError;
    return conn.failure;
}

// Receives more bytes behind those buffered, moving them to the front first when less than a
// TLS record's room is left behind them: a record then goes from the TLS library's buffer to
// this one whole, in one call, never in two pieces. Only the start of a line is moved: this is
// called when no line end is buffered. Returns kExitOk, or the failure's code (reported).
QuorbelExit receiveMore(LineConnection& conn, ProgressWindow& progress) {
    if (conn.readStart == conn.readEnd) {
        conn.readStart = conn.readEnd = 0;
    } else if (sizeof conn.readBuffer - conn.readEnd < kPopRecordRoom && conn.readStart > 0) {
        std::memmove(conn.readBuffer, conn.readBuffer + conn.readStart,
                     conn.readEnd - conn.readStart);
        conn.readEnd -= conn.readStart;
        conn.readStart = 0;
    }
    int wait = nextWait(conn, progress);
    if (wait < 0) {
        return failReceive(conn, -1, kErrorTimedOut);
    }
    long count = conn.stream.receive(conn.stream.context, conn.readBuffer + conn.readEnd,
                                     sizeof conn.readBuffer - conn.readEnd, wait);
    if (count <= 0) {
        return failReceive(conn, count, streamErrorNumber(conn));
    }
    std::size_t taken =
        std::min(static_cast<std::size_t>(count), sizeof conn.readBuffer - conn.readEnd);
    conn.readEnd += taken;
    conn.heardFromServer = true;
    noteProgress(progress, taken);
    return kExitOk;
}

QuorbelExit failSend(LineConnection& conn, long count, int number, std::size_t sent,
                     std::size_t total) {
    if (conn.quietFailures) {
        return failQuietly(conn, count, number, kExitSendError);
    }
    passHeadingShow();
    if (count == -2) {
        const char* why = streamFailureText(conn);
        std::fprintf(stderr, "   \a\aTLS failure sending to server : %s\n", why);
        dbgTrace("Error: TLS failure sending to server: %s\n", why);
        conn.failure = kExitTlsSession;
        return conn.failure;
    }
    if (count == 0) {
        std::fprintf(stderr, "   \a\aError - wrote %zu of %zu bytes to %s\n", sent, total,
                     conn.peer.host.empty() || conn.peer.bareForm ? "POP socket" : "the server");
        dbgTrace("Error: Only wrote %zu of %zu bytes to POP socket\n", sent, total);
        conn.failure = kExitShortSend;
        return conn.failure;
    }
    if (number == tcpip::kErrorInterrupted) {
        return failStopped(conn, kExitSendError);
    }
    if (conn.peer.host.empty() || conn.peer.bareForm) {
        std::fprintf(stderr, "   \a\aError %d sending to POP socket : ", number);
        tcpip::printSocketError("", number);
    }
    reportNetworkError(conn, "Sending to", number);
    dbgTrace("Error: Errno %d sending to POP socket\n", number);
    conn.failure = kExitSendError;
    return conn.failure;
}

// Sends every byte, continuing where the stream took only a part; only an error, or a
// window without progress, ends it.
QuorbelExit sendAll(LineConnection& conn, const char* data, std::size_t total) {
    ProgressWindow progress;
    std::size_t sent = 0;
    while (sent < total) {
        int wait = nextWait(conn, progress);
        if (wait < 0) {
            return failSend(conn, -1, kErrorTimedOut, sent, total);
        }
        long count = conn.stream.send(conn.stream.context, data + sent, total - sent, wait);
        if (count <= 0) {
            return failSend(conn, count, streamErrorNumber(conn), sent, total);
        }
        std::size_t taken = std::min(static_cast<std::size_t>(count), total - sent);
        sent += taken;
        noteProgress(progress, taken);
    }
    return kExitOk;
}

bool isLineEndByte(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

void popAttachSocket(LineConnection& conn, int handle) {
    conn.socket.handle = handle;
    conn.stream = socketStream(conn.socket);
    conn.readStart = 0;
    conn.readEnd = 0;
    conn.failure = kExitOk;
    conn.timedOut = false;
    conn.heardFromServer = false;
    conn.textAtLineStart = true;
    conn.textProgress = ProgressWindow{};
    // Without the options the dialogue still works: the stream's own waits bound it.
    tcpip::setConnectionTimeouts(handle, conn.timeoutMs);
}

void popAttachStream(LineConnection& conn, const ByteStream& stream) {
    conn.stream = stream;
    conn.failure = kExitOk;
    conn.timedOut = false;
    conn.textAtLineStart = true;
    conn.textProgress = ProgressWindow{};
}

bool popHasBufferedBytes(const LineConnection& conn) {
    return conn.readStart != conn.readEnd;
}

const char* popGetLine(LineConnection& conn) {
    ProgressWindow progress;
    std::size_t stored = 0;
    std::size_t total = 0;
    for (;;) {
        const char* start = conn.readBuffer + conn.readStart;
        std::size_t available = conn.readEnd - conn.readStart;
        const void* lineFeed = std::memchr(start, '\n', available);
        std::size_t length =
            lineFeed != nullptr
                ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start) + 1
                : available;
        // A full reply keeps its first bytes: the 1024th byte of a long line never reaches
        // the caller.
        std::size_t kept = std::min(length, sizeof conn.reply - stored);
        std::memcpy(conn.reply + stored, start, kept);
        stored += kept;
        total += length;
        conn.readStart += length;
        if (total > kPopReplyLineBound && conn.quietFailures) {
            conn.failure = kExitReplyTooLong;
            return nullptr;
        }
        if (total > kPopReplyLineBound) {
            passHeadingShow();
            std::fprintf(stderr,
                         "   \a\aThe server sent a reply line of more than %zu bytes: it does not "
                         "answer as a POP server (check the server name and port)\n",
                         kPopReplyLineBound);
            dbgTrace("Error: Reply line longer than %zu bytes\n", kPopReplyLineBound);
            conn.failure = kExitReplyTooLong;
            return nullptr;
        }
        if (lineFeed != nullptr) {
            break;
        }
        if (receiveMore(conn, progress) != kExitOk) {
            return nullptr;
        }
    }
    std::size_t end = std::min(stored, sizeof conn.reply - 1);
    while (end > 0 && isLineEndByte(conn.reply[end - 1])) {
        --end;
    }
    conn.reply[end] = '\0';
    dbgTrace("Received: \"%s\"\n", conn.reply);
    return conn.reply;
}

QuorbelExit popGetTextPiece(LineConnection& conn, std::string_view& piece, bool& lineEnded) {
    // A text is under way: a SIGTERM from now on lets it come whole within the grace.
    wakeStopGraceBegins();
    ProgressWindow& progress = conn.textProgress;
    for (;;) {
        const char* start = conn.readBuffer + conn.readStart;
        std::size_t available = conn.readEnd - conn.readStart;
        const void* lineFeed = std::memchr(start, '\n', available);
        if (lineFeed != nullptr) {
            std::size_t length =
                static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start);
            conn.readStart += length + 1;
            if (length > 0 && start[length - 1] == '\r') {
                --length;
            }
            piece = std::string_view(start, length);
            lineEnded = true;
            break;
        }
        // A CR at the end may be the first byte of the line end: it waits for the next byte.
        std::size_t usable = available;
        if (usable > 0 && start[usable - 1] == '\r') {
            --usable;
        }
        if (usable >= (conn.textAtLineStart ? 2 : 1)) {
            conn.readStart += usable;
            piece = std::string_view(start, usable);
            lineEnded = false;
            break;
        }
        if (QuorbelExit rc = receiveMore(conn, progress); rc != kExitOk) {
            return rc;
        }
    }
    if (conn.textAtLineStart) {
        dbgTrace("Received: \"%.*s\"\n",
                 static_cast<int>(std::min(piece.size(), kPopTraceTextLimit)), piece.data());
    }
    conn.textAtLineStart = lineEnded;
    if (lineEnded) {
        progress = ProgressWindow{}; // a finished line is progress
    }
    return kExitOk;
}

QuorbelExit popGetAnswerLines(LineConnection& conn, std::size_t keep,
                              std::vector<std::string>& lines, std::uint64_t& total) {
    lines.clear();
    total = 0;
    for (;;) {
        const char* line = popGetLine(conn);
        if (line == nullptr) {
            return conn.failure;
        }
        if (std::strcmp(line, ".") == 0) {
            return kExitOk;
        }
        if (lines.size() < keep) {
            lines.emplace_back(line[0] == '.' ? line + 1 : line);
        }
        ++total;
    }
}

QuorbelExit popGetTextLine(LineConnection& conn, std::string& line) {
    line.clear();
    bool lineEnded = false;
    while (!lineEnded) {
        std::string_view piece;
        if (QuorbelExit rc = popGetTextPiece(conn, piece, lineEnded); rc != kExitOk) {
            return rc;
        }
        line.append(piece);
    }
    return kExitOk;
}

QuorbelExit popSendLine(LineConnection& conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char local[kPopSendBufferSize];
    int formatted = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    std::size_t length = formatted > 0 ? static_cast<std::size_t>(formatted) : 0;
    if (formatted < 0) {
        local[0] = '\0';
    }
    // A text that leaves no room for the line end and the NUL is formatted again on the heap.
    std::string large;
    char* text = local;
    if (length + 3 > sizeof local) {
        large.resize(length + 3);
        std::vsnprintf(large.data(), length + 1, format, again);
        text = large.data();
    }
    va_end(again);

    dbgTrace("Sending: \"%s\"\n", text);
    text[length] = '\r';
    text[length + 1] = '\n';
    text[length + 2] = '\0';
    return sendAll(conn, text, length + 2);
}

QuorbelExit popSendLines(LineConnection& conn, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        dbgTrace("Sending: \"%s\"\n", line.c_str());
        text.append(line);
        text.append("\r\n");
    }
    return text.empty() ? kExitOk : sendAll(conn, text.data(), text.size());
}

QuorbelExit popSendSecret(LineConnection& conn, const char* shownPrefix, std::string_view secret,
                          std::string_view ahead) {
    std::string line;
    if (!ahead.empty()) {
        dbgTrace("Sending: \"%.*s\"\n", static_cast<int>(ahead.size()), ahead.data());
    }
    dbgTrace("Sending: \"%s%s\"\n", shownPrefix, kSecretMask);
    // One buffer, reserved whole, so no copy of the secret is left behind where it grew.
    line.reserve(ahead.size() + 2 + std::strlen(shownPrefix) + secret.size() + 2);
    if (!ahead.empty()) {
        line.append(ahead);
        line.append("\r\n");
    }
    line.append(shownPrefix);
    line.append(secret);
    line.append("\r\n");
    QuorbelExit sent = sendAll(conn, line.data(), line.size());
    explicit_bzero(line.data(), line.size());
    return sent;
}

QuorbelExit popSendText(LineConnection& conn, std::string_view bytes) {
    return sendAll(conn, bytes.data(), bytes.size());
}

QuorbelExit popFailureExit(const LineConnection& conn) {
    return conn.failure;
}
