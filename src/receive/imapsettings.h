// receive/imapsettings.h — what an IMAP receiving pass is asked to do, and the id its record
// keeps for a message.
#pragma once

#include "receive/receiveuid.h"

#include <cstdint>
#include <string>

struct NewMailCount;

struct ImapReceiveSettings {
    MailAccount account;  // the mail directory, the index, and the record's account: its key
                          // names the mailbox too, so each mailbox has a record of its own
    std::string mailbox;  // UTF-8, as the server names it
    KeepPolicy keep;      // --keep, --keep=DAYS
    long long maxSize = 0;             // --max-size: larger messages stay; 0: none
    NewMailCount* check = nullptr;     // --check: the count goes here, nothing is changed
    bool (*stopRequested)() = nullptr; // asked between messages: true ends the pass there (the
                                       // texts on their way are filed)
    std::int64_t* filed = nullptr;     // counts the messages filed, when set
};

// The record's id of a message: "UIDVALIDITY.UID", so a new UIDVALIDITY gives every message a
// new id (RFC 9051 section 2.3.1.1).
inline std::string imapRecordKey(std::uint32_t uidValidity, std::uint32_t uid) {
    return std::to_string(uidValidity) + "." + std::to_string(uid);
}
