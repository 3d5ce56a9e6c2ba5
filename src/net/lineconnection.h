// net/lineconnection.h — the line transport of both dialogues: one reply line in, one formatted
// line out, over a byte stream.
//
// A transport failure is reported where it happens, with one message on standard error
// ("   \a\a..." texts) and one trace line, and returned to the caller as the exit code that
// names it (200 receive error, 201 connection closed while a line is awaited, 202 send error,
// 203 short send, 204 TLS failure, 205 reply line beyond any sane length); every call but
// popGetLine returns that code, or kExitOk. popGetLine returns the line, or nullptr after a
// failure, whose code popFailureExit then gives. The caller decides what ends the run.
// A wait that SIGTERM ended (platform/wakesignal's stop rule; error 4 of the stream) fails with
// 200 or 202 too, but is only traced: the run that ends on it says so once.
#pragma once

#include "net/bytestream.h"
#include "net/socketstream.h"
#include "report/exitcodes.h"
#include "suitelimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Whom a connection talks to, for the words of a transport failure; set by the session when
// it connects. Without a host (a test's scripted stream) the messages are those of the bare
// form alone.
struct ServerPeer {
    std::string host;      // as the server word gives it
    int port = 0;          // the port connected to
    bool bareForm = true;  // the bare host: its own lines first, the detail after them
    std::string tlsScheme; // "pop3s" or "smtps": the form to suggest when a plain-text form
                           // hears nothing at all (a TLS port); empty for none
};

// One connection to a server: the stream, the bytes read from it but not yet handed out, and the
// reply line buffer. Lives for one cycle's dialogue; not copied while in use.
struct LineConnection {
    ByteStream stream;
    SocketStreamState socket;

    // The longest wait for progress: a reply line must end, and message text or a send must
    // move on by kPopProgressBytes, within this time, or the call fails with 60 ("Connection
    // timed out", exit 200).
    int timeoutMs = kPopReceiveTimeoutMs;

    // Whom it talks to, and whether any byte came from there since the socket was attached.
    ServerPeer peer;
    bool heardFromServer = false;

    // The exit code that names the last transport failure (kExitOk while there was none).
    QuorbelExit failure = kExitOk;
    // The last receive failure was a wait for a reply that ran out (errno 60).
    bool timedOut = false;

    // Set while the outcome of the talk changes nothing (a goodbye after the work is done): a
    // failure is then traced and returned, but not reported on standard error.
    bool quietFailures = false;

    // The message text being read: whether the next piece begins a line, and the window that
    // spans the pieces of one line.
    bool textAtLineStart = true;
    ProgressWindow textProgress;

    // Bytes received and not yet cut into lines: readBuffer[readStart, readEnd).
    char readBuffer[kPopReadBufferSize];
    std::size_t readStart = 0;
    std::size_t readEnd = 0;

    // The last reply line of popGetLine; valid until its next call.
    char reply[kPopReplySize];
};

// Makes `conn` speak over the connected socket `handle`: the read buffer is emptied, TCP
// keep-alive is turned on and the socket gets the time-out `conn.timeoutMs` for receives and
// sends (a socket that refuses the options is still used, guarded by the waits of the stream).
void popAttachSocket(LineConnection& conn, int handle);

// Makes `conn` speak over `stream` from now on (a TLS session over its socket, or a test's
// script). The read buffer is kept as it is: see popHasBufferedBytes.
void popAttachStream(LineConnection& conn, const ByteStream& stream);

// True while bytes received are waiting in the read buffer. Before TLS is started on a
// connection none may be there: they came in the clear and would be taken as protected.
bool popHasBufferedBytes(const LineConnection& conn);

// Reads one line and returns it NUL-terminated in `conn.reply`, its trailing run of CR and LF
// removed. Of a line longer than 1023 bytes the first 1023 are kept and the rest is read and
// dropped, up to kPopReplyLineBound bytes: a longer reply is no server's answer (205).
// Traces "Received: "..."". Returns nullptr after a transport failure (reported).
const char* popGetLine(LineConnection& conn);

// Reads the next piece of a line of message text into `piece`: the bytes up to the line end,
// or as many as the buffer holds when the line goes on (then `lineEnded` is false and the
// next call gives the rest). The line end (LF and one CR right before it) is not part of a
// piece. The first piece of a line holds at least two bytes unless the line is shorter, so
// the caller can tell the end line "." and a stuffed dot from it. `piece` stays valid until
// the next call. From the first call on, a SIGTERM lets the waits of the connection go on for
// the grace (wakeStopGraceBegins), so a text on its way is taken whole. Returns kExitOk, or the
// code of a transport failure (reported).
QuorbelExit popGetTextPiece(LineConnection& conn, std::string_view& piece, bool& lineEnded);

// Reads the lines of a multi-line answer up to its end line ".", dot-stuffing undone. At most
// `keep` lines are kept, the rest read and dropped, so a server that never stops cannot fill
// memory; `total` counts them all. Returns kExitOk, or the code of a transport failure
// (reported).
QuorbelExit popGetAnswerLines(LineConnection& conn, std::size_t keep,
                              std::vector<std::string>& lines, std::uint64_t& total);

// Reads one whole line of message text into `line`, every byte kept (NUL included) but its
// line end. For callers that want a whole line; receiving uses the pieces, so a line of any
// length is never held whole. Returns kExitOk, or the code of a transport failure (reported).
QuorbelExit popGetTextLine(LineConnection& conn, std::string& line);

// Formats the arguments printf-style, appends CR LF (RFC 1939) and sends the text whole,
// however long it is. Traces "Sending: "..."" without the line end. Returns kExitOk, or the
// code of a transport failure (reported).
QuorbelExit popSendLine(LineConnection& conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Sends the commands `lines` (each without its line end) with CR LF after each, all in one
// send, so commands pipelined as RFC 2449 allows leave in one segment instead of waiting for
// one another. Traces "Sending: "..."" for each. Returns kExitOk, or the code of a transport
// failure (reported).
QuorbelExit popSendLines(LineConnection& conn, const std::vector<std::string>& lines);

// Sends `shownPrefix`, `secret` and CR LF as one line; the trace shows the prefix and
// "********" in place of the secret. A command `ahead` (without its line end; none when empty)
// goes out before it in the same send, traced as it is: pipelined as RFC 2449 allows. Returns
// kExitOk, or the code of a transport failure (reported).
QuorbelExit popSendSecret(LineConnection& conn, const char* shownPrefix, std::string_view secret,
                          std::string_view ahead = {});

// Sends `bytes` as they are, line ends included, and traces nothing: for message text, whose
// caller traces its size. Returns kExitOk, or the code of a transport failure (reported).
QuorbelExit popSendText(LineConnection& conn, std::string_view bytes);

// The exit code of the last transport failure of `conn` (kExitOk while it has had none since
// its stream was attached): what made popGetLine return nullptr.
QuorbelExit popFailureExit(const LineConnection& conn);
