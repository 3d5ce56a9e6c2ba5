// receive/receiveanswer.cpp — answers out of step reported, listings read, the step proven.
#include "receive/receiveanswer.h"

#include "platform/termtext.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "suitelimits.h"

#include <string_view>

// Reads the answers that carry no message text: listings go line by line to a callback, and a NOOP
// probes whether answers still match commands. Failures come back as a ReceiveError, with
// transport failures taken from the client's own record. An answer that is no status line is
// reported first; in a listing it also ends the use of the client, while after NOOP the connection
// is left for the caller to decide on.
void receiveReportOutOfStep(const char* reply, const char* command) {
    std::string shown;
    termAppendShown(shown, std::string_view(reply).substr(0, kOutOfStepShown));
    reportFailure("   The server's answer \"%s\" to %s is no POP3 status line: its answers are out "
                  "of step with the commands (a server that does not dot-stuff message text does "
                  "this) - nothing more is filed or deleted in this pass; tell the server's "
                  "administrator\n",
                  shown.c_str(), command);
}

ReceiveError receiveDropListing(PopClient& client, const char* command) {
    // Both results are discarded, so a refused listing and an empty one look alike to the caller.
    std::uint64_t total = 0;
    bool refused = false;
    return receiveReadListing(
        client, command, [](std::string_view) {}, total, refused);
}

ReceiveError receiveReadListing(PopClient& client, const char* command,
                                const std::function<void(std::string_view)>& take,
                                std::uint64_t& total, bool& refused) {
    // Reset before the first read, so an early failure never leaves a caller's old values
    // standing.
    total = 0;
    refused = false;
    PopAnswer answer;
    if (!popClientNext(client, answer)) {
        return receiveDialogue(client.failure);
    }
    switch (answer.kind) {
    case PopReplyKind::err:
        // No lines follow "-ERR"; reading on would take the next command's answer for listing
        // lines.
        refused = true;
        return {};
    case PopReplyKind::other:
        receiveReportOutOfStep(answer.reply, command);
        popClientGiveUp(client);
        return receiveDialogue({PopFailure::protocol, {}, {}, {}});
    case PopReplyKind::ok:
        break;
    }
    for (;;) {
        std::string_view line;
        bool ended = false;
        if (!popClientLine(client, line, ended)) {
            return receiveDialogue(client.failure);
        }
        if (ended) {
            return {};
        }
        // The end line returns above, so it is neither handed over nor counted: two lines and the
        // end line give a total of 2.
        take(line);
        ++total;
    }
}

ReceiveError receiveReportListingLong(const char* command, std::uint64_t total) {
    reportFailure("   The server's %s listing holds %llu lines, more than the %zu a pass takes - "
                  "nothing is filed or deleted this pass; move or delete messages on the server "
                  "(with its web mail, say) until it holds at most %zu\n",
                  command, static_cast<unsigned long long>(total), kUidListingMost,
                  kUidListingMost);
    return receiveFailed(ReceiveFailure::uidListingLong);
}

ReceiveError receiveProveInStep(PopClient& client) {
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("noop"), answer)) {
        return receiveDialogue(client.failure);
    }
    if (answer.kind != PopReplyKind::ok) {
        receiveReportOutOfStep(answer.reply, "NOOP");
        return receiveFailed(ReceiveFailure::outOfStep);
    }
    // One "+OK" is not proof enough: a leftover text line may begin that way, with NOOP's real
    // answer still behind it.
    if (popClientNothingMore(client, "NOOP")) {
        return receiveFailed(ReceiveFailure::outOfStep);
    }
    // Set only after both checks, since takeMessage passes messages over while the state is
    // proving.
    popClientSetState(client, PopState::inStep);
    return {};
}
