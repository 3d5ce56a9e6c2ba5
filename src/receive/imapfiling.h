// receive/imapfiling.h — a group of messages received over IMAP made durable and filed, on the
// store's own steps, in the one durable order of every receiver: data and journal synced, each
// name given without replacing anything, the folder synced, then the index lines; only then may
// the server remove them. (Its call surface is kept to these few functions so that the filing
// record store/ is getting takes its place without the pass changing.)
#pragma once

#include "msgindex/indexentry.h"
#include "platform/syncworker.h"
#include "receive/receiveuid.h"
#include "store/msgstore.h"
#include "store/uidstate.h"

#include <cstdint>
#include <string>
#include <vector>

// A message received whole, not yet named.
struct ImapReceived {
    std::string key;        // its id in the record: "UIDVALIDITY.UID"
    std::uint32_t uid = 0;
    MsgStoreFile file;      // its text, written out
    IndexEntryPtr entry;    // its header as scanned
    std::string name;       // once chosen
    bool placed = false;
};

// What the filing of a pass holds across its groups.
struct ImapFiling {
    const MailAccount* account = nullptr;
    UidState* record = nullptr; // open for the pass (its journal open)
    MsgStoreFolder folder;      // the names taken in the mail directory
    int storeError = 0;         // errno of the first message that could not be filed
    bool recordFailed = false;  // the journal took no line: nothing more may be filed
    bool indexLineLost = false; // an index line could not be written (the files are there)
    // Last, so it goes first: the threads that make a group's syncs side by side.
    SyncWorker syncs;
};

// Opens the file for a text about to arrive. Returns true, or false after reporting it
// (`storeError` set): the message stays on the server.
bool imapFilingOpen(ImapFiling& filing, MsgStoreFile& file);

// The text of `file` is whole: writes it out and scans its header. Returns the entry, or none
// after reporting why (a write error sets `storeError`; a header that cannot be read leaves the
// message on the server); `file` is closed then.
IndexEntryPtr imapFilingPrepare(ImapFiling& filing, MsgStoreFile& file);

// Files `group`: names chosen and announced in the record's journal (one write), the files'
// data and the journal synced together, each file given its name without replacing anything,
// the folder synced, then the index lines (one append) and the summaries on standard output;
// each filed message is noted in the record. Returns the UIDs of the messages filed, which the
// server may now remove; the others stay there (their failure reported). `group` is emptied.
std::vector<std::uint32_t> imapFilingCommit(ImapFiling& filing, std::vector<ImapReceived>& group);
