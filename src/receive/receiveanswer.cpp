// receive/receiveanswer.cpp — status lines judged, answers out of step reported, listings read.
#include "receive/receiveanswer.h"

#include "platform/termtext.h"
#include "pop/linecompat.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "suitelimits.h"

#include <cstring>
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
    std::uint64_t total = 0;
    bool refused = false;
    return receiveReadListing(
        conn, command, [](std::string_view) {}, total, refused);
}

QuorbelExit receiveReadListing(LineConnection& conn, const char* command,
                               const std::function<void(std::string_view)>& take,
                               std::uint64_t& total, bool& refused) {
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
    for (;;) {
        const char* line = popGetLine(conn);
        if (line == nullptr) {
            return popFailureExit(conn);
        }
        if (std::strcmp(line, ".") == 0) {
            return kExitOk;
        }
        take(line[0] == '.' ? line + 1 : line); // dot-stuffed (RFC 1939, section 3)
        ++total;
    }
}

QuorbelExit receiveReportListingLong(const char* command, std::uint64_t total) {
    reportFailure("   The server's %s listing holds %llu lines, more than the %zu a pass takes - "
                  "nothing is filed or deleted this pass; move or delete messages on the server "
                  "(with its web mail, say) until it holds at most %zu\n",
                  command, static_cast<unsigned long long>(total), kUidListingMost,
                  kUidListingMost);
    return kExitUidListingLong;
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
