// tests/servers/steptext.h — the escapes in the TEXT of a step of a scripted server or a probe.
#pragma once

#include <string>

// What becomes of a backslash escape other than \r, \n, \xHH and \\.
enum class OtherEscapes {
    decode, // \t \a \0 as those bytes, any other "\c" as c: the scripted POP server's steps
    keep,   // left as they stand: the IMAP probe's, where "\Deleted" is a flag
};

// `text` with its escapes \r, \n, \xHH and \\ decoded, and the others as `others` says. A
// backslash at the end stays.
std::string stepText(const std::string& text, OtherEscapes others);
