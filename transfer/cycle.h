// transfer/cycle.h — quorbel's run cycle: lock, connect, log in, transfer, quit, pause.
#pragma once

#include "transfer/startup.h"

#include <cstdint>

// Runs the POP dialogue once, or in receive mode with a cycle time for ever, and ends the
// process: exit code 0 after a single pass, or the exit code of the failure that stopped it.
// The lock is held from before the socket is made until after it is closed, and never during
// the pause between cycles.
[[noreturn]] void quorbelCycle(const QuorbelRun& run);

// Sleeps `seconds` whole seconds in full, also when the milliseconds do not fit the 32 bits
// of one sleep call.
void cyclePause(std::int32_t seconds);
