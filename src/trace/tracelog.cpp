// trace/tracelog.cpp — the trace log: where its file lies and how a trace text is appended.
#include "trace/tracelog.h"

#include "platform/consolelines.h"
#include "platform/ownfile.h"
#include "platform/textfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

std::int16_t dbgEnabled = 1;
char dbgFileName[kTracePathSize] = "";

namespace {

// The separator this platform puts between a directory and a file name; both "/" and "\" are
// taken as separators in the names we are given, since users of the other desktop write "\".
constexpr char kOwnSeparator = '/';

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Turns tracing off; threads that trace at once may all find the file gone.
void traceOff() {
    __atomic_store_n(&dbgEnabled, static_cast<std::int16_t>(0), __ATOMIC_RELAXED);
}

// The thread's console prefix ("[work] ") before each line it begins, so the lines of accounts
// served side by side tell whose they are. A trace text may end in the middle of a line.
thread_local bool traceAtLineStart = true;

std::string_view withLinePrefixes(std::string_view text, std::string& room) {
    const std::string& prefix = consoleLinesPrefix();
    if (prefix.empty() || text.empty()) {
        return text;
    }
    std::string led;
    for (char c : text) {
        if (traceAtLineStart) {
            led += prefix;
        }
        led += c;
        traceAtLineStart = c == '\n';
    }
    room = std::move(led);
    return room;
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
        traceOff();
        return;
    }
    std::memcpy(dbgFileName, path.c_str(), path.size() + 1);
}

// Why the trace file at dbgFileName may not take the trace, or nullptr when it may.
const char* unsafeTraceReason(OwnFileDoubt doubt) {
    switch (doubt) {
    case OwnFileDoubt::none:
        return nullptr;
    case OwnFileDoubt::unexamined:
        return "cannot be examined";
    case OwnFileDoubt::notRegular:
        return "is not a regular file";
    case OwnFileDoubt::othersOwn:
        return "belongs to another user";
    case OwnFileDoubt::othersMode:
        return "may be written by other users";
    case OwnFileDoubt::moreNames:
        return "is a hard link to another file";
    }
    return nullptr;
}

// The program's sayer of a refusal; set before the threads start, read by any of them.
std::atomic<DbgRefusalSay> refusalSay{nullptr};

// Turns tracing off and has the program say why, once: the user made the file to trace and
// would otherwise look in vain for a trace that someone else may have planted the file to read.
void refuseTraceFile(const char* reason) {
    traceOff();
    DbgRefusalSay say = refusalSay.load(std::memory_order_acquire);
    if (say == nullptr) {
        return;
    }
    std::string words = std::string("Tracing is off: the trace file ") + dbgFileName + " " +
                        reason + "; make it a regular file of your own that only you may write\n";
    say(words);
}

// Opens the trace file for one append, or returns -1 with tracing turned off. A link is not
// followed (it could lead the trace into another user's file) and the open never blocks (a
// FIFO would hang the program before its first step); the checks are made on the descriptor
// itself, so the file cannot be swapped between the check and the write.
int openTraceFile() {
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    // A second name in a shared folder can lead to any file of the user's own: one name only.
    int fd = ownFileOpen(dbgFileName, O_WRONLY | O_APPEND, 0, {.oneName = true}, st, doubt);
    if (fd < 0 && doubt != OwnFileDoubt::none) {
        refuseTraceFile(unsafeTraceReason(doubt));
        return -1;
    }
    if (fd < 0) {
        if (errno == ELOOP) {
            refuseTraceFile("is a symbolic link");
        } else if (errno == ENXIO || errno == EISDIR) {
            refuseTraceFile("is not a regular file");
        } else {
            // Missing or not writable: tracing is off without a word, as it always was.
            traceOff();
        }
        return -1;
    }
    // No write bit at all: read-only for root too, and silently off like a missing file.
    if ((st.st_mode & 0222) == 0) {
        ::close(fd);
        traceOff();
        return -1;
    }
    return fd;
}

} // namespace

void dbgSayRefusalWith(DbgRefusalSay say) {
    refusalSay.store(say, std::memory_order_release);
}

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
    if (__atomic_load_n(&dbgEnabled, __ATOMIC_RELAXED) == 0) {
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
    std::string led;
    text = withLinePrefixes(text, led);

    // Never created here: a missing file means tracing is off.
    TextOut out;
    out.fd = openTraceFile();
    if (out.fd < 0) {
        return;
    }
    int written = textWrite(out, text);
    if (textCloseOut(out) != 0 || written != 0) {
        traceOff();
    }
}
