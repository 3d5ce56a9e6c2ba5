// tests/support/imapserver_support.h — starting the scripted IMAP server for a process test.
//
// The program `imapserver` serves the maildrop FOLDER as one mailbox on 127.0.0.1, port 143
// (--port N for another), inside the socket_wrapper network of DIR exactly as the scripted POP
// server does (tests/support/popserver_support.h: popserverEnv gives the environment, and a
// client reaches it as host "localhost"). Every byte received is appended to DIR/received.bin
// (under TLS the plain bytes) and, as it came over the connection, to DIR/wire.bin.
//
//   imapserver --dir DIR --maildrop FOLDER [--mailbox NAME] [--user U] [--pass P]
//              [--token T] [--sessions N] [--timeout S] [--uidvalidity V] [--deleted FILE]...
//              [--cert FILE --key FILE [--tls-implicit] [--no-starttls]] [--greeting LINE]
//              [faults...]
//
// It takes the options common to the scripted servers as the POP server does
// (tests/servers/serverprogram.h: --listen, --tls-max, --record, --wire, --status, ...).
//
// The mailbox: the folder's regular files (names beginning with "." left out), each given the
// next UID when first seen, in the order of the names; UIDVALIDITY V (1700000000) until a fault
// changes it. UIDs, flags and the next UID last from session to session in DIR/imapstate.txt.
// A message's text is its file with every LF sent as CR LF; RFC822.SIZE counts those octets.
// --deleted FILE: that message starts flagged \Deleted, as if another client had flagged it.
// The mailbox is INBOX (in any case), or NAME exactly as the client must send it (--mailbox).
//
// Commands (any case; arguments as atoms, quoted strings or literals, "{n}" after
// "+ Ready for literal data", "{n+}" without): CAPABILITY (IMAP4rev1, STARTTLS before TLS when
// there is a certificate, AUTH=PLAIN AUTH=LOGIN AUTH=XOAUTH2 AUTH=OAUTHBEARER SASL-IR before
// the login, LITERAL+ ENABLE UTF8=ACCEPT UIDPLUS IDLE), STARTTLS, LOGIN, AUTHENTICATE PLAIN,
// LOGIN, XOAUTH2 and OAUTHBEARER with or without an initial response ("=" for an empty one,
// "*" cancels; a refused token gets the error challenge of RFC 7628, which the client must
// answer before the NO), ENABLE, SELECT and EXAMINE (FLAGS, PERMANENTFLAGS, EXISTS, RECENT,
// UIDVALIDITY, UIDNEXT; EXAMINE read-only), SEARCH and UID SEARCH (ALL, UID set, a sequence
// set, SEEN, UNSEEN, DELETED, UNDELETED, CHARSET x), FETCH and UID FETCH (UID, RFC822.SIZE,
// FLAGS, INTERNALDATE, BODY.PEEK[], BODY.PEEK[HEADER], BODY.PEEK[HEADER.FIELDS (NAMES)],
// BODY[], BODY[HEADER], RFC822; those
// without PEEK set \Seen and the answer shows FLAGS), STORE and UID STORE (FLAGS, +FLAGS,
// -FLAGS, each .SILENT), UID EXPUNGE (only \Deleted messages of the set), EXPUNGE, CLOSE
// (expunges without answers), IDLE (the folder is looked at every 100 ms: a file dropped into
// it is announced as "* n EXISTS"; DONE ends it), NOOP and CHECK (which announce new files the
// same way), LOGOUT. The login is right only for --user/--pass (alice/secret), a bearer token
// only for --token (imap-token-1).
//
// Records: DIR/sessions.txt gets "session K: logout, expunged N" (or "dropped", "cut",
// "silenced", "bye", "timed out", "tls failed: REASON") after each session; DIR/logins.txt
// "session K: LOGIN alice", "session K: AUTHENTICATE PLAIN ir alice" ("ir": with an initial
// response), or "... refused"; DIR/tls.txt "sni NAME" for each handshake.
//
// Faults (every session, or the first only with --faults-once). NAME is a command's name in
// upper case, "UID FETCH" written UID-FETCH, or GREETING for the start of the session:
//   --split-literals        each FETCH answer goes out one byte per write
//   --untagged-noise        "* OK Still here" (and "* n EXISTS" with the count unchanged, once
//                           a mailbox is selected) before every FETCH answer and tagged answer
//   --uid-last              UID comes last in a FETCH answer, after the text
//   --bye-at NAME           "* BYE Server shutting down." in place of the answer, then closes
//   --no-at NAME, --bad-at NAME   answers that command "TAG NO [UNAVAILABLE] NAME refused." or
//                           "TAG BAD NAME refused."
//   --cut-at NAME           closes the connection when that command comes, without a word
//   --silent-at NAME        stops answering when it comes; reads until the client closes
//   --cut-in-text UID       closes in the middle of that message's text
//   --change-uidvalidity K  from session K on: UIDVALIDITY one more, every message a new UID
//                           counted from 1 (as a server does that lost its index)
//   --no-uidplus, --no-idle leave the capability out; the command is then unknown (BAD)
#pragma once

#include "tests/support/popserver_support.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Path of the built imapserver program.
std::string imapserverProgram();

// Starts `imapserver --dir dir args...` in the socket_wrapper network of `dir`
// (startServerProcess), its output in dir/imapserver.out and .err, and waits until it listens on
// its port ("--port", 143). Returns its pid, or -1 when it did not come up within 10 seconds. Stop
// it with stopPopServer, wait for it with waitPopServer.
pid_t startImapServer(const std::string& dir, const std::vector<std::string>& args);

// DIR/sessions.txt and DIR/logins.txt.
std::string imapserverSessions(const std::string& dir);
std::string imapserverLogins(const std::string& dir);
