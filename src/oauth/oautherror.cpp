// oauth/oautherror.cpp — the words of an OAuth2 step, kept until its entry point returns them.
#include "oauth/oautherror.h"

#include "platform/formatted.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <utility>

namespace {

// One step runs at a time: the program calls the module under one lock (app/oauthlogin), also
// when accounts are served side by side on threads of their own.
OauthError pending;

} // namespace

void oauthSay(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedList(format, args);
    va_end(args);
    // The trace first, as for every failure; the terminal once the step has ended.
    dbgTrace("%s", text.c_str());
    pending.words += text;
    if (error != 0) {
        pending.error = error;
    }
}

OauthError oauthEnded(OauthStatus kind) {
    OauthError ended = std::exchange(pending, OauthError{});
    ended.kind = kind;
    return ended;
}
