// app/cycle.h — quorbel's run cycle: lock, connect, log in, transfer, quit, pause.
#pragma once

#include "app/startup.h"
#include "platform/wakesignal.h"
#include "report/exitcodes.h"

#include <cstdint>

// Runs the dialogue once, or in receive mode with a cycle time until the run ends, and returns
// the exit code it ends with: 0 after a single pass, or the exit code of the failure that
// stopped it (its message and the pass's date line are out by then). A cycling receiver of a
// URL form goes on after a passing failure (app/exitkind.h), waiting as cycleWaitSeconds says;
// the bare form ends on any failure. A receiver wakes for a pass on SIGUSR1 and ends with 0 on
// SIGTERM, between messages or in the pause; a wait of the pass (the name lookup, the lock, the
// password command or the OAuth2 token, the connect, TLS, every answer) ends on it at once until
// a text is under way, and kStopGraceMs after it from then on (platform/wakesignal's stop rule),
// and a pass cut short so says so once, and that index lines were lost when it could not. --check
// ends with 0 when there is new mail, 1 when there is none. The locks of the form (app/runlock.h)
// are held from before the socket is made until after it is closed, never during the pause between
// cycles, and never when this returns. In the URL forms each pass after the first looks the
// server's name up again (run.addresses), and keeps the addresses it had when that fails. No pass
// starts sooner than the LOGIN-DELAY of the server's CAPA after the last login (app/loginpace.h),
// SIGUSR1 or not.
QuorbelExit quorbelCycle(QuorbelRun& run);

// The pause before the next pass after `failuresInARow` failed passes: the cycle time after a
// pass that went well and after a first failure; then doubled for each further failure, up to
// kCycleFailureWaitLongestSeconds, though never shorter than the cycle time itself.
std::int32_t cycleWaitSeconds(std::int32_t cycleSeconds, int failuresInARow);

// Sleeps `seconds` whole seconds in full, also when the milliseconds do not fit the 32 bits
// of one sleep call, unless SIGUSR1 or SIGTERM ends the pause early (see wakePause).
WakeReason cyclePause(std::int32_t seconds);
