// report/failure.h — how quorbel reports a failure: the trace first, then standard error.
#pragma once

#include "report/exitcodes.h"

// Writes the formatted text to the trace, then the same text to standard error: the order of
// every start-up and cycle failure, of OAuth2's failures (the module calls the program's own),
// and of the per-message failures that let the run go on.
// Under --quiet a pass's waiting date line (report/passheading.h) comes before the text. Only
// reports: the caller returns the failure's exit code up to the program, which ends the run.
void reportFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
