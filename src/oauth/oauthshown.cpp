// oauth/oauthshown.cpp — outside text in the OAuth2 code's messages: made safe for a terminal.
#include "oauth/oauthshown.h"

#include "platform/termtext.h"

namespace {
constexpr std::size_t kShownLimit = 300; // bytes of outside text a message quotes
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
