// tests/fuzz/fuzzsupport.h — what the fuzz targets share: a scratch folder, a watch on open
// descriptors and a trace sink.
#pragma once

#include "trace/tracelog.h"

#include <cstdio>
#include <string>

// A private scratch folder for this process (in memory when /dev/shm is there), made on the
// first call and removed when the process ends.
const std::string& fuzzScratchDir();

// Removes every entry of the scratch folder, so one input's files never meet the next one's.
void fuzzClearScratch();

// The descriptors open at one moment, so a call that leaves one open can be caught.
struct FuzzOpenDescriptors {
    bool open[256] = {}; // descriptors above these are not looked after
};
FuzzOpenDescriptors fuzzNoteDescriptors();

// The first descriptor open now that was not open at `before`, or -1.
int fuzzNewDescriptor(const FuzzOpenDescriptors& before);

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
