// transfer/popline.cpp — the POP line transport over a connection's socket or scripted stream.
#include "transfer/popline.h"

#include "msgindex/tracelog.h"
#include "transfer/failure.h"
#include "transfer/tcpip.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr char kPassCommand[] = "pass "; // the PASS format of the login, any case
constexpr std::size_t kPassCommandLength = sizeof kPassCommand - 1;

// Takes the next bytes of the stream into the empty read buffer, or ends the process: a line is
// awaited, so a closed connection here is a connection reset, even in the middle of a line.
void fillReadBuffer(PopConnection& conn) {
    long count = conn.receive != nullptr
                     ? conn.receive(conn.streamContext, conn.readBuffer, sizeof conn.readBuffer)
                     : tcpip::recv(conn.socket, conn.readBuffer, sizeof conn.readBuffer, 0);
    if (count < 0) {
        int number = errno;
        std::fprintf(stderr, "   \a\aError %d receiving from POP socket : ", number);
        errno = number;
        tcpip::printSocketError("");
        dbgTrace("Error: Errno %d receiving from POP socket\n", number);
        quorbelExit(kExitReceiveError);
    }
    if (count == 0) {
        std::fputs("   \a\aConnection reset during popGetLine\n", stderr);
        dbgTrace("Error: Connection reset during popGetLine\n");
        quorbelExit(kExitConnectionReset);
    }
    conn.readStart = 0;
    conn.readEnd = std::min(static_cast<std::size_t>(count), sizeof conn.readBuffer);
}

// Hands out the buffered bytes up to and including the next LF (or all of them when none is
// there yet) as [*bytes, *bytes + result); sets `ended` when the LF was among them.
std::size_t takeLinePiece(PopConnection& conn, const char** bytes, bool& ended) {
    if (conn.readStart == conn.readEnd) {
        fillReadBuffer(conn);
    }
    const char* start = conn.readBuffer + conn.readStart;
    std::size_t available = conn.readEnd - conn.readStart;
    const void* lineFeed = std::memchr(start, '\n', available);
    ended = lineFeed != nullptr;
    std::size_t length =
        ended ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start) + 1
              : available;
    conn.readStart += length;
    *bytes = start;
    return length;
}

// Reads a reply line that is not whole in the buffer, piece by piece, into `conn.reply`: the
// bytes that find it full are dropped. Returns the count stored, its line end included.
std::size_t storeReplyPieces(PopConnection& conn) {
    std::size_t stored = 0;
    bool ended = false;
    while (!ended) {
        const char* bytes = nullptr;
        std::size_t length = takeLinePiece(conn, &bytes, ended);
        std::size_t kept = std::min(length, sizeof conn.reply - stored);
        std::memcpy(conn.reply + stored, bytes, kept);
        stored += kept;
    }
    return stored;
}

// Reads a message-text line that is not whole in the buffer, piece by piece, into `line`
// without its line end: the LF and one CR right before it.
void storeTextLinePieces(PopConnection& conn, std::string& line) {
    line.clear();
    bool ended = false;
    while (!ended) {
        const char* bytes = nullptr;
        std::size_t length = takeLinePiece(conn, &bytes, ended);
        line.append(bytes, length);
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
}

[[noreturn]] void failSend(int number) {
    std::fprintf(stderr, "   \a\aError %d sending to POP socket : ", number);
    errno = number;
    tcpip::printSocketError("");
    dbgTrace("Error: Errno %d sending to POP socket\n", number);
    quorbelExit(kExitSendError);
}

} // namespace

void popAttachSocket(PopConnection& conn, int handle) {
    conn.socket = handle;
    conn.receive = nullptr;
    conn.send = nullptr;
    conn.streamContext = nullptr;
    conn.readStart = 0;
    conn.readEnd = 0;
    // Without the options the dialogue still works; it only loses its guard against a
    // vanished server.
    tcpip::setConnectionTimeouts(handle, conn.receiveTimeoutMs);
}

const char* popGetLine(PopConnection& conn) {
    const char* buffered = conn.readBuffer + conn.readStart;
    const void* lineFeed =
        std::memchr(buffered, '\n', std::min(conn.readEnd - conn.readStart, sizeof conn.reply));
    std::size_t stored = 0;
    if (lineFeed != nullptr) {
        // The usual case, taken in one step: the whole line is buffered and fits the reply.
        stored = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffered) + 1;
        std::memcpy(conn.reply, buffered, stored);
        conn.readStart += stored;
    } else {
        stored = storeReplyPieces(conn);
    }
    // A full buffer keeps 1023 bytes: the 1024th byte of a long line never reaches the caller.
    std::size_t end = std::min(stored, sizeof conn.reply - 1);
    while (end > 0 && (conn.reply[end - 1] == '\r' || conn.reply[end - 1] == '\n')) {
        --end;
    }
    conn.reply[end] = '\0';
    dbgTrace("Received: \"%s\"\n", conn.reply);
    return conn.reply;
}

void popGetTextLine(PopConnection& conn, std::string& line) {
    const char* buffered = conn.readBuffer + conn.readStart;
    const void* lineFeed = std::memchr(buffered, '\n', conn.readEnd - conn.readStart);
    if (lineFeed != nullptr) {
        // The usual case, taken in one step: the whole line is buffered.
        std::size_t length =
            static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffered);
        conn.readStart += length + 1;
        if (length > 0 && buffered[length - 1] == '\r') {
            --length;
        }
        line.assign(buffered, length);
    } else {
        storeTextLinePieces(conn, line);
    }
    dbgTrace("Received: \"%.*s\"\n", static_cast<int>(std::min(line.size(), kPopTraceTextLimit)),
             line.c_str());
}

void popSendLine(PopConnection& conn, const char* format, ...) {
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
    // A text that leaves no room for the LF and the NUL is formatted again, whole, on the heap.
    std::string large;
    char* text = local;
    if (length + 2 > sizeof local) {
        large.resize(length + 2);
        std::vsnprintf(large.data(), length + 1, format, again);
        text = large.data();
    }
    va_end(again);

    if (strncasecmp(format, kPassCommand, kPassCommandLength) == 0 &&
        length >= kPassCommandLength) {
        dbgTrace("Sending: \"%.*s********\"\n", static_cast<int>(kPassCommandLength), text);
    } else {
        dbgTrace("Sending: \"%s\"\n", text);
    }

    text[length] = '\n';
    text[length + 1] = '\0';
    std::size_t total = length + 1;
    long sent = conn.send != nullptr ? conn.send(conn.streamContext, text, total)
                                     : tcpip::send(conn.socket, text, total, 0);
    if (sent < 0) {
        failSend(errno);
    }
    if (static_cast<std::size_t>(sent) < total) {
        std::fprintf(stderr, "   \a\aError - wrote %ld of %zu bytes to POP socket\n", sent, total);
        dbgTrace("Error: Only wrote %ld of %zu bytes to POP socket\n", sent, total);
        quorbelExit(kExitShortSend);
    }
}
