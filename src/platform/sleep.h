// platform/sleep.h — the control program's sleep: suspends the program for a number of
// milliseconds.
#pragma once

#include <cstdint>

// Suspends the calling thread for `milliseconds`. A signal that interrupts the sleep (and whose
// handler returns) does not shorten it: the sleep goes on to its full length.
void DosSleep(std::uint32_t milliseconds);
