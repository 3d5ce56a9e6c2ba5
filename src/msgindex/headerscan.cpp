// msgindex/headerscan.cpp — the header scanner: one message file's header into an index entry.
#include "msgindex/headerscan.h"

#include "platform/decimal.h"
#include "platform/textfile.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using std::string_view;

constexpr string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool startsWith(string_view text, string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Blanks here are the space character only: tabs belong to the value.
string_view trimBlanks(string_view text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

string_view skipBlanksAndTabs(string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    return first == string_view::npos ? string_view{} : text.substr(first);
}

// Replaces an owned text with a heap copy exactly as long as `text`. When memory runs out the
// field keeps its earlier value: a missing text costs the index one column, not the message.
void setText(char*& field, string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        return;
    }
    text.copy(copy, text.size()); // an empty view may hold no pointer: no memcpy from null
    copy[text.size()] = '\0';
    std::free(field);
    field = copy;
}

// Bounded copy into a fixed field: at most N-1 characters, always terminated.
template <std::size_t N> void copyFixed(char (&field)[N], string_view text) {
    std::size_t count = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, count);
    field[count] = '\0';
}

// Reads a decimal number the way the C library's atoi does for these fields: blanks and tabs
// skipped, an optional sign, digits up to the first other character, 0 without digits. A
// number of kHeaderNumberCeiling or more reads as kHeaderNumberCeiling: no field takes one.
long readNumber(string_view text) {
    text = skipBlanksAndTabs(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    std::uint64_t value = 0;
    if (digits > 0 && !readDecimal(text.substr(0, digits), kHeaderNumberCeiling, value)) {
        value = kHeaderNumberCeiling;
    }
    long number = static_cast<long>(value);
    return negative ? -number : number;
}

// A Date number that no calendar or clock has (day 40, hour -1, the year 99999) counts as 0,
// as a word without digits does, so the index never shows a date that cannot be; the file
// name rules treat such a day, hour or minute the same way.
std::int16_t inRangeOrZero(long value, long low, long high) {
    return static_cast<std::int16_t>(value < low || value > high ? 0 : value);
}

// The fields of one party of the message: the sender for From:, the recipient for To:.
struct PartyFields {
    char*& name;
    char*& addr;
    char (&user)[sizeof IndexEntry::touser];
    char (&node)[sizeof IndexEntry::tonode];
};

void scanAddress(string_view value, PartyFields party) {
    // Only the first comment goes; an unclosed one ends the value. A value without one, the
    // usual case, is read where it stands.
    std::string text;
    string_view rest = value;
    std::size_t open = value.find('(');
    if (open != string_view::npos) {
        text = value;
        std::size_t close = text.find(')', open + 1);
        text.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
        rest = text;
    }

    string_view addressPart = rest;
    std::size_t angle = rest.find('<');
    if (angle != string_view::npos) {
        string_view display = trimBlanks(rest.substr(0, angle));
        if (!display.empty() && display.front() == '"' && display.back() == '"') {
            // A lone quote both begins and ends the text: it leaves an empty name.
            display = display.size() >= 2 ? display.substr(1, display.size() - 2) : string_view{};
        }
        setText(party.name, display);
        addressPart = rest.substr(angle + 1);
        addressPart = addressPart.substr(0, addressPart.find('>'));
    }

    string_view address = trimBlanks(addressPart);
    setText(party.addr, address);

    // The user is the first run of characters other than "@"; an address made only of "@"
    // characters (or none) leaves user and node as they were.
    std::size_t userStart = address.find_first_not_of('@');
    if (userStart != string_view::npos) {
        std::size_t at = address.find('@', userStart);
        copyFixed(party.user, address.substr(userStart, at - userStart));
        if (at != string_view::npos) {
            string_view nodeText = address.substr(at + 1);
            nodeText.remove_prefix(std::min(nodeText.find_first_not_of(' '), nodeText.size()));
            if (!nodeText.empty()) {
                copyFixed(party.node, nodeText);
            }
        }
    }

    if (party.name == nullptr) {
        setText(party.name, address);
    }
}

// Splits off the next word, words being separated by runs of blanks. `rest` keeps the blank
// that ended the word. Returns false when no word is left.
bool nextWord(string_view& rest, string_view& word) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == string_view::npos) {
        return false;
    }
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find(' '), rest.size());
    word = rest.substr(0, end);
    rest.remove_prefix(end);
    return true;
}

std::int16_t monthOf(string_view word) {
    if (word.size() >= 3) {
        for (std::size_t m = 0; m < 12; ++m) {
            if (word.substr(0, 3) == kMonthNames.substr(m * 3, 3)) {
                return static_cast<std::int16_t>(m + 1);
            }
        }
    }
    return 1;
}

