// suitelimits.h — every count, length and size that the suite fixes, each with what it limits.
#pragma once

#include <cstddef>

// --- Text files ---
inline constexpr char kTextEndOfFile = 0x1A; // Ctrl+Z: a text-mode reader stops here

// --- Trace log ---
inline constexpr std::size_t kTracePathSize = 1024; // trace file path and its terminator
inline constexpr const char* kTraceFileName = "quorbel.dbg";
