// receive/receiveanswer.h — the answers a receiving pass reads: an answer that is no status line
// reported in one wording, a listing read line by line, and the proof that the dialogue is in
// step.
#pragma once

#include "pop/client.h"
#include "receive/receiveerror.h"

#include <cstdint>
#include <functional>
#include <string_view>

// Reports `reply`, an answer to `command` that is no POP3 status line (popReplyKind other):
// the dialogue is out of step, and nothing read from here on can be matched to its command.
void receiveReportOutOfStep(const char* reply, const char* command);

// Reads the answer to `command`, sent or queued, that lists lines after "+OK" (UIDL, LIST): up
// to its end line, each line handed to `take` as it comes, dot-stuffing undone (nothing is
// held here, so a listing of any length costs only what `take` keeps), `total` counting them.
// Returns no failure with `refused` false once the end line came; no failure with `refused` true
// when the server answers "-ERR" (nothing more is read); dialogue protocol (reported; nothing
// more is said to the server) for an answer that is no status line; or a transport failure.
ReceiveError receiveReadListing(PopClient& client, const char* command,
                                const std::function<void(std::string_view)>& take,
                                std::uint64_t& total, bool& refused);

// Reports a listing of `command` of `total` lines, more than the kUidListingMost a pass takes.
// Returns uidListingLong.
ReceiveError receiveReportListingLong(const char* command, std::uint64_t total);

// Reads and drops the answer to `command`, a listing sent ahead that the pass no longer needs
// (the messages counted none, or a step before it failed), so the dialogue stays in step for
// what follows. Returns no failure (a refusal included), protocol (reported) or a transport
// failure.
ReceiveError receiveDropListing(PopClient& client, const char* command);

// Proves the dialogue in step where what came before may have left lines unread (a text that
// ended short, a TOP answer): NOOP must be answered by one status line "+OK" and nothing after
// it. Returns no failure, outOfStep (reported), or a transport failure.
ReceiveError receiveProveInStep(PopClient& client);
