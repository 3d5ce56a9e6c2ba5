// report/failure.h — how quorbel reports a failure and ends: the one exit point of the program.
#pragma once

#include "report/exitcodes.h"

// Flushes standard output and standard error and ends the process with `code`.
[[noreturn]] void quorbelExit(QuorbelExit code);

// Writes the formatted text to the trace, then the same text to standard error: the order of
// every start-up and cycle failure, and of the per-message failures that let the run go on.
void reportFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
