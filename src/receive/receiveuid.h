// receive/receiveuid.h — the receiving steps' use of unique ids: the listing asked for once a
// pass, the record of filed messages settled and kept, and what each message needs.
#pragma once

#include "pop/client.h"
#include "receive/receiveerror.h"
#include "store/mailaccount.h"
#include "store/uidstate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A message of this pass, fetched and measured, whose id the listing gives to other
// messages too: what a later copy is compared with.
struct UidCopySeen {
    std::int32_t number = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool filed = false; // on disk under its name (else on its way, in an open group)
};

// The file an earlier pass filed for a repeated id, measured before this pass files another.
struct UidRecordedCopy {
    bool usable = false; // the file is there, the user's own: its size and CRC are known
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool deletes = false; // its message is deleted from the server now (not kept)
};

struct UidPass {
    bool active = false; // the server answered UIDL: the record is in use
    UidListing listing;  // the ids by message number (uidListingId)
    UidState state;
    // Ids the listing gives to more than one message, with how many, and how many of those
    // messages' DELEs the server accepted: the id is forgotten only once all of them were.
    std::map<std::string, int, std::less<>> repeated;
    std::map<std::string, int, std::less<>> deletesAccepted;
    std::map<std::string, std::vector<UidCopySeen>, std::less<>> seen; // of repeated ids
    std::multimap<std::int32_t, std::int32_t> deleteWith;         // copies whose DELE waits for the
                                                                  // message they are copies of
    std::map<std::string, UidRecordedCopy, std::less<>> recorded; // of repeated ids, measured
                                                                  // once
    bool deletesNoted = false; // the journal noted an accepted DELE in this session
    // uidPassPrepare read the record (`state`) ahead of the listing; what failed then is said
    // where the record is needed (`preparedWhy` empty: nothing failed).
    bool prepared = false;
    std::string preparedWhy;
    const char* preparedAdvice = nullptr;
};

// What one message of the listing needs in this pass.
enum class UidAction {
    fetch,  // not filed yet (or no record in use): fetch and file it
    remove, // filed in an earlier pass: DELE only
    leave,  // filed in an earlier pass and kept on the server
};

// Before a pass of a URL form reads anything of the account's: the files that the server word
// as given (`formerServer`) named before records were named by the account's key are taken
// over under `account.server` (uidStateTakeOver). Returns no failure, or uidRecord (reported)
// when the former record cannot be taken over: nothing is filed or deleted then.
ReceiveError uidTakeOverRecord(const MailAccount& account, const std::string& formerServer);

// Reads the account's record and journal and settles the journal's unfinished filings from what
// is on disk, ahead of the listing (while the server works out its answers to STAT and UIDL),
// so the record is ready when the listing comes. What fails is held, and said by uidPassBegin
// where the record is first needed, as if it were read there: a server whose listing cannot be
// used, or that refuses UIDL, hears the same commands either way.
void uidPassPrepare(const MailAccount& account, UidPass& pass);

// Sends UIDL once STAT gave `count` messages (none: nothing is asked, `pass` stays inactive,
// and a record there keeps no id any more). A listing longer than kUidListingMost ids gives
// uidListingLong (reported), before anything is filed or deleted.
// A server that refuses it leaves `pass` inactive
// (the pass goes on as without a record) after a note in the trace, unless --keep asks for the
// record (uidListing: nothing could tell new messages from filed ones). A listing with a
// bad line or a number it lacks gives uidListing (an id given to several messages is
// kept: those copies are compared, see uidFilingIsCopy); a record that cannot be
// read, settled or written gives uidRecord; both after a message that says what to do,
// and before anything is filed or deleted. A transport failure gives its own exit code.
// With `uidlSent` UIDL went out ahead with STAT: its answer is read here, also when `count` is 0.
ReceiveError uidPassBegin(PopClient& client, const MailAccount& account, const KeepPolicy& keep,
                          std::int32_t count, UidPass& pass, bool uidlSent = false);

