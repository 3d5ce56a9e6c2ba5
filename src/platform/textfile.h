// platform/textfile.h — text-mode files: the one place that knows how a line end is stored.
//
// Files the suite writes store each "\n" as CR LF. Files and standard input read in text mode
// drop a CR that stands right before an LF and end at a Ctrl+Z byte. Console output is not
// text-mode output in this sense: it keeps plain LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Appends `text` to `out` in stored form: every LF becomes CR LF.
void textToStored(std::string_view text, std::string& out);

// The length of the leading run of `bytes` that a text-mode reader copies as it is: up to the
// first LF, CR or Ctrl+Z.
std::size_t textOrdinaryRun(const char* bytes, std::size_t length);

// The lines of a text read whole, each up to and with its LF (the last may have none), as views
// of `text`: what a reader that rewrites or judges a file line by line walks through.
std::vector<std::string_view> textLines(std::string_view text);

// True when `path` names an existing file that may not be written: no write permission bit
// at all (read-only for every user, root included) or refused by the system for this user.
bool textIsReadOnly(const char* path);

// Appends `text` to the file at `path` with a single write, so a line from one process is never
// split by a line from another. With `create` false a missing file is not made (ENOENT); with
// `create` true it is made with `mode` (less the umask). A file with no write permission bit is
// refused with EACCES. Returns 0, or the errno of the failure.
int textAppend(const char* path, std::string_view text, bool create, mode_t mode);

// An output stream to a text file whose every write lands at the file's current end, so lines
// that other processes append meanwhile are never overwritten.
struct TextOut {
    int fd = -1;
    // With `batched` set, written text collects in `pending` and goes to the file with one
    // write once kTextOutBatchSize bytes are held, and at textCloseOut: a program that writes
    // many short lines pays one system call for hundreds of them. Each write still lands at
    // the end of the file and holds whole writes only.
    bool batched = false;
    std::string pending;
};

// Opens `path` for text output, emptied when `truncate` is set, created with `mode` when missing.
// A file with no write permission bit is refused with EACCES and left as it was, for root too.
// Returns true, or false with errno set.
bool textOpenOut(TextOut& out, const char* path, bool truncate, mode_t mode);
// Writes `text` in stored form with one write at the end of the file, or adds it to the batch
// of a batched stream (the batch is written when full). Returns 0 or the errno of the write; a
// batch whose write failed is dropped, never written a second time.
int textWrite(TextOut& out, std::string_view text);
// Writes what a batched stream still holds and closes the stream (a closed stream is accepted).
// Returns 0 or the errno of the first failure.
int textCloseOut(TextOut& out);

// A text-mode input stream over a file descriptor.
struct TextIn {
    int fd = -1;
    bool ownsFd = false;
    bool ended = false; // end of file, a Ctrl+Z or a read error was met
    int error = 0;      // errno of a failed read, 0 otherwise
    std::size_t pos = 0;
    std::size_t len = 0;
    char buf[8192];
};

// Opens `path` for text input. Returns true, or false with errno set.
bool textOpenIn(TextIn& in, const char* path);
// Reads from an open descriptor (standard input, say); the descriptor is not closed.
void textAttachIn(TextIn& in, int fd);
// Size in bytes of the open file as stored, or -1.
long long textInSize(const TextIn& in);
// Closes a stream opened by textOpenIn.
void textCloseIn(TextIn& in);

// Reads like the C library's fgets in text mode: up to `size`-1 characters, stopping after a
// "\n", always terminated. Returns the count stored; 0 at the end of input.
std::size_t textGets(TextIn& in, char* line, std::size_t size);

// Reads one whole line of any length, without its line end, into `line` (NUL bytes kept).
// `hadNewline` tells whether the line was ended by a newline or by the end of input.
// Returns false at the end of input when nothing was read.
bool textGetLine(TextIn& in, std::string& line, bool& hadNewline);
