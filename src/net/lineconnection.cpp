// net/lineconnection.cpp — the line transport over a connection's byte stream.
#include "net/lineconnection.h"

#include "net/tcpip.h"
#include "platform/secret.h"
#include "platform/wakesignal.h"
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

NetScene sceneOf(const LineConnection& conn) {
    return {&conn.peer, conn.timeoutMs, conn.heardFromServer};
}

bool failReceive(LineConnection& conn, long count, int number) {
    conn.failure =
        netReceiveError(sceneOf(conn), count, number, count == -2 ? streamFailureText(conn) : "");
    return false;
}

bool failSend(LineConnection& conn, long count, int number, std::size_t sent, std::size_t total) {
    conn.failure = netSendError(sceneOf(conn), count, number, sent, total,
                                count == -2 ? streamFailureText(conn) : "");
    return false;
}

// Receives more bytes behind those buffered, moving them to the front first when less than a
// TLS record's room is left behind them: a record then goes from the TLS library's buffer to
// this one whole, in one call, never in two pieces. Only the start of a line is moved: this is
// called when no line end is buffered. Returns false after a failure.
bool receiveMore(LineConnection& conn, ProgressWindow& progress) {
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
    return true;
}

// Sends every byte, continuing where the stream took only a part; only an error, or a
// window without progress, ends it.
bool sendAll(LineConnection& conn, const char* data, std::size_t total) {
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
    return true;
}

bool isLineEndByte(char c) {
    return c == '\r' || c == '\n';
}

// A new stream: nothing failed on it yet, and its text starts at a line's start.
void freshStream(LineConnection& conn) {
    conn.failure = NetError{};
    conn.textAtLineStart = true;
    conn.textProgress = ProgressWindow{};
}

} // namespace

void lineAttachSocket(LineConnection& conn, int handle) {
    conn.socket.handle = handle;
    conn.stream = socketStream(conn.socket);
    conn.readStart = 0;
    conn.readEnd = 0;
    conn.heardFromServer = false;
    freshStream(conn);
    // Without the options the dialogue still works: the stream's own waits bound it.
    tcpip::setConnectionTimeouts(handle, conn.timeoutMs);
}

void lineAttachStream(LineConnection& conn, const ByteStream& stream) {
    conn.stream = stream;
    freshStream(conn);
}

bool lineHasBuffered(const LineConnection& conn) {
    return conn.readStart != conn.readEnd;
}

const char* lineRead(LineConnection& conn) {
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
        if (total > kPopReplyLineBound) {
            conn.failure = netReplyTooLong(kPopReplyLineBound);
            return nullptr;
        }
        if (lineFeed != nullptr) {
            break;
        }
        if (!receiveMore(conn, progress)) {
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

bool lineReadPiece(LineConnection& conn, std::string_view& piece, bool& lineEnded) {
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
        if (!receiveMore(conn, progress)) {
            return false;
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
    return true;
}

bool lineReadWhole(LineConnection& conn, std::string& line) {
    line.clear();
    bool lineEnded = false;
    while (!lineEnded) {
        std::string_view piece;
        if (!lineReadPiece(conn, piece, lineEnded)) {
            return false;
        }
        line.append(piece);
    }
    return true;
}

bool lineSend(LineConnection& conn, const char* format, ...) {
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

bool lineSendLines(LineConnection& conn, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        dbgTrace("Sending: \"%s\"\n", line.c_str());
        text.append(line);
        text.append("\r\n");
    }
    return text.empty() || sendAll(conn, text.data(), text.size());
}

bool lineSendSecret(LineConnection& conn, std::string_view shownPrefix, std::string_view secret,
                    std::string_view ahead) {
    WipedText line;
    if (!ahead.empty()) {
        dbgTrace("Sending: \"%.*s\"\n", static_cast<int>(ahead.size()), ahead.data());
    }
    dbgTrace("Sending: \"%.*s%s\"\n", static_cast<int>(shownPrefix.size()), shownPrefix.data(),
             kSecretMask);
    // One buffer, reserved whole, so no copy of the secret is left behind where it grew.
    line.reserve(ahead.size() + 2 + shownPrefix.size() + secret.size() + 2);
    if (!ahead.empty()) {
        line.append(ahead);
        line.append("\r\n");
    }
    line.append(shownPrefix);
    line.append(secret);
    line.append("\r\n");
    return sendAll(conn, line.data(), line.size());
}

bool lineSendText(LineConnection& conn, std::string_view bytes) {
    return sendAll(conn, bytes.data(), bytes.size());
}

bool lineReadBytes(LineConnection& conn, std::string_view& bytes) {
    if (conn.readStart == conn.readEnd && !receiveMore(conn, conn.textProgress)) {
        return false;
    }
    bytes = std::string_view(conn.readBuffer + conn.readStart, conn.readEnd - conn.readStart);
    return true;
}

void lineTakeBytes(LineConnection& conn, std::size_t count) {
    conn.readStart += std::min(count, conn.readEnd - conn.readStart);
}

void lineNoteProgress(LineConnection& conn) {
    conn.textProgress = ProgressWindow{};
}
