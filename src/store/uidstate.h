// store/uidstate.h — the record of the messages filed from one account, and the journal that
// keeps it right whatever moment the process dies at.
//
// Both files live in the mail directory, hidden (a leading "." keeps them out of every
// directory search), readable and writable by their owner only, named after a hash of the
// account (server word and user):
//   .quorbel-HHHHHHHHHHHHHHHH.uid  the record, rewritten whole (new file, sync, rename, folder
//                                   sync) at the start of a pass:
//                                     quorbel filed messages 1
//                                     account SERVER USER      (bytes outside 0x21-0x7E as %HH)
//                                     UID TIME NAME            (one line per filed message;
//                                                               TIME in seconds since 1970)
//                                     end COUNT
//   .quorbel-HHHHHHHHHHHHHHHH.jnl  the journal of the pass since, appended to:
//                                     F UID NAME SIZE CRC   synced before the file gets NAME
//                                     D UID NAME TIME       after the message's index line
//                                     E UID                 after the server accepted its DELE
//                                     Q                     synced after QUIT was answered:
//                                                           the ids of the E lines before it
//                                                           are gone from the server, and
//                                                           from the record
// Lines end in LF. A journal line cut short by a crash (no LF) was never synced, so the step it
// announced never began: it is ignored. Anything else that does not read is damage.
#pragma once

#include "platform/syncworker.h"
#include "store/uidlist.h"
#include "store/uidrecord.h"

#include <cstdint>
#include <string>
#include <vector>

struct UidState {
    std::string recordPath;
    std::string journalPath;
    std::string account;                   // the account line's text after "account "
    UidRecord filed;                       // by id: the record, with the journal's D lines
    std::vector<UidUnsettled> unsettled;   // the journal's F lines without a D, in order
    bool journalEmpty = true;              // the journal held no line when it was read
    bool foreign = false;  // the last refusal was for a file not of the user's own (planted?)
    int journalFd = -1;    // open for appending once the record is written
    std::string heldLines; // journal lines not yet written: they go with the next write, so a
                           // group of messages costs one write (a lost D line costs nothing)
};

// What recovery found for one unsettled filing.
struct UidSettled {
    std::string uid;
    std::string name;
    bool filed = false;   // the file is there, whole: the message counts as filed
    bool indexed = false; // its index line was missing and has been written
};

// The hidden base name of the account's files (".quorbel-" and 16 hexadecimal digits).
std::string uidStateBaseName(const std::string& server, const std::string& user);

// Takes over the account's files of an earlier name: `formerServer` is the server word that
// named them (before a record was named by the account's key), `server` the key that names
// them now. The former record is written anew under the new name with the new account line
// (new file, sync, rename, folder sync) and then removed; its journal, the file of messages
// named as too large (".big") and the account's notes (".notes", store/accountnotes) are each
// renamed without replacing anything. Nothing is taken over when a record under the new name
// is there already (the former files then stay as they are), and a file whose new name is
// taken stays. Call it with the mail directory's lock held, before anything reads the files.
// Returns true (`moved` naming what was taken over, empty for nothing); false with `why`
// when the former record cannot be read, does not read as one, belongs to another account or
// is no file of the user's own (`foreign` then set), or when a file could not be taken over:
// nothing of the new name's is read then, so nothing is filed twice.
bool uidStateTakeOver(const std::string& mailDir, const std::string& formerServer,
                      const std::string& server, const std::string& user, std::string& moved,
                      std::string& why, bool& foreign);

// Reads the record and the journal of the account in `mailDir` (a word ended by "/"). Missing
// files are an account not used yet. Returns false with `why` naming the file and what is wrong
// when either cannot be read, does not read as such a file, belongs to another account, is
// larger than kUidRecordLargest or kUidJournalLargest, or is no regular file of the user's own
// that nobody else may write (`foreign` then set: another user may have planted it to have
// messages deleted unread). Both are opened without following a link and checked through
// the open descriptor.
bool uidStateLoad(UidState& state, const std::string& mailDir, const std::string& server,
                  const std::string& user, std::string& why);

