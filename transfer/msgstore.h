// transfer/msgstore.h — durable filing of a received message: the private temporary file, its
// sync, the move to a permanent name that never replaces a file, and the directory sync.
//
// A message may be deleted from the server once msgStoreFinish, msgStorePlace and
// msgStoreSyncDir have all succeeded: its bytes and its directory entry are then on disk.
#pragma once

#include <string>
#include <string_view>

// A message file being written. Text is gathered in `pending` and written in large blocks, so
// memory stays the same whatever the size of the message.
struct MsgStoreFile {
    int fd = -1;
    int error = 0;       // errno of the first failed write; later lines are then dropped
    std::string pending; // stored form not yet written
};

// Creates the file at `path` afresh, readable and writable by its owner only: a file of that
// name is removed first (its other links keep their text), a symbolic link is not followed.
// Returns true, or false with errno set.
bool msgStoreCreate(MsgStoreFile& file, const char* path);

// Adds one line of message text (without its line end) and a line end, in stored form. Every
// byte of `line` is kept, NUL bytes included. A write error is kept in `file.error`.
void msgStoreAddLine(MsgStoreFile& file, std::string_view line);

// Adds bytes of message text as they are, and a line end in stored form: a line that comes
// in pieces is stored piece by piece.
void msgStoreAddBytes(MsgStoreFile& file, std::string_view bytes);
void msgStoreAddLineEnd(MsgStoreFile& file);

// Writes what is pending, syncs the file's data to disk and closes it. Returns 0, or the errno
// of the first failure (a write error met earlier included); the file is closed either way.
int msgStoreFinish(MsgStoreFile& file);

// Closes the file if it is open and removes `path`.
void msgStoreDiscard(MsgStoreFile& file, const char* path);

// Gives the file at `from` the name `to`, never replacing a file of that name, even one that
// appears at the last moment. Returns 0, EEXIST when `to` is taken, or another errno.
int msgStorePlace(const char* from, const char* to);

// Syncs the directory that holds `path` (the part before its last "/", else the current
// directory), so a name given by msgStorePlace survives a crash. Returns 0 or an errno.
int msgStoreSyncDir(const char* path);
