// oauth/oauthshown.cpp — outside text in the OAuth2 code's messages: made safe for a terminal.
#include "oauth/oauthshown.h"

#include "platform/termtext.h"
#include "suitelimits.h"

std::string oauthShown(std::string_view text) {
    std::string out;
    termAppendShown(out, text.substr(0, kOauthShownLimit));
    if (text.size() > kOauthShownLimit) {
        out += "...";
    }
    return out;
}

std::string oauthShownWhole(std::string_view text) {
    std::string out;
    termAppendShown(out, text);
    return out;
}
