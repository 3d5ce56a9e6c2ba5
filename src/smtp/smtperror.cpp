// smtp/smtperror.cpp — the failures of submission as records.
#include "smtp/smtperror.h"

#include "platform/formatted.h"

#include <cstdarg>

SmtpError smtpFailure(SmtpFailure kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedList(format, args);
    va_end(args);
    // `error` and `net` keep their defaults here, so a caller with an errno to report sets it on
    // the returned record.
    SmtpError failure;
    failure.kind = kind;
    failure.traced = text;
    failure.words = text;
    return failure;
}

SmtpError smtpConnectionFailure(const NetError& net) {
    SmtpError failure;
    failure.kind = SmtpFailure::connection;
    failure.net = net;
    failure.traced = net.traced;
    failure.words = net.words;
    return failure;
}

// Plain appending with no separator: a line break between the two must already be in the strings.
// An empty `later` changes nothing.
void smtpThenFailed(SmtpError& first, const SmtpError& later) {
    first.traced += later.traced;
    first.words += later.words;
}

SmtpError smtpAfter(SmtpError before, const SmtpError& failure) {
    // The cause comes wholly from `failure`; only the strings of `before` survive, so "a" then "b"
    // gives "ab" under `failure`'s kind.
    before.kind = failure.kind;
    before.error = failure.error;
    before.net = failure.net;
    smtpThenFailed(before, failure);
    return before;
}
