// trace/tracelog.h — the trace log: its on/off state, its file's path, and the line writer.
//
// Tracing is on exactly while the trace file exists: it is never created by the programs. The
// file takes the trace only when it is a regular file of the user's own that no one else may
// write, under this one name; a symbolic link, a hard link, a FIFO, a device, another user's
// file or one that others may write turns tracing off with one line that names the file and
// the reason, which the trace log hands to the program's own sayer (dbgSayRefusalWith): it
// writes to no terminal itself.
#pragma once

#include "suitelimits.h"

#include <cstdint>
#include <string_view>

// 1 at start; cleared for the rest of the run by the first trace line that finds the trace
// file missing, not writable or unsafe. Threads read and clear it with atomic loads and stores.
extern std::int16_t dbgEnabled;
// The trace file's path; filled once by dbgFormFileName before the first trace line.
extern char dbgFileName[kTracePathSize];

// Forms dbgFileName from the environment variable QUORBEL (a directory; "/" is added unless
// it ends in "/" or "\") or, when it is not set or empty, from the folder of `programPath`
// (argument 0, up to its last "/" or "\"), with the file name "quorbel.dbg". A path that does
// not fit dbgFileName turns tracing off for the run.
void dbgFormFileName(const char* programPath);

// Appends the formatted text to the trace file when tracing is on, with one write. A Ctrl+Z
// byte in the text is written as a blank, so it cannot end the file for a text-mode reader.
// A missing or read-only trace file turns tracing off silently; an unsafe one (see above)
// turns it off and hands its line to the sayer.
void dbgPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Who says the refusal of an unsafe trace file: `say` gets its words, "Tracing is off: the
// trace file PATH REASON; make it a regular file of your own that only you may write" and a
// newline, at the trace line that met the file, with tracing already off. A program names it
// before its first trace line (quorbel: report/, which writes it to the terminal; brundel
// itself); without one a refusal only turns tracing off.
using DbgRefusalSay = void (*)(std::string_view words);
void dbgSayRefusalWith(DbgRefusalSay say);

// Trace lines of the indexing library and of quorbel: left out of the build without tracing,
// while the arguments are still checked by the compiler. The on/off state is tested here, so
// a run with tracing off pays no call for each of its many lines.
#ifdef SUITE_NOTRACE
inline constexpr bool dbgBuiltIn = false;
#else
inline constexpr bool dbgBuiltIn = true;
#endif
#define dbgTrace(...)                                                                              \
    do {                                                                                           \
        if constexpr (dbgBuiltIn) {                                                                \
            if (__atomic_load_n(&dbgEnabled, __ATOMIC_RELAXED) != 0) {                             \
                dbgPrintf(__VA_ARGS__);                                                            \
            }                                                                                      \
        }                                                                                          \
    } while (0)
