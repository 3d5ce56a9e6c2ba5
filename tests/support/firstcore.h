// tests/support/firstcore.h — one core out of a process's CPU set, for a run pinned to a single
// core (a child started after sched_setaffinity inherits it); header only, so the benchmarks
// share it too.
#pragma once

#include <sched.h>

// The set that holds only the first core of `all`.
inline cpu_set_t firstCoreOf(const cpu_set_t& all) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    return one;
}
