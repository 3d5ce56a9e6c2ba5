// transfer/receive.h — the receiving steps of a logged-in POP session: fetch, file, index, delete.
#pragma once

#include "transfer/exitcodes.h"

#include <string>

struct PopConnection;

struct ReceivePaths {
    std::string mailDir;   // the mail directory word, ended by a separator
    std::string indexFile; // the index file word, unchanged
    std::string hostName;  // the POP host word: fills empty node fields
};

// Fetches every message the server holds into the mail directory, appends its index line,
// shows its summary and deletes it from the server. Returns kExitOk when every message was
// handled; otherwise the exit code of what stopped the pass: a transport failure (the
// connection is then unusable), a refused STAT, a refused DELE (110) or a run of refused
// RETRs (116). After 110 and 116 the connection can still say QUIT, which makes the DELEs the
// server accepted take effect.
QuorbelExit receiveMail(PopConnection& conn, const ReceivePaths& paths);
