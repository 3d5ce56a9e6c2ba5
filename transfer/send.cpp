// transfer/send.cpp — the sending step: one message from text input to the server by XTND XMIT.
#include "transfer/send.h"

#include "msgindex/tracelog.h"
#include "platform/stdfds.h"
#include "platform/textfile.h"
#include "transfer/failure.h"
#include "transfer/popline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

QuorbelExit sendMail(PopConnection& conn, TextIn& input) {
    dbgTrace("Now sending message\n");
    // Started with standard input closed, the program reads /dev/null there: that is no
    // message, and an empty one must not go out in its place.
    if (stdfdsWasClosed(input.fd)) {
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(EBADF));
        return kExitTransmission;
    }
    if (!popSendLine(conn, "xtnd xmit")) {
        return popFailureExit(conn);
    }
    QuorbelExit xmit = popExpectOk(conn, "XMIT", kExitXmit);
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
        if (!popSendLine(conn, "%s%s", stuffing, line.c_str())) {
            return popFailureExit(conn);
        }
    }
    if (input.error != 0) {
        // Part of the message is missing: ending it with the end line would have the server
        // deliver the rest as the whole. Closing without it makes the server drop it.
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(input.error));
        return kExitTransmission;
    }
    if (!popSendLine(conn, ".")) {
        return popFailureExit(conn);
    }
    QuorbelExit sent = popExpectOk(conn, "Message Transmission", kExitTransmission);
    if (sent == kExitOk) {
        dbgTrace("Message transmitted\n");
    }
    return sent;
}
