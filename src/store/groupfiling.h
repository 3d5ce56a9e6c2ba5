// store/groupfiling.h — a group of received messages made durable together, in the one order
// that neither loses a message nor files one twice: each file's first free name chosen and
// announced in the record's journal, the files' data and the journal synced together (in the
// background while the next texts arrive, or at once), each file given its name without
// replacing anything, the folder synced, then the index lines appended. Only then may the
// server delete them; until the names are given, a stop of the process leaves nothing named.
#pragma once

#include "msgindex/indexentry.h"
#include "platform/syncworker.h"
#include "store/accountnotes.h"
#include "store/msgstore.h"
#include "store/uidstate.h"

#include <cstdint>
#include <string>
#include <vector>

// What to do when a record's journal takes no line: the words of every such failure.
inline constexpr const char* kFilingWriteAdvice =
    "check the free space and the permissions of the mail directory";

// What a message in flight is called in messages and the trace: it has no name in the mail
// directory until it is filed.
inline constexpr const char* kInFlightName = "(message in flight)";

// One message received whole and written out, on its way to its name. The caller's facts ride
// along: its number on the server, whether it is deleted there once filed, the note of a text
// that kept ending short.
struct FilingMessage {
    MsgStoreFile file;
    IndexEntryPtr entry;
    std::int32_t number = 0;
    std::string uid;        // its id in the record's journal; empty without a record
    std::uint64_t size = 0; // as stored, for the journal
    std::uint32_t crc = 0;
    bool deleteAfter = true;
    bool keptShort = false; // its text keeps ending short: filed, kept on the server
    ShortText note{};       // then the note that says so
    std::string name;       // chosen as the group closes
    bool placed = false;
};

// Where groups are filed: the mail directory and the names taken there, the index, the record
// (none without one), and the worker that makes a group's syncs in the background.
struct FilingPlace {
    const std::string* mailDir = nullptr;
    const std::string* indexFile = nullptr;
    const std::string* hostName = nullptr; // fills empty node fields of the index lines
    MsgStoreFolder* folder = nullptr;
    UidState* record = nullptr;
    SyncWorker* worker = nullptr;
};

// A closed group on its way to disk: its messages, and the one job of syncs made for it (each
// file's data, the journal), with their outcomes once done.
struct GroupFiling {
    bool active = false;
    bool background = false; // the syncs were handed to the worker
    std::vector<FilingMessage> messages;
    std::vector<int> syncOf;  // by message: the place of its data sync in the job, or -1
    int journalSync = -1;     // the place of the journal's sync in the job, or -1
    std::vector<int> outcome; // an errno for each sync, once done
    bool deletesGo = true;    // the caller's: DELEs follow once the group is filed
    int storeError = 0;       // errno of a message that could not be filed at the close
};

// What filing a group came to.
struct GroupOutcome {
    std::vector<FilingMessage*> filed; // named and synced, index lines written: in the group
    bool indexLineLost = false;        // their index lines could not be written (said)
    int storeError = 0;                // errno of a message that could not be filed (said): it
                                       // stays on the server, and so will every later one
    bool recordFailed = false;         // the journal failed (said): nothing of the group may be
                                       // deleted, and no later message filed
    bool deletesGo = true;             // the caller's flag given at the close
};

// The first step, as the group closes: `messages` (taken, left empty) get their names, announced
// in the journal with one write, and their data and the journal's sync go in one job, on the
// worker with `background`, else made before this returns. A message whose step fails is dropped
// (said): it stays on the server. Returns false when the journal could not take the group (said):
// none of it will be filed. `deletesGo` is kept for the outcome.
bool groupClose(GroupFiling& group, std::vector<FilingMessage>& messages, FilingPlace& place,
                bool deletesGo, bool background);

// True once the group's syncs are done; with `wait`, waits for them. False for no group.
bool groupSynced(GroupFiling& group, FilingPlace& place, bool wait);

// The second step, once synced: each message whose data and announcement are on disk is given
// its name without replacing anything (a name taken since gives way to the next free one,
// announced on its own first), the folder synced once, and the named messages' index lines
// appended with one write. A failed folder sync takes the group's names back. `out.filed` points
// into the group, which the caller clears with groupClear once it has shown and noted them.
void groupFinish(GroupFiling& group, FilingPlace& place, GroupOutcome& out);

// Forgets a finished group (its files closed).
void groupClear(GroupFiling& group);

// Closes the file of a message that is not filed and lets go of its entry.
void filingDrop(FilingMessage& message);
