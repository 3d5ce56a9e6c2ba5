// receive/imapfiling.h — the messages an IMAP pass receives, filed by the store's filing of a
// group (store/groupfiling) in the one durable order of every receiver: names announced in the
// journal, data and journal synced together in the background while the next texts arrive,
// each name given without replacing anything, the folder synced, the index lines; only then may
// the server remove them. What is IMAP's own here: a message's id in the record, its summary
// line, and its UID handed back for the removal.
#pragma once

#include "platform/syncworker.h"
#include "receive/receiveuid.h"
#include "store/groupfiling.h"
#include "store/msgstore.h"
#include "store/uidstate.h"

#include <cstdint>
#include <string>
#include <vector>

// What the filing of a pass holds across its groups.
struct ImapFiling {
    const MailAccount* account = nullptr;
    UidState* record = nullptr; // open for the pass (its journal open)
    MsgStoreFolder folder;      // the names taken in the mail directory
    GroupFiling inFlight;       // closed, its syncs under way: at most one at a time
    int storeError = 0;         // errno of the first message that could not be filed
    bool recordFailed = false;  // the journal took no line: nothing more may be filed
    bool indexLineLost = false; // an index line could not be written (the files are there)
    std::int64_t filed = 0;     // messages filed
    // Last, so it goes first: it waits for a sync still running on the files above.
    SyncWorker syncs;
};

// Opens the file for a text about to arrive. Returns true, or false after saying why
// (`storeError` set): the message stays on the server.
bool imapFilingOpen(ImapFiling& filing, MsgStoreFile& file);

// The text of `file` is whole: writes it out and scans its header, and makes it a message of
// the record's id `key`, with the UID after its "." (`message`). Returns false after saying why
// (a write error sets `storeError`; a header that cannot be read leaves the message on the
// server); `file` is closed then.
bool imapFilingPrepare(ImapFiling& filing, MsgStoreFile& file, const std::string& key,
                       FilingMessage& message);

// Closes `group` (taken, left empty): the group in flight is finished first (its UIDs filed
// returned), then the group's names are announced and its syncs made in the background.
std::vector<std::uint32_t> imapFilingClose(ImapFiling& filing, std::vector<FilingMessage>& group);

// Finishes the group in flight once its syncs are done (with `wait`, waited for; otherwise
// nothing happens while they are under way): its messages named, the folder synced, their index
// lines and summaries written, each noted as filed in the record. Returns their UIDs, which the
// server may now remove; the others stay there (their failure said).
std::vector<std::uint32_t> imapFilingFinish(ImapFiling& filing, bool wait);

// The UID of a record's id "UIDVALIDITY.UID".
std::uint32_t imapFilingUid(const std::string& key);
