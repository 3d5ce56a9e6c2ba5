// msgindex/indexentry.cpp — the index entry's life and the index line written from it.
#include "msgindex/indexentry.h"

#include "platform/wakesignal.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kFieldSeparator = '\x01'; // parts the free texts of the line for the mail reader
constexpr std::size_t kIndexLineReserve = 256; // room for a usual line without growing
// The line's fixed text fields are "%-8s" each, a blank after each: the file name's two fields
// come after the empty one and the user and node fields.
constexpr std::size_t kIndexFieldWidth = 8;
constexpr std::size_t kIndexNameColumn = 3 * (kIndexFieldWidth + 1);
constexpr std::size_t kIndexTypeColumn = kIndexNameColumn + kIndexFieldWidth + 1;

// Copies at most the field's width of `text` into a fixed text field of the entry.
template <std::size_t N> void copyField(char (&field)[N], std::string_view text) {
    std::size_t count = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, count);
    field[count] = '\0';
}

// Appends `value` in decimal as printf's "%<width>ld" does, or "%0<width>ld" with `zeroPad`:
// the sign first, then zeros up to the width, or blanks before the sign. Written out here, as
// formatting is most of the cost of an index line.
void appendNumber(std::string& out, long value, std::size_t width, bool zeroPad) {
    char digits[24];
    std::size_t count = 0;
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = count + (value < 0 ? 1 : 0);
    std::size_t padding = length < width ? width - length : 0;
    if (!zeroPad) {
        out.append(padding, ' ');
    }
    if (value < 0) {
        out.push_back('-');
    }
    if (zeroPad) {
        out.append(padding, '0');
    }
    std::reverse(digits, digits + count);
    out.append(digits, count);
}

// Appends a text from the message or the entry, with each byte that would break the line
// for the mail reader written as a blank: 01 would start a new field, and Ctrl+Z would end
// the index file for every reader in text mode, hiding every later line.
void appendClean(std::string& out, const char* text) {
    if (text == nullptr) {
        return;
    }
    std::size_t start = out.size();
    out.append(text);
    char* end = out.data() + out.size();
    for (char* p = out.data() + start; p != end; ++p) {
        if (*p == kFieldSeparator || *p == kTextEndOfFile) {
            *p = ' ';
        }
    }
}

