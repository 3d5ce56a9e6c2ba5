// receive/receive.h — the receiving steps of a logged-in POP session: fetch, file, index, delete.
#pragma once

#include "pop/capa.h"
#include "report/exitcodes.h"

#include <string>

struct PopConnection;
struct NewMailCount;

struct ReceivePaths {
    std::string mailDir;   // the mail directory word, ended by a separator
    std::string indexFile; // the index file word, unchanged
    std::string hostName;  // the POP host word: fills empty node fields
    std::string account{}; // the server word as given: names the account of the record of
                           // filed messages, with the user
    std::string user{};    // the user word
    bool keep = false;     // --keep: messages stay on the server once filed
    int keepDays = -1;     // --keep=DAYS: deleted once filed this many days ago; -1: never
    // The CAPA answer of the login (URL forms), which says whether commands may be pipelined.
    // The bare form asks none at login (capaAsked false): receiving asks it once it knows there
    // are two messages or more.
    bool capaAsked = false;
    PopCapabilities capa{};
    long long maxSize = 0;             // --max-size: larger messages stay on the server; 0: none
    NewMailCount* check = nullptr;     // --check: the count goes here; nothing is fetched,
                                       // deleted or recorded (receive/newmail.h)
    bool (*stopRequested)() = nullptr; // asked between messages: true ends the pass there, as
                                       // a finished one (the messages in flight are filed)
    bool* deletesNoted = nullptr;      // set when the record's journal noted a DELE the server
                                       // accepted: once QUIT is answered, uidQuitAnswered
};

// Fetches every message the server holds into the mail directory, appends its index line,
// shows its summary and deletes it from the server. When the server answers UIDL, a record
// of filed messages in the mail directory (store/uidstate.h) makes sure each is filed once:
// a recorded message is only deleted (or, with `keep`, left alone). Returns kExitOk when every
// message was handled; otherwise the exit code of what stopped the pass: a transport failure
// (the connection is then unusable), a refused STAT, a refused DELE (110), a run of refused
// RETRs (116), an unusable UIDL listing (34) or record (32). After 110, 116, 32 and 34 the
// connection can still say QUIT, which makes the DELEs the server accepted take effect.
QuorbelExit receiveMail(PopConnection& conn, const ReceivePaths& paths);
