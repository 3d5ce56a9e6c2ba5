// transfer/receive.h — the receiving steps of a logged-in POP session: fetch, file, index, delete.
#pragma once

#include <string>

struct PopConnection;

struct ReceivePaths {
    std::string mailDir;   // the mail directory word, ended by a separator
    std::string indexFile; // the index file word, unchanged
    std::string hostName;  // the POP host word: fills empty node fields
};

// Fetches every message the server holds into the mail directory, appends its index line,
// shows its summary and deletes it from the server. Returns to the cycle (which sends QUIT),
// or ends the process with the exit code of a session failure.
void receiveMail(PopConnection& conn, const ReceivePaths& paths);
