// app/runlock.h — the locks a pass of quorbel holds while it talks to a server.
//
// Which locks a pass takes follows from what it shares with other quorbel processes:
//   - a bare server word (-r host, -s host): the user's lock, as always, so a cycling receiver
//     and the mail reader's sender never talk to the server at the same time;
//   - a receiver in a URL form (pop3://, pop3s://): the lock of its account (host, port and
//     user), so receivers of different accounts cycle side by side;
//   - every receiver: also its mail directory's lock (".quorbel.lock" there), so two receivers
//     never file into one mail directory at once, whatever lock places they see;
//   - submission (smtp://, smtps://): no lock; it shares nothing with a receiver.
// Each lock file names its holder (process id and host), so a failure can say who holds it.
#pragma once

#include "app/startup.h"
#include "platform/namedlock.h"

#include <string>

struct RunLocks {
    HSEM first = -1;   // the user's lock or the account's, when the form takes one
    HSEM mailDir = -1; // the mail directory's, for a receiver
};

// The account's key of a receiver in a URL form: the host in lower case and the port spelled
// out ("pop.example.org:995"), whatever the scheme and spelling of the server word. Its lock and
// its record of filed messages (store/uidstate) are both named by it with the user, so every
// spelling of one mailbox shares them. In the bare form: the server word as given, as always.
// For imap:// and imaps:// it names the mailbox too ("imap:mail.example.org/INBOX", the port
// written only when it is neither 143 nor 993), so each mailbox has a record of its own and
// both forms of one server share it.
std::string runAccountKey(const QuorbelRun& run);

// The lock name of an account in a URL form: "\SEM\QUORBEL\<16 hex digits>\LOCK", a hash of the
// account's key (runAccountKey) and the user, so "pop3s://Pop.Example.org" and
// "pop3s://pop.example.org:995" share it.
std::string runLockAccountName(const ServerWord& server, const std::string& user);

// Takes the locks of the run's form, trying kLockTries times and pausing kLockRetryPauseMs
// after every failed try (the last one too) while another process holds one; a lock folder or
// file that cannot be used safely fails at once. Always the first lock before the mail
// directory's, and neither is kept after a failed try, so two receivers cannot each hold one
// and wait for the other. Returns true with `locks` held, or false after reporting which lock
// was not obtained, its holder and what to do, and, for the user's or the account's lock when
// it is not in $XDG_RUNTIME_DIR, why (the variable unset, naming no folder, or no folder of
// the user's own) (exit 10); false without a word
// when SIGTERM ended a pause (platform/wakesignal's stop rule).
bool runLockTake(const QuorbelRun& run, RunLocks& locks);

// Releases what `locks` holds; a cycling receiver does so before its pause.
void runLockRelease(RunLocks& locks);
