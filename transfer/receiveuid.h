// transfer/receiveuid.h — the receiving steps' use of unique ids: the listing asked for once a
// pass, the record of filed messages settled and kept, and what each message needs.
#pragma once

#include "transfer/exitcodes.h"
#include "transfer/uidstate.h"

#include <cstdint>
#include <string>
#include <vector>

struct PopConnection;
struct ReceivePaths;

struct UidPass {
    bool active = false;               // the server answered UIDL: the record is in use
    std::vector<UidListEntry> listing; // the ids by message number (listing[n - 1])
    UidState state;
};

// What one message of the listing needs in this pass.
enum class UidAction {
    fetch,  // not filed yet (or no record in use): fetch and file it
    remove, // filed in an earlier pass: DELE only
    leave,  // filed in an earlier pass and kept on the server
};

// Sends UIDL once STAT gave `count` messages (none: nothing is asked, `pass` stays inactive,
// and a record there keeps no id any more).
// A server that refuses it leaves `pass` inactive
// (the pass goes on as without a record) after a note in the trace, unless --keep asks for the
// record (kExitUidListing: nothing could tell new messages from filed ones). A listing with a
// bad line, a repeated id or a number it lacks gives kExitUidListing; a record that cannot be
// read, settled or written gives kExitUidRecord; both after a message that says what to do,
// and before anything is filed or deleted. A transport failure gives its own exit code.
QuorbelExit uidPassBegin(PopConnection& conn, const ReceivePaths& paths, std::int32_t count,
                         UidPass& pass);

// What message `number` needs at `now` (seconds since 1970): with --keep a filed message is
// left alone, with --keep=DAYS deleted once it was filed at least DAYS days before `now`.
UidAction uidPassAction(const UidPass& pass, const ReceivePaths& paths, std::int32_t number,
                        std::int64_t now);

// True when a message filed in this pass is deleted at once: without --keep, or --keep=0.
bool uidDeletesNewlyFiled(const ReceivePaths& paths);

// One message on its way into the mail directory while the record is in use.
struct UidFiling {
    UidPass* pass = nullptr; // nullptr: no record in use, nothing to note
    std::int32_t number = 0;
    std::uint64_t size = 0; // of the message file as written, for the journal
    std::uint32_t crc = 0;
    bool journalFailed = false; // the journal took no line: the pass ends with kExitUidRecord
    int storeError = 0; // errno of a filing step that failed (a full disk): the pass ends with
                        // kExitFiling, the message left on the server
};

// Before the message gets `name`: the announcement, on disk. Returns false (reported, and
// `journalFailed` set) when it could not be written: the message must then not be placed.
// Without `sync` the line is only written: uidFilingSyncAnnounced must then succeed before
// any of a group's messages is placed.
bool uidFilingAnnounce(UidFiling& filing, const std::string& name, bool sync = true);

// Puts the announcements written without sync on disk, in one step. Returns false (reported)
// when it failed: none of them may then be placed. True when no record is in use.
bool uidFilingSyncAnnounced(UidPass& pass);

// After the message's index line: the message counts as filed.
void uidFilingDone(UidFiling& filing, const std::string& name);

// The server accepted the DELE of message `number`: noted in the journal, so that once QUIT is
// answered its id is forgotten (uidQuitAnswered). Nothing when no record is in use.
void uidDeleteAccepted(UidPass& pass, std::int32_t number);

// After the server answered the QUIT of a receiving session: the DELEs it accepted took
// effect, and their ids leave the record (a server may give an id to a new message later).
// Returns kExitOk, or kExitUidRecord (reported) when the journal could not take it.
QuorbelExit uidQuitAnswered(const std::string& mailDir, const std::string& account,
                            const std::string& user);

// Ends the pass's use of the record (closes the journal).
void uidPassEnd(UidPass& pass);