// A later Date line replaces the whole date: a line that runs out of words or colons fills the
// fields it reached and leaves the others at 0, never mixed with an earlier line's values.
void scanDate(IndexEntry& entry, string_view line) {
    entry.day = entry.month = entry.year = entry.hour = entry.minute = 0;
    // A date without a weekday has no comma: the colon of "Date:" takes its place.
    std::size_t comma = line.find(',');
    string_view rest = line.substr(comma == string_view::npos ? 5 : comma + 1);

    string_view word;
    if (!nextWord(rest, word)) {
        return;
    }
    entry.day = inRangeOrZero(readNumber(word), 1, 31);
    if (!nextWord(rest, word)) {
        return;
    }
    entry.month = monthOf(word);
    if (!nextWord(rest, word)) {
        return;
    }
    long year = inRangeOrZero(readNumber(word), 0, kHeaderLatestYear);
    entry.year = static_cast<std::int16_t>(year > kYearBase ? year - kYearBase : year);
    if (rest.empty()) {
        return;
    }
    rest.remove_prefix(1); // the blank that ended the year
    std::size_t colon = rest.find(':');
    if (colon == string_view::npos) {
        return;
    }
    entry.hour = inRangeOrZero(readNumber(rest.substr(0, colon)), 0, 23);
    string_view minute = rest.substr(colon + 1);
    entry.minute = inRangeOrZero(readNumber(minute.substr(0, minute.find(':'))), 0, 59);
}

// Cuts an owned text longer than `cut`, keeping it a block exactly as long as its text.
void cutText(char*& field, std::size_t cut, const char* fieldName) {
    if (field == nullptr || std::strlen(field) <= cut) {
        return;
    }
    dbgTrace("Truncating %s to %d characters\n", fieldName, static_cast<int>(cut));
    char* old = field;
    field = nullptr;
    setText(field, string_view(old, cut));
    if (field == nullptr) {
        // No memory for the shorter copy: cut the old block in place.
        old[cut] = '\0';
        field = old;
        return;
    }
    std::free(old);
}

void cutEntryTexts(IndexEntry& entry) {
    cutText(entry.subject, kSubjectCut, "subject");
    cutText(entry.reference, kReferenceCut, "reference");
    cutText(entry.toname, kDisplayNameCut, "toname");
    cutText(entry.toaddr, kAddressCut, "toaddr");
    cutText(entry.fromname, kDisplayNameCut, "fromname");
    cutText(entry.fromaddr, kAddressCut, "fromaddr");
}

} // namespace

bool isHeaderEnd(string_view line) {
    return line.find_first_not_of(" \t\r") == string_view::npos;
}

void scanHeaderLine(IndexEntry& entry, string_view line) {
    // Most header lines are of no kind we look at: their first letter already tells.
    if (line.empty() || std::strchr("FTDSI", line.front()) == nullptr) {
        return;
    }
    // A CR that does not end the line (RFC 5322 allows none there) counts as a blank, as it
    // does for the end of the header. Taken as a line end instead, it would make a header line
    // out of text that every other reader of the message, the mail reader among them, sees
    // inside the line before it ("Subject: x<CR>From: forged"); left as it is, it would reach
    // the index fields, and an index line may hold no line-end character inside a field.
    std::string blanked;
    if (line.find('\r') != string_view::npos) {
        blanked.assign(line);
        std::replace(blanked.begin(), blanked.end(), '\r', ' ');
        line = blanked;
    }
    if (startsWith(line, "From:")) {
        dbgTrace(">>FROM\n");
        scanAddress(line.substr(5),
                    {entry.fromname, entry.fromaddr, entry.fromuser, entry.fromnode});
    } else if (startsWith(line, "To:")) {
        dbgTrace(">>TO\n");
        scanAddress(line.substr(3), {entry.toname, entry.toaddr, entry.touser, entry.tonode});
    } else if (startsWith(line, "Date:")) {
        dbgTrace(">>DATE\n");
        scanDate(entry, line);
    } else if (startsWith(line, "Subject:")) {
        dbgTrace(">>SUBJECT\n");
        setText(entry.subject, skipBlanksAndTabs(line.substr(8)));
    } else if (startsWith(line, "In-Reply-To:")) {
        dbgTrace(">>REFERENCE\n");
        setText(entry.reference, skipBlanksAndTabs(line.substr(12)));
    }
}

void fillFileInformation(IndexEntry& entry, const char* path, long long size) {
    constexpr long long most = std::numeric_limits<std::int32_t>::max();
    entry.size = static_cast<std::int32_t>(size < 0 ? 0 : (size > most ? most : size));

    setIndexFileName(entry, path);
}

