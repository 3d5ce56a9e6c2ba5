// platform/wakesignal.h — the signals a background receiver obeys: SIGUSR1 wakes it for a pass
// at once, SIGTERM asks it to stop between messages.
//
// The handlers only set flags; the program looks at them where it can act safely: between
// two messages, and in the pause between two passes, which either signal ends at once. One
// signal reaches every thread that pauses (each account of a receiver of several): SIGUSR1
// ends the pause of each, SIGTERM stops them all.
#pragma once

#include <cstdint>

// Installs the handlers for SIGUSR1 and SIGTERM. Neither ends the process by itself.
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
// once. Other
// signals whose handlers return do not shorten it.
WakeReason wakePause(std::uint64_t milliseconds);
