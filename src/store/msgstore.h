// store/msgstore.h — durable filing of a received message: the private file a message is
// written to while it arrives, its sync, its first name that never replaces a file, and the
// directory sync.
//
// A message in flight has no name that another process could open, replace or index: the file
// is made unnamed in the mail directory (O_TMPFILE), or, where the file system refuses that,
// under a hidden name of this process's own (a leading "." that the directory search skips),
// made exclusively. It is read back and given its permanent name through this receiver's own
// descriptor only. A message may be deleted from the server once msgStoreFinish, msgStorePlace
// and msgStoreSyncDir have all succeeded: its bytes and its directory entry are then on disk.
#pragma once

#include "msgindex/headerscan.h"
#include "platform/syncworker.h"
#include "store/msgname.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// A message file being written. Text is gathered in `pending` and written in large blocks, so
// memory stays the same whatever the size of the message.
// The header is scanned and the size and checksum taken as the text goes to the file, so
// nothing is read back.
// It owns its descriptor: moved, not copied; when it goes, msgStoreClose closes the descriptor
// and removes the file unless it was given a permanent name.
struct MsgStoreFile {
    int fd = -1;
    int error = 0;              // errno of the first failed write; later lines are then dropped
    std::string pending;        // stored form not yet written
    std::string hiddenPath;     // the hidden name of the fallback while it exists, else empty
    HeaderScan header;          // of the bytes written so far
    std::uint64_t size = 0;     // bytes written so far
    std::uint32_t checksum = 0; // their CRC-32 (store/checksum)

    MsgStoreFile() = default;
    MsgStoreFile(MsgStoreFile&& other) noexcept;
    MsgStoreFile& operator=(MsgStoreFile&& other) noexcept;
    MsgStoreFile(const MsgStoreFile&) = delete;
    MsgStoreFile& operator=(const MsgStoreFile&) = delete;
    ~MsgStoreFile();
};

// The names in a mail directory that a message could be given, read once for a pass and kept
// up to date as names are given, so a free name is found without a status lookup for each
// name tried. Another program may still make a name meanwhile: msgStorePlace never replaces it.
// The directory itself is held open for the pass: each message's file is made, named and the
// folder synced through it, not through its path walked again for every message, and so all in
// the one directory that was read, even if the path is given to another meanwhile. Moved, not
// copied; the descriptor is closed when it goes.
struct MsgStoreFolder {
    bool known = false; // the directory was read; otherwise every name is looked up on disk
    // Each name "XXXXXXXX.pop" as the number its first 8 bytes make: a folder of 100 000
    // messages is held in some 4 MB instead of 7.
    std::unordered_set<std::uint64_t> taken;
    int fd = -1; // the directory, open for reading; -1 where it could not be opened (paths then)

    MsgStoreFolder() = default;
    MsgStoreFolder(MsgStoreFolder&& other) noexcept;
    MsgStoreFolder& operator=(MsgStoreFolder&& other) noexcept;
    MsgStoreFolder(const MsgStoreFolder&) = delete;
    MsgStoreFolder& operator=(const MsgStoreFolder&) = delete;
    ~MsgStoreFolder();
};

// Makes a new, empty file in `mailDir` (ended by a separator) that only this process can reach,
// readable and writable by its owner only, open for reading and writing, and starts the scan of
// its header; a file `file` still held is closed first (msgStoreClose). Returns true, or false
// with errno set.
bool msgStoreCreate(MsgStoreFile& file, const std::string& mailDir);
// The same in the directory `folder` holds open, where it holds one (msgStoreReadFolder of
// `mailDir`); by the path otherwise.
bool msgStoreCreate(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir);

// True when `mailDir` can take message files: a file is made the way msgStoreCreate makes it
// and dropped at once. Nothing of a running receiver is touched. Returns false with errno set.
bool msgStoreCanFile(const std::string& mailDir);

// Adds one line of message text (without its line end) and a line end, in stored form. Every
// byte of `line` is kept, NUL bytes included. A write error is kept in `file.error`.
void msgStoreAddLine(MsgStoreFile& file, std::string_view line);

// Adds bytes of message text as they are, and a line end in stored form: a line that comes
// in pieces is stored piece by piece.
void msgStoreAddBytes(MsgStoreFile& file, std::string_view bytes);
void msgStoreAddLineEnd(MsgStoreFile& file);