// Pads (or not) like "%-8s" after cleaning the text.
void appendField(std::string& out, const char* text) {
    std::size_t start = out.size();
    appendClean(out, text);
    std::size_t written = out.size() - start;
    if (written < kIndexFieldWidth) {
        out.append(kIndexFieldWidth - written, ' ');
    }
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void traceEntry(const IndexEntry& e, std::int16_t type) {
    dbgTrace("Writing Message (type = %d):\n", type);
    dbgTrace("  Filename  = \"%s\"\n", e.filename);
    dbgTrace("  Filetype  = \"%s\"\n", e.filetype);
    dbgTrace("  Size      = %ld\n", static_cast<long>(e.size));
    dbgTrace("  From User = \"%s\"\n", e.fromuser);
    dbgTrace("  From Node = \"%s\"\n", e.fromnode);
    dbgTrace("  To User   = \"%s\"\n", e.touser);
    dbgTrace("  To Node   = \"%s\"\n", e.tonode);
    dbgTrace("  Date      = %02d/%02d/%02d\n", e.month, e.day, e.year);
    dbgTrace("  Time      = %02d:%02d\n", e.hour, e.minute);
    dbgTrace("  Subject   = \"%s\"\n", orEmpty(e.subject));
    dbgTrace("  Reference = \"%s\"\n", orEmpty(e.reference));
    dbgTrace("  From Name = \"%s\"\n", orEmpty(e.fromname));
    dbgTrace("  To Name   = \"%s\"\n", orEmpty(e.toname));
    dbgTrace("  From Addr = \"%s\"\n", orEmpty(e.fromaddr));
    dbgTrace("  To Addr   = \"%s\"\n", orEmpty(e.toaddr));
}

// Opens the index file at `path` for appending, made with kIndexFileMode when missing. Never
// blocks (a FIFO or a device put there since start-up is refused, not waited on) and takes
// only a regular file that has a write permission bit (none counts as read-only for root too).
// Returns the descriptor, or -1 with `error` set.
int openIndexForAppend(const char* path, int& error) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    kIndexFileMode);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    } else if ((st.st_mode & 0222) == 0) {
        error = EACCES;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Appends `stored` at the end of the file open as `fd`. A write that stops part-way (a full
// disk) has its bytes taken back when nothing was appended after them, so the next line does
// not glue onto a fragment; `takenBack` is false when a fragment had to stay. Returns 0 or the
// errno of the failed write.
int appendWhole(int fd, const std::string& stored, bool& takenBack) {
    takenBack = true;
    std::size_t done = 0;
    off_t start = -1;
    int error = 0;
    while (done < stored.size()) {
        ssize_t n = ::write(fd, stored.data() + done, stored.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (start < 0) {
            // With O_APPEND the offset after the write is the end of the bytes just written.
            start = ::lseek(fd, 0, SEEK_CUR) - n;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 || done == 0) {
        return error;
    }
    struct stat st {};
    off_t end = start + static_cast<off_t>(done);
    takenBack = start >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end &&
                ::lseek(fd, 0, SEEK_CUR) == end && ::ftruncate(fd, start) == 0;
    return error;
}

} // namespace

IndexEntry* newIndexEntry() {
    return static_cast<IndexEntry*>(std::calloc(1, sizeof(IndexEntry)));
}

void freeIndexEntry(IndexEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    std::free(entry->subject);
    std::free(entry->reference);
    std::free(entry->toname);
    std::free(entry->toaddr);
    std::free(entry->fromname);
    std::free(entry->fromaddr);
    std::free(entry);
}

void setIndexFileName(IndexEntry& entry, std::string_view fileName) {
    std::size_t separator = fileName.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        fileName.remove_prefix(separator + 1);
    }
    fileName.remove_prefix(std::min(fileName.find_first_not_of('.'), fileName.size()));
    std::size_t dot = fileName.find('.');
    copyField(entry.filename, fileName.substr(0, dot));
    copyField(entry.filetype,
              dot == std::string_view::npos ? std::string_view{} : fileName.substr(dot + 1));
}

void nameFiledEntry(IndexEntry& entry, std::string_view fileName, std::string_view hostName) {
    setIndexFileName(entry, fileName);
    std::string_view node = hostName.substr(0, kMsgNodeChars);
    if (entry.tonode[0] == '\0') {
        copyField(entry.tonode, node);
    }
    if (entry.fromnode[0] == '\0') {
        copyField(entry.fromnode, node);
    }
}

std::string indexLineFileName(std::string_view line) {
    if (line.size() <= kIndexTypeColumn + kIndexFieldWidth) {
        return "";
    }
    auto field = [line](std::size_t column) {
        std::string_view text = line.substr(column, kIndexFieldWidth);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    std::string name(field(kIndexNameColumn));
    std::string_view type = field(kIndexTypeColumn);
    if (!type.empty()) {
        name.append(".").append(type);
    }
    return name;
}

std::string formatIndexLine(const IndexEntry& entry, std::int16_t type) {
    const char* user = entry.fromuser;
    const char* node = entry.fromnode;
    const char* name = entry.fromname;
    const char* addr = entry.fromaddr;
    char status = '0';
    if (type == 1) {
        user = entry.touser;
        node = entry.tonode;
        name = entry.toname;
        addr = entry.toaddr;
        status = '2';
    } else if (type == 2) {
        status = '1';
    }

    // The fixed columns, "%-8s %-8s %-8s %-8s %-8s %6ld  %02d/%02d/%02d %02d:%02d %-4s %c   %c %c "
    // with the texts cleaned first; a value wider than its field pushes the rest right.
    std::string line;
    line.reserve(kIndexLineReserve);
    appendField(line, "");
    line.push_back(' ');
    appendField(line, user);
    line.push_back(' ');
    appendField(line, node);
    line.push_back(' ');
    appendField(line, entry.filename);
    line.push_back(' ');
    appendField(line, entry.filetype);
    line.push_back(' ');
    appendNumber(line, entry.size, 6, false);
    line.append("  ");
    appendNumber(line, entry.year, 2, true);
    line.push_back('/');
    appendNumber(line, entry.month, 2, true);
    line.push_back('/');
    appendNumber(line, entry.day, 2, true);
    line.push_back(' ');
    appendNumber(line, entry.hour, 2, true);
    line.push_back(':');
    appendNumber(line, entry.minute, 2, true);
    // " %-4s %c   %c %c   " of "", ' ', ' ' and the status.
    line.append("            ");
    line.push_back(status);
    line.append("   ");

    appendClean(line, name);
    line.push_back(kFieldSeparator);
    appendClean(line, entry.subject);
    line.push_back(kFieldSeparator);
    appendClean(line, entry.reference);
    line.push_back(kFieldSeparator);
    appendClean(line, addr);
    line.push_back('\n');
    return line;
}

namespace {

IndexError failureOf(IndexFailure kind, int number = 0) {
    IndexError error;
    error.kind = kind;
    error.number = number;
    return error;
}

// Appends by path that failed: read by the run cycle (indexAppendFailures). Each thread's own:
// accounts served side by side each count their own pass's.
thread_local std::uint64_t appendFailures = 0;

// Appends the lines of `entries` to the index file at `path` with one write; see
// writeIndexEntry.
IndexError appendToIndexFile(const char* path, const IndexEntry* const* entries,
                             std::size_t count, std::int16_t type) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines += formatIndexLine(*entries[i], type);
    }

    // The mail reader may hold the file at this moment: give it time to let go. Only the open
    // is tried again: a write that failed half-way must not leave a second copy of the line.
    // A SIGTERM ends the pauses as the stop rule says (filing after a text: the grace, so a
    // reader that lets go soon still gets the lines in); the tries left are then made at once.
    int fd = -1;
    IndexError failure = failureOf(IndexFailure::open);
    bool stopped = false;
    for (int attempt = 0; attempt < kIndexOpenAttempts && fd < 0; ++attempt) {
        fd = openIndexForAppend(path, failure.number);
        if (fd < 0 && (failure.number == EISDIR || failure.number == ENXIO)) {
            break; // no pause turns it into a regular file
        }
        if (fd < 0 && !stopped) {
            stopped = wakeWait(-1, 0, kIndexRetryPauseMs) == WaitEnd::stopped;
        }
    }
    if (fd >= 0) {
        for (std::size_t i = 0; i < count; ++i) {
            traceEntry(*entries[i], type);
        }
        std::string stored;
        textToStored(lines, stored);
        bool takenBack = true;
        failure = failureOf(IndexFailure::write, appendWhole(fd, stored, takenBack));
        if (::close(fd) != 0 && failure.number == 0) {
            failure.number = errno;
        }
        if (failure.number == 0) {
            return {};
        }
        if (!takenBack) {
            failure.words = std::string("   Index file ") + path +
                            " keeps part of a line that could not be taken back - rebuild the "
                            "index with brundel\n";
        }
    }
    failure.words += std::string("   Unable to append to index file ") + path + " : " +
                     std::strerror(failure.number) + "\n";
    ++appendFailures;
    return failure;
}

} // namespace

IndexError writeIndexEntry(const char* path, TextOut* stream, const IndexEntry* entry,
                           std::int16_t type) {
    if (entry == nullptr || (stream == nullptr && path == nullptr)) {
        return failureOf(IndexFailure::unnamed);
    }
    if (stream != nullptr) {
        traceEntry(*entry, type);
        if (textWrite(*stream, formatIndexLine(*entry, type)) != 0) {
            return failureOf(IndexFailure::write, errno);
        }
        return {};
    }
    return appendToIndexFile(path, &entry, 1, type);
}

std::uint64_t indexAppendFailures() {
    return appendFailures;
}

IndexError writeIndexEntries(const char* path, const IndexEntry* const* entries,
                             std::size_t count, std::int16_t type) {
    if (path == nullptr || count == 0) {
        return count == 0 ? IndexError{} : failureOf(IndexFailure::unnamed);
    }
    return appendToIndexFile(path, entries, count, type);
}
