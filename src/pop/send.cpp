// pop/send.cpp — the sending step: one message from text input to the server by XTND XMIT.
#include "pop/send.h"

#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "platform/textfile.h"
#include "pop/linecompat.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The answer to XTND XMIT. Most servers of today refuse the command: their reply and the way
// that works instead follow the classic line.
QuorbelExit expectXmit(LineConnection& conn) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (popReplyKind(reply) == PopReplyKind::ok) {
        return kExitOk;
    }
    popRefused("XMIT", kExitXmit);
    std::string shown;
    termAppendShown(shown, reply);
    std::fprintf(stderr,
                 "   The server answered: %s\n"
                 "   It does not take mail through POP: send through its submission service "
                 "with the server word smtp://HOST or smtps://HOST instead\n",
                 shown.c_str());
    return kExitXmit;
}

} // namespace

QuorbelExit sendMail(LineConnection& conn, TextIn& input) {
    dbgTrace("Now sending message\n");
    // Started with standard input closed, the program reads /dev/null there: that is no
    // message, and an empty one must not go out in its place.
    if (stdfdsWasClosed(input.fd)) {
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(EBADF));
        return kExitTransmission;
    }
    if (QuorbelExit sent = popSendLine(conn, "xtnd xmit"); sent != kExitOk) {
        return sent;
    }
    QuorbelExit xmit = expectXmit(conn);
    if (xmit != kExitOk) {
        return xmit;
    }

    // A last line without a line end is still part of the message, so it is sent like the rest.
    std::string line;
    bool hadNewline = false;
    while (textGetLine(input, line, hadNewline)) {
        if (line.find('\0') != std::string::npos) {
            // A line goes out as text, which ends at a NUL: the rest of the line would be lost
            // without a word. Closing without the end line makes the server drop the message.
            reportFailure("   Message holds a NUL byte and cannot be sent\n");
            return kExitTransmission;
        }
        // The server takes the first dot off every line that begins with one, and a lone dot
        // would end the message early: each such line goes out with one more dot in front.
        const char* stuffing = (!line.empty() && line[0] == '.') ? "." : "";
        if (QuorbelExit sent = popSendLine(conn, "%s%s", stuffing, line.c_str()); sent != kExitOk) {
            return sent;
        }
    }
    if (input.error != 0) {
        // Part of the message is missing: ending it with the end line would have the server
        // deliver the rest as the whole. Closing without it makes the server drop it.
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(input.error));
        return kExitTransmission;
    }
    if (QuorbelExit sent = popSendLine(conn, "."); sent != kExitOk) {
        return sent;
    }
    QuorbelExit sent = popExpectOk(conn, "Message Transmission", kExitTransmission);
    if (sent == kExitOk) {
        dbgTrace("Message transmitted\n");
    } else if (sent != kExitTransmission) {
        // The end line went out and no answer came: the server may have taken the message.
        reportFailure("   The message may have been delivered: its end was sent, but the "
                      "server's answer never came - check with a recipient whether it arrived "
                      "before sending it again\n");
    }
    return sent;
}
