// receive/receiveanswer.cpp — status lines judged, answers out of step reported, listings read.
#include "receive/receiveanswer.h"

#include "net/lineconnection.h"
#include "platform/termtext.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "suitelimits.h"

#include <string_view>

void receiveReportOutOfStep(const char* reply, const char* command) {
    std::string shown;
    termAppendShown(shown, std::string_view(reply).substr(0, kOutOfStepShown));
    reportFailure("   The server's answer \"%s\" to %s is no POP3 status line: its answers are out "
                  "of step with the commands (a server that does not dot-stuff message text does "
                  "this) - nothing more is filed or deleted in this pass; tell the server's "
                  "administrator\n",
                  shown.c_str(), command);
}

QuorbelExit receiveDropListing(LineConnection& conn, const char* command) {
    std::vector<std::string> lines;
    std::uint64_t total = 0;
    bool refused = false;
    return receiveReadListing(conn, command, 0, lines, total, refused);
}

QuorbelExit receiveReadListing(LineConnection& conn, const char* command, std::size_t keep,
                               std::vector<std::string>& lines, std::uint64_t& total,
                               bool& refused) {
    lines.clear();
    total = 0;
    refused = false;
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    switch (popReplyKind(reply)) {
    case PopReplyKind::err:
        refused = true;
        return kExitOk;
    case PopReplyKind::other:
        receiveReportOutOfStep(reply, command);
        return kExitProtocol;
    case PopReplyKind::ok:
        break;
    }
    return popGetAnswerLines(conn, keep, lines, total);
}

QuorbelExit receiveProveInStep(LineConnection& conn) {
    if (QuorbelExit sent = popSendLine(conn, "noop"); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (popReplyKind(reply) != PopReplyKind::ok) {
        receiveReportOutOfStep(reply, "NOOP");
        return kExitOutOfStep;
    }
    return popExpectNothingMore(conn, "NOOP") == kExitOk ? kExitOk : kExitOutOfStep;
}