namespace {

constexpr std::size_t kLongestLine = kHeaderLineBufferSize - 1; // characters a line read holds

// One whole line of the header, its newline taken off: it ends the header or is scanned.
void takeLine(HeaderScan& scan) {
    // A line is text up to its first NUL byte, as it is everywhere in the suite.
    string_view text(scan.line.data(), std::min(scan.line.find('\0'), scan.line.size()));
    if (isHeaderEnd(text)) {
        scan.done = true;
        return;
    }
    dbgTrace("Checking line: %s\n", scan.line.c_str());
    // Standard output is flushed after each examined line; with nothing pending the flush
    // has nothing to do, and testing that first spares its cost on every line.
    if (scan.flushOutput && __fpending(stdout) != 0) {
        std::fflush(stdout);
    }
    scanHeaderLine(*scan.entry, text);
    scan.line.clear();
}

// A character of the line; a line that reaches the length of a line read without its newline
// cannot be indexed.
void addChar(HeaderScan& scan, char c) {
    scan.line.push_back(c);
    if (scan.line.size() >= kLongestLine) {
        scan.rejected = true;
        scan.done = true;
    }
}

// The end of the text: the line so far counts as the last one.
void endText(HeaderScan& scan) {
    if (scan.crHeld) {
        scan.crHeld = false;
        addChar(scan, '\r');
    }
    if (!scan.done && !scan.line.empty()) {
        takeLine(scan);
    }
    scan.done = true;
}

// Reads the file open as `fd` from its current offset into `scan` until its header ends.
void scanFile(HeaderScan& scan, int fd) {
    char buffer[8192];
    while (!scan.done) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // a read error ends the text as the end of the file does
        }
        headerScanFeed(scan, string_view(buffer, static_cast<std::size_t>(n)));
    }
}

long long openFileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string openFailure(const char* path, int error) {
    return std::string("   Unable to open file ") + path + " : " + std::strerror(error) + "\n";
}

// The header of the file open as `fd` into a new entry; `path` names it in the words.
IndexEntryPtr scanOpenFile(int fd, const char* path, bool flushOutput, std::string& why) {
    HeaderScan scan;
    if (!headerScanBegin(scan)) {
        why = openFailure(path, errno);
        return nullptr;
    }
    scan.flushOutput = flushOutput;
    scanFile(scan, fd);
    // The size comes from the open file, so it is that of the file whose header was read.
    return IndexEntryPtr(headerScanFinish(scan, path, openFileSize(fd), why));
}

IndexEntryPtr scanPath(int dirFd, const char* name, const char* path, bool flushOutput,
                       std::string& why) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = openFailure(path, errno);
        return nullptr;
    }
    IndexEntryPtr entry = scanOpenFile(fd, path, flushOutput, why);
    ::close(fd);
    return entry;
}

} // namespace

bool headerScanBegin(HeaderScan& scan) {
    scan = HeaderScan{};
    scan.entry.reset(newIndexEntry());
    return scan.entry != nullptr;
}

void headerScanFeed(HeaderScan& scan, string_view stored) {
    const char* p = stored.data();
    const char* end = p + stored.size();
    while (!scan.done && p < end) {
        if (scan.crHeld) {
            // A CR counts as part of the line end only when an LF follows it at once.
            scan.crHeld = false;
            if (*p == '\n') {
                ++p;
                takeLine(scan);
                continue;
            }
            addChar(scan, '\r');
            continue;
        }
        std::size_t room = kLongestLine - scan.line.size();
        std::size_t run = textOrdinaryRun(p, std::min(room, static_cast<std::size_t>(end - p)));
        if (run > 0) {
            scan.line.append(p, run);
            p += run;
            if (scan.line.size() >= kLongestLine) {
                scan.rejected = true;
                scan.done = true;
            }
            continue;
        }
        char c = *p++;
        if (c == '\n') {
            takeLine(scan);
        } else if (c == '\r') {
            scan.crHeld = true;
        } else {
            endText(scan); // Ctrl+Z: a text-mode reader stops here
        }
    }
}

IndexEntry* headerScanFinish(HeaderScan& scan, const char* path, long long size, std::string& why) {
    endText(scan);
    IndexEntryPtr entry = std::move(scan.entry);
    bool rejected = scan.rejected;
    scan = HeaderScan{};
    if (rejected) {
        why = "   Can't process message: Header line exceeded " +
              std::to_string(kHeaderLineBufferSize) + " characters\n";
        return nullptr;
    }
    cutEntryTexts(*entry);
    dbgTrace("Now processing file information\n");
    dbgTrace("Filename: %s\n", path);
    fillFileInformation(*entry, path, size);
    dbgTrace("Name = '%s', Type = '%s'\n", entry->filename, entry->filetype);
    return entry.release();
}

void headerScanDrop(HeaderScan& scan) {
    scan = HeaderScan{};
}

IndexEntry* parseMessage(const char* path, std::string& why) {
    return scanPath(AT_FDCWD, path, path, true, why).release();
}

IndexEntryPtr parseMessageQuietly(const char* path, std::string& why) {
    return scanPath(AT_FDCWD, path, path, false, why);
}

IndexEntryPtr parseMessageQuietlyAt(int dirFd, const char* name, const char* path,
                                    std::string& why) {
    return scanPath(dirFd, name, path, false, why);
}

IndexEntryPtr parseMessageFd(int fd, const char* path, std::string& why) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        why = openFailure(path, errno);
        return nullptr;
    }
    return scanOpenFile(fd, path, true, why);
}
