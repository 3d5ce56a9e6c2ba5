// transfer/send.cpp — the sending step: one message from text input to the server by XTND XMIT.
#include "transfer/send.h"

#include "msgindex/tracelog.h"
#include "platform/textfile.h"
#include "transfer/failure.h"
#include "transfer/popline.h"

#include <cstdio>
#include <cstring>
#include <string>

void sendMail(PopConnection& conn, TextIn& input) {
    dbgTrace("Now sending message\n");
    popSendLine(conn, "xtnd xmit");
    if (popGetLine(conn)[0] != '+') {
        dbgTrace("   XMIT failed (rc=%d).\n", static_cast<int>(kExitXmit));
        std::fputs("   XMIT failed.\n", stderr);
        quorbelExit(kExitXmit);
    }

    // A last line without a line end is still part of the message, so it is sent like the rest.
    std::string line;
    bool hadNewline = false;
    while (textGetLine(input, line, hadNewline)) {
        if (line.find('\0') != std::string::npos) {
            // A line goes out as text, which ends at a NUL: the rest of the line would be lost
            // without a word. Closing without the end line makes the server drop the message.
            reportFailure("   Message holds a NUL byte and cannot be sent\n");
            quorbelExit(kExitTransmission);
        }
        // The server takes the first dot off every line that begins with one, and a lone dot
        // would end the message early: each such line goes out with one more dot in front.
        const char* stuffing = (!line.empty() && line[0] == '.') ? "." : "";
        popSendLine(conn, "%s%s\r", stuffing, line.c_str());
    }
    if (input.error != 0) {
        // Part of the message is missing: ending it with the end line would have the server
        // deliver the rest as the whole. Closing without it makes the server drop it.
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(input.error));
        quorbelExit(kExitTransmission);
    }
    popSendLine(conn, ".\r");

    if (popGetLine(conn)[0] != '+') {
        dbgTrace("   Message Transmission failed (rc=%d).\n", static_cast<int>(kExitTransmission));
        std::fputs("   Message Transmission failed.\n", stderr);
        quorbelExit(kExitTransmission);
    }
    dbgTrace("Message transmitted\n");
}
