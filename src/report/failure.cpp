// report/failure.cpp — failure reports: the trace, the pass's date line, standard error.
#include "report/failure.h"

#include "report/passheading.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <cstdio>

void reportFailure(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dbgTrace("%s", text);
    // A failure belongs to its pass: under --quiet its date line comes first.
    passHeadingShow();
    std::fputs(text, stderr);
}
