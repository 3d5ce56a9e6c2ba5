// platform/fdread.h — reading a file descriptor to its end into a text, within a bound.
#pragma once

#include <cstddef>
#include <string>

enum class ReadAllEnd {
    whole,    // the end of the file was reached
    failed,   // a read failed: errno says why
    tooLarge, // the text would pass the caller's limit (a file grown since it was measured)
};

// Appends what `fd` holds from its offset to its end to `text`, read in pieces; an interrupted
// read is tried again. Stops at the first failed read, or before a piece would take `text` past
// `limit` bytes; what `text` then holds is a part the caller drops. The piece buffer is wiped
// before it returns, so a file of secrets (a token file) leaves no copy on the stack.
ReadAllEnd readAll(int fd, std::string& text, std::size_t limit);