// Settles each unsettled filing from what is on disk: the file under its name, with the size
// and checksum the journal gave, means the message was filed (it is recorded as filed at
// `now`, and its index line is written from the file when the index holds none for that
// name); anything else means it was not, and there is nothing to undo. `hostName` fills empty
// node fields as the receiving steps do. Tells in `settled` what it found for each. A file under
// an announced name is read only when it is a regular file of the user's own that nobody else
// may write, opened without following a link; anything else there returns false with `why`
// naming it and `foreign` set, and nothing is settled.
bool uidStateRecover(UidState& state, const std::string& mailDir, const std::string& indexFile,
                     const std::string& hostName, std::int64_t now,
                     std::vector<UidSettled>& settled, std::string& why);

// Keeps of the record only the ids the server still lists, writes it anew when that changes
// it (or the journal held lines), empties the journal and opens it for the pass. Returns false
// with `why` naming the file when a step fails; the old record then still holds.
bool uidStateCommit(UidState& state, const UidListing& onServer, std::string& why);

// The size and CRC-32 of the file at `path`, or of the open file `fd` (read from its start,
// its offset untouched), as the journal gives them. Return 0 or an errno.
int uidFileChecksum(const char* path, std::uint64_t& size, std::uint32_t& crc);
int uidFdChecksum(int fd, std::uint64_t& size, std::uint32_t& crc);

// The same for the file at `path` only when it is a regular file of the user's own that
// nobody else may write, opened without following a link; EPERM when it is not.
int uidOwnFileChecksum(const std::string& path, std::uint64_t& size, std::uint32_t& crc);

// Appends "F uid name size crc" and, with `sync`, syncs the journal: call it before the file
// gets `name`. Returns false with `why` when the line is not on disk (the file must then not be
// placed). Without `sync` the line is held, and uidStateSyncJournal, which writes it, must
// succeed before any of the files is placed.
bool uidStateNoteFiling(UidState& state, const std::string& uid, const std::string& name,
                        std::uint64_t size, std::uint32_t crc, std::string& why, bool sync = true);

// Syncs the journal: the announcements of a group of files, in one step. Returns false with
// `why` when it failed.
bool uidStateSyncJournal(UidState& state, std::string& why);

// uidStateSyncJournal in two halves, for a sync made elsewhere (platform/syncworker): writes the
// held lines and gives the journal's sync in `sync`; the journal must stay open until it is
// done. Returns false with `why` when the lines could not be written (no sync to make then).
bool uidStateWriteJournal(UidState& state, SyncRequest& sync, std::string& why);
// The outcome `error` (an errno, 0: none) of that sync. Returns false with `why` when it failed.
bool uidStateJournalSynced(const UidState& state, int error, std::string& why);

// Records the message as filed at `now` and holds "D uid name time" for the journal's next
// write (at the latest uidStateClose; never synced: recovery settles a lost D from the file
// itself). Returns false with `why` when the journal is not open; the message is recorded in
// `state` either way.
bool uidStateNoteFiled(UidState& state, const std::string& uid, const std::string& name,
                       std::int64_t now, std::string& why);

// Holds "E uid" for the journal's next write (at the latest uidStateClose, before the QUIT
// that gives it effect; not synced): the server accepted the DELE of the message with id
// `uid`. It goes after the D line of that message. Returns false with `why` when the journal
// is not open; the id then stays recorded.
bool uidStateNoteDeleted(UidState& state, const std::string& uid, std::string& why);

// After the server answered QUIT: appends "Q" to the journal of the account in `mailDir` and
// syncs it, so the ids of the DELEs it accepted are forgotten (a server may give them to new
// messages). The journal is opened anew (the pass has closed it), without following a link,
// and written only when it is the user's own and holds lines; none there is nothing to note.
// Returns false with `why` when the line could not be written.
bool uidStateNoteQuit(const std::string& mailDir, const std::string& server,
                      const std::string& user, std::string& why);

// Closes the journal.
void uidStateClose(UidState& state);
