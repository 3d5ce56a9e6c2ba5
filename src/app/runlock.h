// app/runlock.h — the locks a pass of quorbel holds while it talks to a server.
//
// Which locks a pass takes follows from what it shares with other quorbel processes:
//   - a bare server word (-r host, -s host): the user's lock, as always, so a cycling receiver
//     and the mail reader's sender never talk to the server at the same time;
//   - a receiver in a URL form (pop3://, pop3s://): the lock of its account (host, port and
//     user), so receivers of different accounts cycle side by side;
//   - a receiver of the bare form: also a look at the lock of its account (taken and given back
//     at once), so a receiver that keeps an account's lock for its run (below) is seen by every
//     receiver of that account;
//   - every receiver: also its mail directory's lock (".quorbel.lock" there), so two receivers
//     never file into one mail directory at once, whatever lock places they see;
//   - a receiver of every account (--all-accounts) keeps each account's lock from its first
//     pass for as long as it runs, pauses included: any other receiver of that account gives
//     up at once, told which process to send SIGUSR1 for a pass now;
//   - submission (smtp://, smtps://): no lock; it shares nothing with a receiver.
// Each lock file names its holder (process id and host), so a failure can say who holds it.
#pragma once

#include "app/startup.h"
#include "platform/namedlock.h"

#include <string>
#include <vector>

struct RunLocks {
    HSEM user = -1;    // the user's lock, in the bare form
    HSEM account = -1; // the account's, for a receiver in a URL form, or one kept for the run
    HSEM mailDir = -1; // the mail directory's, for a receiver
    bool accountForTheRun = false;  // `account` is kept from pass to pass (runLockEnd frees it)
    std::string accountPath;        // its lock file
    std::vector<std::string> turns; // lock files whose turn this thread holds (see runLockTake)
    // Why the last runLockTake failed, when not for a lock another process holds for a pass:
    bool heldForTheRun = false; // another receiver keeps a lock for as long as it runs
    bool stopped = false;       // SIGTERM ended a pause or the wait for a turn: no report
};

// The account's key of a receiver in a URL form: the host in lower case and the port spelled
// out ("pop.example.org:995"), whatever the scheme and spelling of the server word. Its lock and
// its record of filed messages (store/uidstate) are both named by it with the user, so every
// spelling of one mailbox shares them. In the bare form: the server word as given, as always.
// For imap:// and imaps:// it names the mailbox too ("imap:mail.example.org/INBOX", the port
// written only when it is neither 143 nor 993), so each mailbox has a record of its own and
// both forms of one server share it.
std::string runAccountKey(const QuorbelRun& run);

// The lock name of an account: "\SEM\QUORBEL\<16 hex digits>\LOCK", a hash of the account's
// key in a URL form (runAccountKey) and the user, so "pop3s://Pop.Example.org" and
// "pop3s://pop.example.org:995" share it; the bare form counts as port 110.
std::string runLockAccountName(const ServerWord& server, const std::string& user);

// Takes the locks of the run's form, trying kLockTries times and pausing kLockRetryPauseMs
// after every failed try (the last one too) while another process holds one; a lock folder or
// file that cannot be used safely fails at once, and so does a lock that its holder keeps for
// its run (`heldForTheRun`: waiting would not help). Always the user's lock, then the
// account's, then the mail directory's, and none is kept after a failed try (but one kept for
// the run), so two receivers cannot each hold one and wait for the other. With `forTheRun`
// (--all-accounts) the account's lock, once taken, stays in `locks` for the passes after.
// Threads of one process (accounts served side by side) that need one lock file take turns at
// it first, without a time limit (a pass of the other ends within its time-outs), so only
// other processes make a try fail. Returns true with `locks` held, or false after reporting
// which lock was not obtained, its holder and what to do, and, for the user's or the account's
// lock when it is not in $XDG_RUNTIME_DIR, why (the variable unset, naming no folder, or no
// folder of the user's own) (exit 10); false without a word (`stopped`) when SIGTERM ended a
// pause or a wait for a turn (platform/wakesignal's stop rule).
bool runLockTake(const QuorbelRun& run, bool forTheRun, RunLocks& locks);

// Releases what `locks` holds for a pass; a cycling receiver does so before its pause. A lock
// kept for the run stays.
void runLockRelease(RunLocks& locks);

// Releases everything, a lock kept for the run too.
void runLockEnd(RunLocks& locks);
