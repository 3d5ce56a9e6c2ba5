// platform/wakesignal.h — the signals a background receiver obeys: SIGUSR1 wakes it for a pass
// at once, SIGTERM asks it to stop; and the waits that a SIGTERM ends.
//
// The handlers only set flags (and SIGTERM makes an event descriptor readable); the program looks
// at them where it can act safely: between two messages, in the pause between two passes, which
// either signal ends at once, and in every wait of a pass made through wakeWait, which SIGTERM ends
// as the rule in force (wakeStopRule) says. One signal reaches every thread (each account of a
// receiver of several): SIGUSR1 ends the pause of each, SIGTERM stops them all; each thread has
// its own stop rule.
#pragma once

#include <cstdint>

// Installs the handlers for SIGUSR1 and SIGTERM, and makes the event descriptor (one, kept
// for the run, closed on exec) that SIGTERM makes readable. Neither ends the process by itself.
void wakeInstall();

// Forgets, for the calling thread, the SIGUSR1s that came before: a thread that begins serving
// its account starts with a pass anyway.
void wakeThreadBegin();

// True once SIGTERM came: the run should end at the next point where nothing is half done.
bool wakeStopRequested();

enum class WakeReason {
    timeUp, // the pause ran its full length
    woken,  // SIGUSR1 came (before the pause or during it): a pass should start now
    stop,   // SIGTERM came (before the pause or during it)
};

// Pauses for `milliseconds` on the monotonic clock, or less when SIGUSR1 or SIGTERM comes; a
// SIGUSR1 that came during the calling thread's pass before is not lost but ends the pause at
// once. Other signals whose handlers return do not shorten it.
WakeReason wakePause(std::uint64_t milliseconds);

// How a SIGTERM meets the waits made through wakeWait.
enum class StopRule {
    none,   // they go on as if nothing came (sending, --check, start-up): the rule at first
    atOnce, // nothing is at stake: a wait ends as soon as SIGTERM has come; what had already
            // arrived is still taken, nothing more is waited for
    grace,  // a message's text is under way: a wait goes on until kStopGraceMs after SIGTERM
            // came, so a text on its way can still be filed and its DELE answered; after that
            // it ends at once, whatever is arriving
};

// Puts `rule` in force for the calling thread's waits that follow (a receiver's pass: atOnce as
// it begins).
void wakeStopRule(StopRule rule);

// From now on a stop waits for the grace: atOnce becomes grace; none stays none.
void wakeStopGraceBegins();

// Whether a wait made now ends for SIGTERM as the rule in force says; with `atStake`, as under
// the grace whatever the rule (none aside), for a step that holds something already received
// (a rotated refresh token on its way to the keyring). For the waits that a library makes in
// its own loop (libcurl's transfer, libsecret's calls), which can only ask between their steps.
bool wakeStopDue(bool atStake);

enum class WaitEnd {
    ready,   // the descriptor is ready (or in error: the call that follows tells)
    timeUp,  // `timeoutMs` passed
    stopped, // SIGTERM ended the wait as the stop rule says
    failed,  // poll failed: errno tells why
};

// Waits until `fd` is ready for poll's `events` (POLLIN, POLLOUT), at most `timeoutMs` on the
// monotonic clock (less than 0: without a limit), unless SIGTERM ends it first as the stop rule
// says; with `fd` less than 0 it is a sleep that SIGTERM may end. A SIGTERM that comes while
// it waits ends it at once (the event descriptor its handler writes is watched beside `fd`);
// other signals do not shorten it.
WaitEnd wakeWait(int fd, short events, int timeoutMs);

enum class IdleEnd {
    ready,  // `fd` can be read
    timeUp, // the time ran out
    woken,  // SIGUSR1 came (before the wait or during it): a pass should start now
    stop,   // SIGTERM came (before the wait or during it)
};

// The wait of a receiver that keeps its connection open between passes (IMAP's IDLE): until
// `fd` can be read, at most `milliseconds` on the monotonic clock, unless SIGUSR1 or SIGTERM
// ends it first, whatever the stop rule. A SIGUSR1 that came during the calling thread's pass
// before is used up by it, as by wakePause; one that lands while it waits ends it at once on
// the thread it lands on, and within kIdleWakeSliceMs on every other.
IdleEnd wakeIdle(int fd, std::uint64_t milliseconds);