// Reads the answer to UIDL, already sent, for a maildrop of `count` messages (1 or more), one
// line at a time into the compact listing. Returns no failure with `listing` (by message number),
// or with `refused` set and `listing` empty when the server answers "-ERR"; uidListingLong
// (reported) when it lists more than kUidListingMost ids (nothing is sized by a larger count:
// its lines are read and dropped); uidListing with `why` (not reported) when the listing
// has a bad line, lacks a number or is longer than `count`; dialogue protocol (reported) for an
// answer that is no status line; or a transport failure's exit code.
ReceiveError uidReadListing(PopClient& client, std::int32_t count, UidListing& listing,
                            bool& refused, std::string& why);

// What message `number` needs at `now` (seconds since 1970): with --keep a filed message is
// left alone, with --keep=DAYS deleted once it was filed at least DAYS days before `now`.
UidAction uidPassAction(const UidPass& pass, const KeepPolicy& keep, std::int32_t number,
                        std::int64_t now);

// Whether a message filed in an earlier pass (`filed`) goes from the server at `now`: without
// --keep, or with --keep=DAYS once it was filed at least DAYS days before.
bool uidRecordedGoes(const UidFiled& filed, const KeepPolicy& keep, std::int64_t now);

// True when a message filed in this pass is deleted at once: without --keep, or --keep=0.
bool uidDeletesNewlyFiled(const KeepPolicy& keep);

// What a fetched message whose id the listing repeats turned out to be.
enum class UidCopyAction {
    none,       // no copy of a message filed: it is filed
    deleteNow,  // a copy of a filed message that is deleted: DELE at once
    deleteWith, // a copy of a message of the open group: DELE with that message's
    keep,       // a copy of a filed message kept on the server: left there too
};

// One message on its way into the mail directory (`pass` set while the record is in use).
struct UidFiling {
    UidPass* pass = nullptr; // nullptr: no record in use, nothing to note
    std::int32_t number = 0;
    std::uint64_t size = 0; // of the message file as written, for the journal
    std::uint32_t crc = 0;
    UidCopyAction copy = UidCopyAction::none; // an identical copy of a filed message: not filed
    int storeError = 0; // errno of a filing step that failed (a full disk): the pass ends with
                        // filing, the message left on the server
};

// Once `size` and `crc` hold the message's: whether the message is an identical copy of one filed
// under the same id, in this pass or (the file the record names) before. Copies are the same when
// their text has the same size and CRC-32 as stored; a copy is never filed a second time, and is
// deleted when, and only after, the copy it matches is (`copy` says which). Returns true for a
// copy: its file is then dropped. A message whose id the listing gives once is never a copy.
bool uidFilingIsCopy(UidFiling& filing, const MailAccount& account, const KeepPolicy& keep);

// The copies whose DELE waited for message `number`, now that it gets its own (each once).
std::vector<std::int32_t> uidCopiesDeletedWith(UidPass& pass, std::int32_t number);

// After the message's index line: the message counts as filed.
void uidFilingDone(UidFiling& filing, const std::string& name);

// The server accepted the DELE of message `number`: noted in the journal, so that once QUIT is
// answered its id is forgotten (uidQuitAnswered). Nothing when no record is in use.
void uidDeleteAccepted(UidPass& pass, std::int32_t number);

// Before a QUIT that goes ahead of the answers to the DELEs of messages `numbers`: each is noted
// as accepted (uidDeleteAccepted), and the journal is put on disk. Returns false when it could
// not be (traced): the QUIT must then wait for the answers. True when no record is in use.
bool uidDeletesAheadOfQuit(UidPass& pass, const std::vector<std::int32_t>& numbers);

// After the server answered the QUIT of a receiving session whose journal noted accepted
// DELEs (and only then: a session that noted none must not settle an earlier one's): they
// took effect, and their ids leave the record (a server may give an id to a new message later).
// Returns no failure, or uidRecord (reported) when the journal could not take it.
ReceiveError uidQuitAnswered(const std::string& mailDir, const std::string& account,
                             const std::string& user);

// Ends the pass's use of the record (closes the journal).
void uidPassEnd(UidPass& pass);
