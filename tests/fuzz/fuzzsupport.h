// tests/fuzz/fuzzsupport.h — what the fuzz targets share: a scratch folder, a caught exit and a
// trace sink.
#pragma once

#include "msgindex/tracelog.h"

#include <cstdio>
#include <string>

// A private scratch folder for this process (in memory when /dev/shm is there), made on the
// first call and removed when the process ends.
const std::string& fuzzScratchDir();

// Removes every entry of the scratch folder, so one input's files never meet the next one's.
void fuzzClearScratch();

// Runs `body` (a call into code that may end the process through exit()) and returns -1 when
// it returned, or the exit code it asked for. Only in targets linked with -Wl,--wrap=exit
// (catchexit.cpp).
// While `body` runs, exit() unwinds back here instead of ending the process, so the locals of
// the frames in between are destroyed and a leak found afterwards is a real one. Descriptors
// that `body` left open are closed when it exited.
int fuzzCatchExit(void (*body)(void*), void* context);

// The first descriptor open now that was not open when the last fuzzCatchExit began, or -1:
// after a body that returned normally, such a descriptor is one it leaked.
int fuzzLeftOpenDescriptor();

// The standard output of the process goes to /dev/null: the targets print summaries by design.
void fuzzSilenceStdout();

// A trace file of this process's own beside the scratch folder, emptied at each call so a long
// run never fills the disk; removed when the process ends.
const char* fuzzTraceSinkPath();

// Tracing on, into the sink: trace lines are formatted and written, so their formats meet the
// fuzzed bytes. (A device such as /dev/null is not a trace file the log accepts.) Inline, so
// targets that have no trace log need not link it.
inline void fuzzTraceToSink() {
    std::snprintf(dbgFileName, sizeof dbgFileName, "%s", fuzzTraceSinkPath());
    dbgEnabled = 1;
}
