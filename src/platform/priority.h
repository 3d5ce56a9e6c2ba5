// platform/priority.h — the scheduling class of the calling process.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t kPrtyScopeThread = 2; // the calling thread, and the threads it
                                                     // makes after (they inherit the class)
inline constexpr std::uint16_t kPrtyClassIdle = 1;   // run only when nothing else wants the CPU
inline constexpr int kPrtyIdleLevelChange = 31;      // to the top level within the class

// Stand-in for the control program's priority call. The idle class makes the process
// SCHED_IDLE; where that is refused, it gets the lowest priority nice allows (19). Other
// classes and the level change are not used by the suite and leave the priority alone.
// Returns 0, or a non-zero code when neither could be set.
std::uint16_t DosSetPrty(std::uint16_t scope, std::uint16_t priorityClass, int levelChange,
                         std::uint16_t id);
