// receive/receive.h — the receiving steps of a logged-in POP session: fetch, file, index, delete.
#pragma once

#include "pop/capa.h"
#include "receive/receiveuid.h"
#include "report/exitcodes.h"

#include <cstdint>

struct LineConnection;
struct NewMailCount;

// What the login learned of the server's capabilities: whether commands may be pipelined.
// The URL forms ask CAPA at login (`asked`); the bare form asks none there, and receiving asks
// it once it knows there are two messages or more.
struct LoginCapabilities {
    bool asked = false;
    PopCapabilities answer{};
};

// What one receiving pass is asked to do, and for whom.
struct ReceiveSettings {
    MailAccount account; // the mail directory, the index and the account of the record
    KeepPolicy keep;     // --keep, --keep=DAYS
    LoginCapabilities capa;
    long long maxSize = 0;             // --max-size: larger messages stay on the server; 0: none
    NewMailCount* check = nullptr;     // --check: the count goes here; nothing is fetched,
                                       // deleted or recorded (receive/newmail.h)
    bool (*stopRequested)() = nullptr; // asked between messages: true ends the pass there, as
                                       // a finished one (the messages in flight are filed)
    bool* deletesNoted = nullptr;      // set when the record's journal noted a DELE the server
                                       // accepted: once QUIT is answered, uidQuitAnswered
    bool* quitSent = nullptr;          // set when the pass sent QUIT with its last DELEs: the
                                       // session then reads its answer (pop/session.h)
    std::int64_t* filed = nullptr;     // counts the messages filed (their index lines written
                                       // or not), for the pass's log line
};

// Fetches every message the server holds into the mail directory, appends its index line,
// shows its summary and deletes it from the server. When the server answers UIDL, a record
// of filed messages in the mail directory (store/uidstate.h) makes sure each is filed once:
// a recorded message is only deleted (or, with `keep`, left alone). Returns kExitOk when every
// message was handled; otherwise the exit code of what stopped the pass:
// - the dialogue: a refused STAT (108), a refused DELE (110), a run of refused RETRs (116), an
//   unusable UIDL listing (34), a refused or unreadable LIST (46), a reply that does not answer
//   its command (206), commands sent ahead left unanswered (208), an answer out of step (209),
//   or a transport failure (200 to 205: the connection is then unusable);
// - the disk: an unusable record (32), a message that could not be filed (36), an unusable
//   file of messages named as too large (45), an index line not written (114: the messages are
//   filed), a text that ended short of its announced size (207).
// With `check` set, newMailCheck's codes. Which of these still end the session with QUIT, so
// the DELEs the server accepted take effect, is passEndsWithQuit's rule (pop/session.h).
QuorbelExit receiveMail(LineConnection& conn, const ReceiveSettings& settings);
