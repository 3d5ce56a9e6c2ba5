// msgindex/headerscan.h — fills an index entry from the header of a message file.
#pragma once

#include "msgindex/indexentry.h"

#include <string>
#include <string_view>

// Scans the header of the message file at `path` and returns a new entry owned by the caller
// (who keeps it in an IndexEntryPtr), or nullptr when the file cannot be scanned, with `why`
// set to the words for the terminal (ended by a newline), which the caller has said: the scanner
// writes none itself.
IndexEntry* parseMessage(const char* path, std::string& why);

// The same for a message file open for reading as `fd`, read from its start: the header is the
// one this descriptor's file holds, whatever a name leads to meanwhile. `path` stands for the
// file in messages and the trace and gives the entry's file name and type. `fd` stays open.
// Returns the entry in its owner, empty with `why` set as parseMessage says when the file cannot
// be scanned.
IndexEntryPtr parseMessageFd(int fd, const char* path, std::string& why);

// A header scanned while its message is stored: it is fed the bytes of the file as stored, in
// pieces of any size, and reads them by the same text-mode rules as parseMessage reads a file
// (a CR LF ends a line, a Ctrl+Z ends the text, a line of kHeaderLineBufferSize - 1 characters
// without its newline rejects the message), so the entry is the one a read-back would give.
// Once the header ends, further bytes cost nothing.
struct HeaderScan {
    IndexEntryPtr entry;
    std::string line;        // the line read so far, its newline not yet met
    bool crHeld = false;     // the last byte fed was a CR: an LF next makes it a line end
    bool done = false;       // the header ended: its end line, the end of the text, a long line
    bool rejected = false;   // a header line too long: the message cannot be indexed
    bool flushOutput = true; // flush standard output after each examined line, as a scan of a
                             // file does; a worker thread that shares no terminal order turns
                             // it off
};

// Starts a scan with a new, empty entry. Returns false with errno set when memory runs out.
bool headerScanBegin(HeaderScan& scan);

// Scans the next stored bytes of the message.
void headerScanFeed(HeaderScan& scan, std::string_view stored);

// Ends the scan at the end of the text: the last line without its newline is scanned, the
// texts are cut and the file information set from `path` and the stored `size`. Returns the
// entry (the caller keeps it in an IndexEntryPtr), or nullptr when a header line was too long
// (`why` then holds the words for the terminal, ended by a newline). The scan is empty
// afterwards.
IndexEntry* headerScanFinish(HeaderScan& scan, const char* path, long long size, std::string& why);

// Drops a scan that will not be finished and frees its entry.
void headerScanDrop(HeaderScan& scan);

// Scans the header of the message file at `path` like parseMessage, but flushes no output: for
// scans on worker threads whose words are said in order afterwards. Returns the entry, or
// nullptr with `why` set.
IndexEntryPtr parseMessageQuietly(const char* path, std::string& why);

// The same for the file `name` in the directory open as `dirFd` (AT_FDCWD: the current one),
// which spares the system the walk of the whole path for each file; `path` names it in
// the words and gives the entry's file name and type.
IndexEntryPtr parseMessageQuietlyAt(int dirFd, const char* name, const char* path,
                                    std::string& why);

// The scanner's rules for one header line, `line` without its line end: a From:, To:, Date:,
// Subject: or In-Reply-To: line at the start of the line fills its fields of `entry` (replacing
// what an earlier line of its kind left, as the repeated-line rules say); any other line is
// ignored. Texts are not cut here; parseMessage cuts them once the header is read.
void scanHeaderLine(IndexEntry& entry, std::string_view line);

// True when `line` (without its line end) ends the header: empty, or only blanks, tabs and
// carriage returns.
bool isHeaderEnd(std::string_view line);

// Sets size, filename and filetype from the message file's path and its size as stored
// (a negative size, an unknown one, gives 0).
void fillFileInformation(IndexEntry& entry, const char* path, long long size);
