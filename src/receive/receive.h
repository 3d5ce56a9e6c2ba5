// receive/receive.h — the receiving steps of a logged-in POP session: fetch, file, index, delete,
// and the QUIT that makes the DELEs take effect, with the record's note of it.
#pragma once

#include "platform/secret.h"
#include "pop/client.h"
#include "pop/session.h"
#include "receive/receiveerror.h"
#include "receive/receivesettings.h"

// Fetches every message the server holds into the mail directory, appends its index line,
// shows its summary and deletes it from the server, over `client`, logged in. When the server
// answers UIDL, a record of filed messages in the mail directory (store/uidstate.h) makes sure
// each is filed once: a recorded message is only deleted (or, with `keep`, left alone). The
// pass ends with QUIT where the dialogue is still in step, its answered QUIT noted in the
// record's journal (the DELEs took effect: their ids leave the record). Returns no failure when
// every message was handled; otherwise what stopped the pass:
// - the dialogue (dialogue, with its PopError): a refused STAT, a reply that does not answer its
//   command, or a transport failure (the connection is then unusable; no QUIT is sent);
// - the pass: a refused DELE, a run of refused RETRs, an unusable UIDL listing or one too long,
//   a refused or unreadable LIST, commands sent ahead left unanswered, an answer out of step;
// - the disk: an unusable record, a message that could not be filed, an unusable file of
//   messages named as too large, an index line not written (the messages are filed), a text
//   that ended short of its announced size.
// A QUIT refused or cut is `quit`, beside the pass's own failure. With `check` set,
// newMailCheck's failures.
ReceiveError receiveMail(PopClient& client, const ReceiveSettings& settings);

// Opens the session of a receiving pass as sessionOpen does (pop/session.h), with what the last
// pass of a URL form learned of the server (store/accountnotes): where its CAPA answer listed
// PIPELINING, the login goes with CAPA, STAT and the listings the pass asks for in one send,
// which receiveMail then reads first; where the notes say the server leaves commands sent ahead
// unanswered, the login too goes one command at a time. A session that had to be opened again
// after commands sent ahead went unanswered leaves that in the notes. The bare form's session
// is sessionOpen's, unchanged.
PopError receiveSessionOpen(PopClient& client, const ServerSettings& server,
                            const LoginSettings& login, const Secret& secret,
                            const ReceiveSettings& settings);
