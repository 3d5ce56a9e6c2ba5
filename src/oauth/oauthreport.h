// oauth/oauthreport.h — the OAuth2 code's messages: to the trace and to standard error.
#pragma once

#include <string>
#include <string_view>

// Writes the formatted text to the trace, then to standard error (the order of every failure
// of the program). The text is our own; outside text goes in through oauthShown first.
void oauthReport(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Outside text (a server's error description, a URL) made safe for a terminal, and cut to a
// length a message can carry.
std::string oauthShown(std::string_view text);
// The same, whole: an address the user must open.
std::string oauthShownWhole(std::string_view text);
