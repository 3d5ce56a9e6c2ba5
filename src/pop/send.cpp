// pop/send.cpp — the sending step: one message from text input to the server by XTND XMIT.
#include "pop/send.h"

#include "net/dotfilter.h"
#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "platform/textfile.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A message not sent whole, for `why`: nothing more is said in the session.
PopError notSent(PopClient& client, PopError why) {
    popClientGiveUp(client);
    return why;
}

PopError transmission(PopClient& client) {
    return notSent(client, {PopFailure::transmission, {}, {}, {}});
}

// The answer to XTND XMIT. Most servers of today refuse the command: their reply and the way
// that works instead follow the classic line.
PopError expectXmit(PopClient& client) {
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("xtnd xmit"), answer)) {
        return client.failure;
    }
    if (answer.kind == PopReplyKind::ok) {
        return {};
    }
    std::string shown;
    termAppendShown(shown, answer.reply);
    return notSent(client, popRefusal(PopFailure::xmitRefused, "XMIT",
                                      "   The server answered: " + shown +
                                          "\n   It does not take mail through POP: send through "
                                          "its submission service with the server word "
                                          "smtp://HOST or smtps://HOST instead\n"));
}

} // namespace

PopError sendMail(PopClient& client, TextIn& input) {
    dbgTrace("Now sending message\n");
    // Started with standard input closed, the program reads /dev/null there: that is no
    // message, and an empty one must not go out in its place.
    if (stdfdsWasClosed(input.fd)) {
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(EBADF));
        return transmission(client);
    }
    if (PopError e = expectXmit(client); e) {
        return e;
    }

    // A last line without a line end is still part of the message, so it is sent like the rest:
    // line by line, each dot-stuffed, so a lone dot cannot end the message early.
    DotStuffer stuffer;
    std::string line;
    std::string wire;
    bool hadNewline = false;
    while (textGetLine(input, line, hadNewline)) {
        if (line.find('\0') != std::string::npos) {
            // A line goes out as text, which ends at a NUL: the rest of the line would be lost
            // without a word. Closing without the end line makes the server drop the message.
            reportFailure("   Message holds a NUL byte and cannot be sent\n");
            return transmission(client);
        }
        wire.clear();
        dotStuffAppend(stuffer, line, wire);
        dbgTrace("Sending: \"%s\"\n", wire.c_str());
        dotStuffAppend(stuffer, "\n", wire);
        if (!lineSendText(*client.conn, wire)) {
            reportWords(client.conn->failure.traced, client.conn->failure.words);
            return notSent(client, {PopFailure::transport, client.conn->failure, {}, {}});
        }
    }
    if (input.error != 0) {
        // Part of the message is missing: ending it with the end line would have the server
        // deliver the rest as the whole. Closing without it makes the server drop it.
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(input.error));
        return transmission(client);
    }
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("."), answer)) {
        // The end line went out and no answer came: the server may have taken the message.
        if (client.failedAwaitingStatus) {
            reportFailure("   The message may have been delivered: its end was sent, but the "
                          "server's answer never came - check with a recipient whether it "
                          "arrived before sending it again\n");
        }
        return client.failure;
    }
    if (answer.kind != PopReplyKind::ok) {
        return notSent(client, popRefusal(PopFailure::transmission, "Message Transmission"));
    }
    dbgTrace("Message transmitted\n");
    return {};
}
