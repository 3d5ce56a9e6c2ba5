// report/failure.cpp — failure reports: the trace, the pass's date line, standard error.
#include "report/failure.h"

#include "platform/formatted.h"
#include "report/passheading.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void reportFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedList(format, args);
    va_end(args);
    reportWords(text, text);
}

void reportWords(std::string_view traced, std::string_view words) {
    if (!traced.empty()) {
        dbgTrace("%.*s", static_cast<int>(traced.size()), traced.data());
    }
    if (words.empty()) {
        return;
    }
    // A failure belongs to its pass: under --quiet its date line comes first, and what the pass
    // said on standard output before it (an address to open, a code to enter) stands before it.
    passHeadingShow();
    std::fflush(stdout);
    std::fwrite(words.data(), 1, words.size(), stderr);
}

void reportRefusal(std::string_view command, int code, std::string_view words) {
    std::string name(command);
    dbgTrace("   %s failed (rc=%d).\n", name.c_str(), code);
    passHeadingShow();
    std::fflush(stdout);
    std::fprintf(stderr, "   %s failed.\n", name.c_str());
    std::fwrite(words.data(), 1, words.size(), stderr);
}

void reportTraceRefusal(std::string_view words) {
    reportWords({}, words);
}
