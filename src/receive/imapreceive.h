// receive/imapreceive.h — one receiving pass over an IMAP mailbox: which messages to fetch, keep
// or remove, their texts filed once, the filed ones removed from the server only once durable.
#pragma once

#include "imap/imapclient.h"
#include "receive/imapsettings.h"
#include "receive/receiveerror.h"

// One pass in the session of `client`, logged in: the mailbox selected (EXAMINE with --keep
// and --check, so nothing changes there) unless it is already, its messages listed by UID and
// RFC822.SIZE, and the record of filed messages (store/uidstate, the journal's discipline of
// every receiver) settled against the listing. Then:
// - a message filed before is left (--keep), or removed (without --keep, or --keep=DAYS once
//   due); one not filed is fetched with BODY.PEEK[] (several per UID FETCH, two in flight), its
//   text streamed to its file, and filed in groups (receive/imapfiling); once a group is
//   durable its messages are removed unless kept: UID STORE +FLAGS.SILENT (\Deleted) and, with
//   UIDPLUS, UID EXPUNGE of exactly them;
// - a message another client flagged \Deleted and that was never filed is left alone: not
//   fetched, never expunged;
// - without UIDPLUS the flagged messages go with one EXPUNGE at the end of the pass, and only
//   when UID SEARCH DELETED, asked just before it, lists no message but filed ones; otherwise
//   the flags stay and a later pass tries again;
// - after a change of UIDVALIDITY a fetched text that matches a file filed under the old one
//   (the same size and CRC-32) is not filed again: it is recorded under its new UID and treated
//   as filed; the old ids are kept in the record until every message is settled anew;
// - --max-size: a larger message stays, named once with its sender and subject (the header
//   fields fetched alone); --check: the new messages counted (newmail.h), nothing changed.
// Returns no failure, or what the disk did, each said: an unusable record (uidRecord), a
// message that could not be filed (filing), an unusable file of messages named as too large
// (largeRecord), an index line not written (indexWrite). A failure of the session (a removal
// refused among them) is left in client.failure, unsaid (the program says it); the messages
// filed until then stay filed. `settings.filed` counts the messages filed.
ReceiveError imapReceivePass(ImapClient& client, const ImapReceiveSettings& settings);
