// oauth/oautherror.h — what an OAuth2 step ended with: its kind, the errno behind it, and its
// words, which the module's entry points return to the program; the program says them once
// (report/) and ends with the exit status of the kind (app/exitof). The module prints nothing
// on standard error.
#pragma once

#include "oauth/oauthstatus.h"

#include <string>

struct OauthError {
    OauthStatus kind = OauthStatus::ok;
    int error = 0;     // the host's errno behind it; 0 for none
    std::string words; // for the terminal, in the order they arose; a step that went well may
                       // have words too (the tokens kept in memory are written now)
};

// Words of the step under way, printf-formatted: traced at once, and kept for the entry point
// that ends the step to return (oauthEnded). `error` is the errno behind them, or 0.
void oauthSay(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The step that ended with `kind`, with the words said on the way; they are taken, so the next
// step begins with none.
OauthError oauthEnded(OauthStatus kind);
