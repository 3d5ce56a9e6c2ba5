// oauth/oauthshown.h — outside text in the OAuth2 code's messages: made safe for a terminal.
// The messages themselves are returned to the program (oauth/oautherror).
#pragma once

#include <string>
#include <string_view>

// Outside text (a server's error description, a URL) made safe for a terminal, and cut to a
// length a message can carry.
std::string oauthShown(std::string_view text);
// The same, whole: an address the user must open.
std::string oauthShownWhole(std::string_view text);
