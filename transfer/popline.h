// transfer/popline.h — the POP line transport: one reply line in, one formatted line out.
//
// Callers never see a transport failure: a receive error (exit 200), a connection closed by the
// server while a line is awaited (201), a send error (202) or a short send (203) ends the
// process at once, after one message on standard error ("   \a\a..." texts) and one trace line.
#pragma once

#include "suitelimits.h"

#include <cstddef>
#include <string>

// The byte stream behind a connection. recv/send return the count moved, 0 from receive when
// the peer closed the connection, or -1 with `errno` set in the suite's numbering (see
// transfer/tcpip.h). Tests put a scripted stream here in place of a socket.
using PopReceiveFunction = long (*)(void* context, char* buffer, std::size_t length);
using PopSendFunction = long (*)(void* context, const char* data, std::size_t length);

// One POP connection: the socket, the bytes read from it but not yet handed out, and the
// reply line buffer. Lives for one cycle's dialogue; not copied while in use.
struct PopConnection {
    int socket = -1; // the connected stream socket, when no scripted stream is set

    // A scripted stream in place of the socket: used when `receive` and `send` are set.
    PopReceiveFunction receive = nullptr;
    PopSendFunction send = nullptr;
    void* streamContext = nullptr;

    // Receive time-out given to the socket by popAttachSocket; a receive that waits longer
    // fails with 60 ("Connection timed out") and ends the process with exit 200.
    int receiveTimeoutMs = kPopReceiveTimeoutMs;

    // Bytes received and not yet cut into lines: readBuffer[readStart, readEnd).
    char readBuffer[kPopReadBufferSize];
    std::size_t readStart = 0;
    std::size_t readEnd = 0;

    // The last reply line of popGetLine; valid until its next call.
    char reply[kPopReplySize];
};

// Makes `conn` speak over the connected socket `handle`: the read buffer is emptied, TCP
// keep-alive is turned on and the receive time-out `conn.receiveTimeoutMs` is set (a socket
// that refuses the options is used without them).
void popAttachSocket(PopConnection& conn, int handle);

// Reads one line and returns it NUL-terminated in `conn.reply`, its trailing run of CR and LF
// removed. Of an over-long line the first 1023 bytes are kept, the rest is read and dropped.
// Traces "Received: "..."". Returns only on success.
const char* popGetLine(PopConnection& conn);

// Reads one line of message text of any length into `line`, every byte kept (NUL included)
// but its line end: the LF and one CR right before it. The same failures as popGetLine; the
// trace line "Received: "..."" shows at most kPopTraceTextLimit bytes of it, up to a NUL.
void popGetTextLine(PopConnection& conn, std::string& line);

// Formats the arguments printf-style, appends one LF (no CR) and sends the text whole with one
// send, however long it is. Traces "Sending: "..."" before the LF is added; for a format that
// begins with "pass " the trace shows "pass ********" in place of the password.
void popSendLine(PopConnection& conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
