// store/lastpass.h — the outcome of an account's last pass, kept beside its record of filed
// messages, so that a listing of the accounts shows at a glance which one is failing.
//
// MAILDIR/.quorbel-HHHHHHHHHHHHHHHH.last (uidStateBaseName), readable and writable by its owner
// only, two lines ended by LF:
//   quorbel last pass 1
//   WHEN STATUS FILED        seconds since 1970, the pass's exit status, messages it filed
// Only a note for the user: nothing is decided by it, and one that does not read is no note.
#pragma once

#include <cstdint>
#include <string>

struct LastPass {
    std::int64_t when = 0;   // when the pass ended, seconds since 1970
    int status = 0;          // its exit status (0: it went well)
    std::int64_t filed = 0;  // messages it filed
};

// Writes the note of the account (server word and user) in `mailDir` (a word ended by "/").
// Returns false (traced) when it could not be written.
bool lastPassSave(const std::string& mailDir, const std::string& server, const std::string& user,
                  const LastPass& pass);

// Reads the note. False when there is none, or it is not a regular file of the user's own that
// nobody else may write (platform/ownfile), or it does not read as one.
bool lastPassLoad(const std::string& mailDir, const std::string& server, const std::string& user,
                  LastPass& pass);
