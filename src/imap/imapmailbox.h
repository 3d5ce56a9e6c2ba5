// imap/imapmailbox.h — what a receiver does in one mailbox: SELECT or EXAMINE, the listing of
// its messages by UID, the commands that fetch texts and remove messages, and IDLE.
#pragma once

#include "imap/imapclient.h"

#include <cstdint>
#include <string>
#include <vector>

// Selects the mailbox named `name` (UTF-8, as the server names it: sent in modified UTF-7, or
// as it is after UTF8=ACCEPT), with `readOnly` by EXAMINE, so nothing changes there (no flag,
// no \Recent). Returns true in state selected with client.mailbox filled; false with
// client.failure set: the name cannot be sent (mailboxName), SELECT refused (refused), or no
// UIDVALIDITY in its answer (noUidValidity).
bool imapSelect(ImapClient& client, const std::string& name, bool readOnly);

// One message as the listing gives it.
struct ImapListed {
    std::uint32_t uid = 0;
    std::uint64_t size = 0; // RFC822.SIZE: octets of its text as the server sends it
    bool deleted = false;   // flagged \Deleted (by this receiver before, or by another client)
};

// The messages of the selected mailbox, ascending by UID: UID FETCH 1:* (UID RFC822.SIZE
// FLAGS), nothing asked for an empty mailbox. A response without UID or size names no message
// here (the message stays on the server). Returns false with client.failure set.
bool imapListMessages(ImapClient& client, std::vector<ImapListed>& messages);

// Queues UID FETCH of `uids` (ascending) for their texts, BODY.PEEK[] so no message becomes
// \Seen, with UID and RFC822.SIZE; returns the command's id. The texts go to client.sink.
std::uint32_t imapEnqueueTexts(ImapClient& client, const std::vector<std::uint32_t>& uids);

// Queues UID FETCH of `uid` for the header fields From and Subject (BODY.PEEK[HEADER.FIELDS
// (FROM SUBJECT)]), the text going to client.sink; returns the command's id.
std::uint32_t imapEnqueueHeader(ImapClient& client, std::uint32_t uid);

// The commands that remove a set of messages.
struct ImapRemoval {
    std::uint32_t store = 0;   // UID STORE +FLAGS.SILENT (\Deleted)
    std::uint32_t expunge = 0; // UID EXPUNGE of the same set; 0 without UIDPLUS
};

// Queues UID STORE `uids` +FLAGS.SILENT (\Deleted) and, where the server has UIDPLUS, UID
// EXPUNGE of the same set right behind it (RFC 4315). Their answers may come in either order.
ImapRemoval imapEnqueueRemove(ImapClient& client, const std::vector<std::uint32_t>& uids);

// Queues UID SEARCH DELETED: the UIDs flagged \Deleted, in the command's `found`.
std::uint32_t imapEnqueueSearchDeleted(ImapClient& client);

// Queues EXPUNGE: every message flagged \Deleted goes.
std::uint32_t imapEnqueueExpungeAll(ImapClient& client);

// How an idle wait ended.
enum class ImapIdleEnd {
    newMail, // the server announced a new message (EXISTS beyond the count)
    timeUp,  // the time given ran out
    woken,   // SIGUSR1
    stop,    // SIGTERM: the session is dropped, nothing more sent
    failed,  // client.failure says why (the connection dropped, IDLE refused)
};

// Waits in IDLE (RFC 2177) for at most `milliseconds` in the selected mailbox, until the server
// announces a new message, SIGUSR1 or SIGTERM comes, or the time is up; then DONE ends it and
// its answer is read (but after SIGTERM). Nothing is read while no byte waits, so the wait
// costs nothing; the session's time-out does not bound it. The server must offer IDLE. A
// message the server announced since the last listing (during the pass) ends it before it
// begins (newMail): IDLE would not tell of it again.
ImapIdleEnd imapIdle(ImapClient& client, std::uint64_t milliseconds);
