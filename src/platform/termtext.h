// platform/termtext.h — text from outside made safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `text` to `out` with every control character shown as "?": C0 (below 32), DEL, and
// C1 (128 to 159) both as a single byte, which an 8-bit terminal obeys (0x9B starts an escape
// sequence), and in its UTF-8 form C2 80 to C2 9F, which UTF-8 terminals obey as well. A
// complete UTF-8 sequence is kept whole, so letters of other languages show as they are.
void termAppendShown(std::string& out, std::string_view text);

// `text` as termAppendShown writes it, for a message that shows outside text (a server's reply,
// a word of the command line) on its own.
std::string termShown(std::string_view text);
