// store/mailaccount.h — the account a pass files for, and what becomes of its filed messages on
// the server: the settings that go with the record of filed messages.
#pragma once

#include <string>

// The mail directory a pass files into and the account whose messages go there: what names the
// record of filed messages, and what fills the index lines it writes when it settles a filing.
struct MailAccount {
    std::string mailDir;   // the mail directory word, ended by a separator
    std::string indexFile; // the index file word, unchanged
    std::string hostName;  // the POP host word: fills empty node fields
    std::string server{};  // the account's key (app/runlock's runAccountKey): names its record,
                           // with the user
    std::string user{};    // the user word
};

// What becomes of a filed message on the server.
struct KeepPolicy {
    bool keep = false; // --keep: messages stay on the server once filed
    int keepDays = -1; // --keep=DAYS: deleted once filed this many days ago; -1: never
};
