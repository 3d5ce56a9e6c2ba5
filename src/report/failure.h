// report/failure.h — how quorbel reports a failure: the trace first, then standard error.
#pragma once

#include <string_view>

// Writes the formatted text to the trace, then the same text to standard error: the order of
// every start-up and cycle failure, of OAuth2's failures (the module calls the program's own),
// and of the per-message failures that let the run go on.
// Under --quiet a pass's waiting date line (report/passheading.h) comes before the text. Only
// reports: the caller returns the failure's error up to the program, which ends the run.
void reportFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure whose words a module returned (net/neterror.h): `traced` to the trace, then, under
// --quiet after the pass's waiting date line, `words` to standard error. Empty `words` (a wait
// that SIGTERM ended) are only traced.
void reportWords(std::string_view traced, std::string_view words);

// A refused command, said by the program, which knows its exit status `code`: the trace line
// "   COMMAND failed (rc=CODE).", then on standard error, under --quiet after the pass's waiting
// date line, "   COMMAND failed." and `words` (the server's answer and what to do, or nothing).
void reportRefusal(std::string_view command, int code, std::string_view words);

// The trace file's refusal (trace/tracelog.h, dbgSayRefusalWith): `words` to standard error
// alone, the trace being what refused them; under --quiet after the pass's waiting date line.
void reportTraceRefusal(std::string_view words);
