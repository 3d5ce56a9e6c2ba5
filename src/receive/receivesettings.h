// receive/receivesettings.h — what one receiving pass is asked to do, and for whom.
#pragma once

#include "receive/receiveuid.h"

#include <cstdint>

struct NewMailCount;

struct ReceiveSettings {
    MailAccount account;           // the mail directory, the index and the account of the record
    KeepPolicy keep;               // --keep, --keep=DAYS
    long long maxSize = 0;         // --max-size: larger messages stay on the server; 0: none
    NewMailCount* check = nullptr; // --check: the count goes here; nothing is fetched,
                                   // deleted or recorded (receive/newmail.h)
    bool (*stopRequested)() = nullptr; // asked between messages: true ends the pass there, as
                                       // a finished one (the messages in flight are filed)
    std::int64_t* filed = nullptr;     // counts the messages filed (their index lines written
                                       // or not), for the pass's log line
    bool urlForm = false; // a URL form: what the server says of itself is kept for the next pass
};
