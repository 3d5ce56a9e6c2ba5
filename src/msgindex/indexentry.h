// msgindex/indexentry.h — one message's index data and the index line written from it.
#pragma once

#include "platform/textfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct IndexEntry {
    char touser[9];   // recipient's user, at most 8 characters
    char tonode[9];   // recipient's node, at most 8 characters
    char fromuser[9]; // sender's user
    char fromnode[9]; // sender's node
    char filename[9]; // message file's base name up to its first "."
    char filetype[4]; // message file's extension, at most 3 characters
    std::int32_t size;
    std::int16_t month;
    std::int16_t day;
    std::int16_t year; // less 1900 when above 1900
    std::int16_t hour;
    std::int16_t minute;
    // Owned texts: none (nullptr) when the header line was never seen, else a heap block of
    // exactly the text's length plus its terminator, from std::malloc (freeIndexEntry uses
    // std::free). None and empty are both written as nothing.
    char* subject;
    char* reference;
    char* toname;
    char* toaddr;
    char* fromname;
    char* fromaddr;
};

// A new, zero-filled entry owned by the caller (who keeps it in an IndexEntryPtr), or nullptr
// when memory is exhausted.
IndexEntry* newIndexEntry();

// Releases the entry's owned texts and the entry itself; nullptr is accepted.
void freeIndexEntry(IndexEntry* entry);

// Releases an entry held by an IndexEntryPtr.
struct IndexEntryFree {
    void operator()(IndexEntry* entry) const { freeIndexEntry(entry); }
};

// The owner of an entry from newIndexEntry or a header scan: every holder keeps it in one, so
// no path frees it by hand.
using IndexEntryPtr = std::unique_ptr<IndexEntry, IndexEntryFree>;

// Sets the entry's file name fields from the message file name `fileName` (a path is taken
// from its last "/" or "\", leading dots skipped): `filename` its part up to the first ".",
// `filetype` the part after it, each cut to its field.
void setIndexFileName(IndexEntry& entry, std::string_view fileName);

// Makes `entry` the index entry of a message filed in the mail directory as `fileName`: its
// file name fields from that name (setIndexFileName), and the first kMsgNodeChars characters
// of `hostName` as the node of a sender or recipient that has none.
void nameFiledEntry(IndexEntry& entry, std::string_view fileName, std::string_view hostName);

// The message file an index line names, read from its file name fields ("NAME.type", or NAME
// alone when the type is empty), as formatIndexLine wrote them; empty when the line is too
// short to hold them.
std::string indexLineFileName(std::string_view line);

// The index line for `entry` (ended by "\n", the stored form is the text file's business).
// `type` 1 shows the recipient with status "2", 2 the sender with "1", any other value the
// sender with "0". Bytes 01 and Ctrl+Z inside the texts are written as blanks.
std::string formatIndexLine(const IndexEntry& entry, std::int16_t type);

// What an append to the index came to. The index writer says nothing itself: it hands its
// caller the words, which the caller has said (quorbel through report/, trace first; brundel
// itself).
enum class IndexFailure {
    none,
    unnamed, // no entry, or neither stream nor path: nothing to write to, nothing to say
    open,    // no index file could be opened (three attempts), or it is no regular file
    write,   // the line could not be written (a full disk), or the stream refused it
};

struct IndexError {
    IndexFailure kind = IndexFailure::none;
    int number = 0;    // the errno of the open, write or close that failed; 0 for none
    std::string words; // its lines for the terminal, each ended by "\n"; empty when it has
                       // none (unnamed, or a failed write to a stream)
    explicit operator bool() const { return kind != IndexFailure::none; }
};

// Appends the index line for `entry`: to `stream` when one is given (it stays open), else to
// the file at `path`, opened for appending (created when missing) with three attempts 1500 ms
// apart (pauses that a SIGTERM ends as platform/wakesignal's stop rule says, the attempts left
// then made at once), the line going in with one append. Trace lines describe the entry once the
// file is open (or a stream given). After three failed opens, or when the line cannot be written to
// the file opened by path (a full disk), the words are "   Unable to append to index file %s : "
// and the error's text. The file at `path` is opened without blocking and must be a regular
// file; a line that went in only in part is taken back when nothing was appended after it, so
// the index is left as it was (else the words begin with a line that says the index keeps a
// fragment). Returns no error when the line was handed to the index file, else what failed:
// no index file could be used, or the write failed (neither stream nor path, or a failed write
// to a stream, have no words).
IndexError writeIndexEntry(const char* path, TextOut* stream, const IndexEntry* entry,
                           std::int16_t type);

// Appends the index lines of `count` entries to the file at `path` as writeIndexEntry does for
// one, but with one open and one append for all of them, so that no other program's line comes
// between them and a group of messages costs the system calls of one. The entries are traced
// in their order. Returns no error when the lines were handed to the index file, else what
// failed: then none of them was.
IndexError writeIndexEntries(const char* path, const IndexEntry* const* entries,
                             std::size_t count, std::int16_t type);

// How many appends by path have failed in the calling thread: a run that ends early tells by it
// whether a pass lost index lines before it could say so itself.
std::uint64_t indexAppendFailures();
