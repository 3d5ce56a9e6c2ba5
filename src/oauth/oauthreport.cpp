// oauth/oauthreport.cpp — the OAuth2 code's messages: to the trace and to standard error.
#include "oauth/oauthreport.h"

#include "platform/termtext.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr std::size_t kShownLimit = 300; // bytes of outside text a message quotes
}

void oauthReport(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dbgTrace("%s", text);
    std::fflush(stdout);
    std::fputs(text, stderr);
}

std::string oauthShown(std::string_view text) {
    std::string out;
    termAppendShown(out, text.substr(0, kShownLimit));
    if (text.size() > kShownLimit) {
        out += "...";
    }
    return out;
}

std::string oauthShownWhole(std::string_view text) {
    std::string out;
    termAppendShown(out, text);
    return out;
}