// Writes what is pending, so that the file's data is the system's to write to disk (the sync
// job of its group, platform/syncworker, starts the writes of all its files before it waits
// for any); the memory of the pending text is given back. Returns 0, or the errno of the first
// failure (a write error met earlier included).
int msgStoreWriteOut(MsgStoreFile& file);

// Writes what is pending and syncs the file's data to disk; the file stays open for
// msgStorePlace. Returns 0, or the errno of the first
// failure (a write error met earlier included).
int msgStoreFinish(MsgStoreFile& file);

// msgStoreFinish in two halves, for a sync made elsewhere (platform/syncworker): writes what is
// pending and gives the sync to make in `sync`. The file must stay open until that sync is
// done; when it succeeds, the file is finished as msgStoreFinish leaves it. Returns 0, or the
// errno of a failure met while writing (then there is no sync to make).
int msgStoreFinishAhead(MsgStoreFile& file, SyncRequest& sync);

// Gives the open file the name `to`, never replacing a file of that name, even one that appears
// at the last moment. The name is linked to this file's own descriptor, whatever happened to a
// hidden name meanwhile. Returns 0, EEXIST when `to` is taken, or another errno.
int msgStorePlace(MsgStoreFile& file, const char* to);
// The same for the name `name` in the directory `folder` holds open, where it holds one; in
// `mailDir` by its path otherwise.
int msgStorePlace(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir,
                  const std::string& name);

// Takes the name `to` back from the open file (a directory that could not be synced): the
// name is removed when it still leads to this file. Returns 0 or an errno.
int msgStoreUnplace(MsgStoreFile& file, const char* to);
int msgStoreUnplace(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir,
                    const std::string& name);

// Closes the file if it is open, removes its hidden name if it has one and drops the scan of its
// header. A file given no
// permanent name is gone afterwards; one that has one keeps it.
void msgStoreClose(MsgStoreFile& file);

// Removes the hidden files of messages in flight that receivers killed meanwhile left in
// `mailDir` (only where O_TMPFILE is refused; a hidden name may also be a second link to a
// filed message, which keeps its bytes). Only regular files of the user's own are removed. Call
// it only while holding the mail directory's lock: no other receiver has a message in flight
// there then. Returns the number of files removed.
int msgStoreSweep(const std::string& mailDir);

// Opens `mailDir` for the pass, reads its names into `folder` and, in the same directory read,
// removes what msgStoreSweep removes (call it only while holding the lock). Returns the number
// of files removed. A directory that cannot be read leaves `folder` unknown, and one that
// cannot be opened leaves it holding none.
int msgStoreReadFolder(const std::string& mailDir, MsgStoreFolder& folder);

// True when `name` (a file name in `mailDir`) is taken: known from the folder's names, or
// looked up when the folder could not be read.
bool msgStoreNameTaken(const MsgStoreFolder& folder, const std::string& mailDir, const char* name);

// Notes that `name` was given, or found taken.
void msgStoreNoteName(MsgStoreFolder& folder, const char* name);

// The name digits of a message: from the date of its header (`entry`), or from the time of
// arrival, now, when the header has none.
MsgNameBase msgStoreNameBase(const IndexEntry& entry);

// The first name of the hour of `base` (store/msgname.h) that is not taken in `mailDir`
// (msgStoreNameTaken) and is none of `chosen` (names given to other files of a group that are
// not placed yet), in `name`. Each name passed over is traced. Returns false when the hour
// has no name left.
bool msgStoreChooseName(const MsgStoreFolder& folder, const std::string& mailDir,
                        const MsgNameBase& base, const std::vector<std::string>& chosen,
                        std::string& name);

// Syncs the directory that holds `path` (the part before its last "/", else the current
// directory), so a name given by msgStorePlace survives a crash; the one folder rule of
// atomicSyncFolderOf. Returns 0 or an errno.
int msgStoreSyncDir(const char* path);
// Syncs the mail directory: the one `folder` holds open, where it holds one (where the names of
// msgStorePlace went), else `mailDir` by its path. Returns 0 or an errno.
int msgStoreSyncFolder(const MsgStoreFolder& folder, const std::string& mailDir);
