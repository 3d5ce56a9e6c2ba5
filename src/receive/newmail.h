// receive/newmail.h — what a pass would fetch, seen before anything is fetched: the count of
// --check, and the messages --max-size leaves on the server, each named to the user once.
#pragma once

#include "pop/client.h"
#include "receive/receiveerror.h"
#include "receive/receiveuid.h"
#include "store/accountnotes.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct NewMailCount {
    std::int64_t messages = 0; // messages a pass would fetch
    std::uint64_t bytes = 0;   // their sizes as LIST gives them
};

// --check, after STAT gave `count`: LIST for the sizes, UIDL and the record of filed messages
// (read only) for what was filed before, and --max-size (`maxSize`, 0: none), decide which messages
// are new. Fills `out`. Nothing is fetched, deleted or recorded. Returns no failure, list (LIST
// refused or unreadable), uidListing (a bad listing, or --keep with a server without UIDL),
// uidRecord (the record unreadable), each reported, or a transport failure.
// With `sentAhead` LIST and UIDL went out ahead with STAT, in that order: their answers are
// read here, also when `count` is 0.
ReceiveError newMailCheck(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                          long long maxSize, std::int32_t count, NewMailCount& out,
                          bool sentAhead = false);

// The record of filed messages as a --check sees it, read only: with each message whose filing
// was cut short after its file was made whole counted as filed, as the next pass would settle
// it. Returns no failure, or uidRecord (the record unreadable, reported).
ReceiveError newMailLoadFiled(const MailAccount& account, UidState& state);

// --max-size, once the record is settled: marks in `held` (by number, 1 based) the messages
// to fetch that are larger than the limit, and names each to the user with its sender and
// subject (TOP n 0) unless an earlier pass named it: the ids named before are kept in a file
// beside the record (newMailLargeFileName). Without the record (no UIDL) nothing tells a
// message named before, so each is named every pass. Nothing when no limit is set.
// A TOP answer is held to the rules of a RETR text (bounded by the message's LIST size, whole
// only with the header's end or the whole message, nothing unasked after it), and once TOP was
// asked the dialogue is proven in step (NOOP) before anything is fetched; a TOP answer out of
// step ends the pass with outOfStep before any RETR or DELE, and sets `notes.topUnstuffed`,
// so later passes name large messages without asking TOP. Returns no failure, list,
// largeRecord (the file unusable, reported), outOfStep (reported) or a transport
// failure.
// With `listSent` LIST went out ahead: its answer is read here, also when nothing is held.
ReceiveError newMailHoldLarge(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                              long long maxSize, const UidPass& uids, std::int32_t count,
                              std::vector<bool>& held, AccountNotes& notes, bool listSent = false);

// True when `held` marks message `number`.
bool newMailHeld(const std::vector<bool>& held, std::int32_t number);

// The file of ids named as too large, beside the account's record: the record's hidden base
// name and ".big". One id a line after the title line; 0600 and the user's own, like the record.
std::string newMailLargeFileName(const std::string& mailDir, const std::string& server,
                                 const std::string& user);

// Reads the ids of the file at `path` into `ids` (a missing file holds none). Returns false with
// `why` when it cannot be read, is no regular file of the user's own, others may write it, or
// it does not read as such a file.
bool newMailLoadLarge(const std::string& path, std::set<std::string>& ids, std::string& why);

// Replaces the file at `path` with `ids` (new file, sync, rename, folder sync). Returns false
// with `why` when a step failed; the old file then still holds.
bool newMailSaveLarge(const std::string& path, const std::set<std::string>& ids, std::string& why);
