// net/lineconnection.h — the line transport of every dialogue (POP, SMTP, IMAP next): one reply
// line in, one formatted line out, message text in pieces, over a byte stream.
//
// Nothing here is printed. A transport failure leaves its record in `failure` (its kind, the
// socket error behind it, and its words for the trace and the terminal: net/neterror.h) for the
// caller to have said once, and every call returns false (lineRead: nullptr). A wait that
// SIGTERM ended (platform/wakesignal's stop rule; error 4 of the stream) fails the same way,
// with words for the trace only: the run that ends on it says so once.
#pragma once

#include "net/bytestream.h"
#include "net/neterror.h"
#include "net/socketstream.h"
#include "suitelimits.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A window in which a read or a send must make progress: the first wait of a window gets the
// whole time-out, later ones what is left of it. A window ends with a finished line, or with
// kPopProgressBytes moved.
struct ProgressWindow {
    std::chrono::steady_clock::time_point deadline{};
    bool fresh = true;
    std::size_t bytes = 0;
};

// One connection to a server: the stream, the bytes read from it but not yet handed out, and the
// reply line buffer. Lives for one cycle's dialogue; not copied while in use.
struct LineConnection {
    ByteStream stream;
    SocketStreamState socket;

    // The longest wait for progress: a reply line must end, and message text or a send must
    // move on by kPopProgressBytes, within this time, or the call fails with error 60
    // ("Connection timed out").
    int timeoutMs = kPopReceiveTimeoutMs;

    // Whom it talks to, and whether any byte came from there since the socket was attached.
    ServerPeer peer;
    bool heardFromServer = false;

    // The last transport failure (none while there was none since the stream was attached).
    NetError failure;

    // The message text being read: whether the next piece begins a line, and the window that
    // spans the pieces of one line.
    bool textAtLineStart = true;
    ProgressWindow textProgress;

    // Bytes received and not yet cut into lines: readBuffer[readStart, readEnd).
    char readBuffer[kPopReadBufferSize];
    std::size_t readStart = 0;
    std::size_t readEnd = 0;

    // The last reply line of lineRead; valid until its next call.
    char reply[kPopReplySize];
};

// Makes `conn` speak over the connected socket `handle`: the read buffer is emptied, TCP
// keep-alive is turned on and the socket gets the time-out `conn.timeoutMs` for receives and
// sends (a socket that refuses the options is still used, guarded by the waits of the stream).
void lineAttachSocket(LineConnection& conn, int handle);

// Makes `conn` speak over `stream` from now on (a TLS session over its socket, or a test's
// script). The read buffer is kept as it is: see lineHasBuffered.
void lineAttachStream(LineConnection& conn, const ByteStream& stream);

// True while bytes received are waiting in the read buffer. Before TLS is started on a
// connection none may be there: they came in the clear and would be taken as protected.
bool lineHasBuffered(const LineConnection& conn);

// Reads one line and returns it NUL-terminated in `conn.reply`, its trailing run of CR and LF
// removed. Of a line longer than 1023 bytes the first 1023 are kept and the rest is read and
// dropped, up to kPopReplyLineBound bytes: a longer reply is no server's answer (lineTooLong).
// Traces "Received: "..."". Returns nullptr after a transport failure (`conn.failure`).
const char* lineRead(LineConnection& conn);

// Reads the next piece of a line of message text into `piece`: the bytes up to the line end,
// or as many as the buffer holds when the line goes on (then `lineEnded` is false and the
// next call gives the rest). The line end (LF and one CR right before it) is not part of a
// piece. The first piece of a line holds at least two bytes unless the line is shorter, so
// the dot filter (net/dotfilter.h) can tell the end line "." and a stuffed dot from it. `piece`
// stays valid until the next call. From the first call on, a SIGTERM lets the waits of the
// connection go on for the grace (wakeStopGraceBegins), so a text on its way is taken whole.
// Returns false after a transport failure (`conn.failure`).
bool lineReadPiece(LineConnection& conn, std::string_view& piece, bool& lineEnded);

// Reads one whole line of message text into `line`, every byte kept (NUL included) but its
// line end. For callers that want a whole line; receiving uses the pieces, so a line of any
// length is never held whole. Returns false after a transport failure (`conn.failure`).
bool lineReadWhole(LineConnection& conn, std::string& line);

// Formats the arguments printf-style, appends CR LF and sends the text whole, however long it
// is. Traces "Sending: "..."" without the line end. Returns false after a transport failure.
bool lineSend(LineConnection& conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends the commands `lines` (each without its line end) with CR LF after each, all in one
// send, so commands pipelined as RFC 2449 allows leave in one segment instead of waiting for
// one another. Traces "Sending: "..."" for each. Returns false after a transport failure.
bool lineSendLines(LineConnection& conn, const std::vector<std::string>& lines);

// Sends `shownPrefix`, `secret` and CR LF as one line; the trace shows the prefix and
// "********" in place of the secret. A command `ahead` (without its line end; none when empty)
// goes out before it in the same send, traced as it is: pipelined as RFC 2449 allows. Returns
// false after a transport failure.
bool lineSendSecret(LineConnection& conn, std::string_view shownPrefix, std::string_view secret,
                    std::string_view ahead = {});

// Sends `bytes` as they are, line ends included, and traces nothing: for message text, whose
// caller traces its size. Returns false after a transport failure.
bool lineSendText(LineConnection& conn, std::string_view bytes);

// Bytes received and not yet taken, for a dialogue that reads its own way (IMAP's responses
// and literals): those buffered, or, when none are, the next that come, waited for as the text
// of lineReadPiece is (kPopProgressBytes within the time-out, the window spanning calls until
// lineNoteProgress). `bytes` views the read buffer and stays valid until the next call that
// reads. Returns true with `bytes` not empty, or false after a transport failure
// (`conn.failure`).
bool lineReadBytes(LineConnection& conn, std::string_view& bytes);

// Takes the first `count` bytes of those lineReadBytes gave: they are not given again.
void lineTakeBytes(LineConnection& conn, std::size_t count);

// A whole answer came: the wait for progress starts afresh with the next read.
void lineNoteProgress(LineConnection& conn);
