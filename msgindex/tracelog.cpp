// msgindex/tracelog.cpp — the trace log: where its file lies and how a trace text is appended.
#include "msgindex/tracelog.h"

#include "platform/textfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

std::int16_t dbgEnabled = 1;
char dbgFileName[kTracePathSize] = "";

namespace {

// The separator this platform puts between a directory and a file name; both "/" and "\" are
// taken as separators in the names we are given, since users of the other desktop write "\".
constexpr char kOwnSeparator = '/';

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Stores `folder` + `file` in dbgFileName, or turns tracing off when the path does not fit:
// a cut path would name some other file.
void storeTracePath(std::string_view folder, bool addSeparator) {
    std::string path(folder);
    if (addSeparator) {
        path.push_back(kOwnSeparator);
    }
    path.append(kTraceFileName);
    if (path.size() >= kTracePathSize) {
        dbgFileName[0] = '\0';
        dbgEnabled = 0;
        return;
    }
    std::memcpy(dbgFileName, path.c_str(), path.size() + 1);
}

} // namespace

void dbgFormFileName(const char* programPath) {
    // An empty QUORBEL counts as not set: it names no directory, and reading it as the
    // current one would move the trace away from where the user looks without QUORBEL.
    const char* folder = std::getenv("QUORBEL");
    if (folder != nullptr && folder[0] != '\0') {
        std::string_view dir(folder);
        storeTracePath(dir, !isSeparator(dir.back()));
        return;
    }
    // Beside the program: keep argument 0 up to and with its last separator.
    std::string_view program(programPath != nullptr ? programPath : "");
    std::size_t keep = 0;
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (isSeparator(program[i])) {
            keep = i + 1;
        }
    }
    storeTracePath(program.substr(0, keep), false);
}

void dbgPrintf(const char* format, ...) {
    if (dbgEnabled == 0) {
        return;
    }
    char small[kTraceFormatBuffer];
    std::string large;
    std::string_view text;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        length = 0;
        small[0] = '\0';
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        text = std::string_view(small, static_cast<std::size_t>(length));
    } else {
        large.resize(static_cast<std::size_t>(length));
        std::vsnprintf(large.data(), large.size() + 1, format, again);
        text = large;
    }
    va_end(again);

    // A Ctrl+Z from a server's reply or a message would end the trace file for every reader in
    // text mode, hiding all the lines after it: it is written as a blank.
    if (text.find(kTextEndOfFile) != std::string_view::npos) {
        if (text.data() != large.data()) {
            large.assign(text);
        }
        std::replace(large.begin(), large.end(), kTextEndOfFile, ' ');
        text = large;
    }

    // Never created here: a missing file means tracing is off, and a file that may not be
    // written (no write bit, for root too) turns it off as well, both without a word.
    if (textAppend(dbgFileName, text, false, 0) != 0) {
        dbgEnabled = 0;
    }
}
