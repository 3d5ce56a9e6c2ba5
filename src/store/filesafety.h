// store/filesafety.h — whether a receiver's mail directory and index file are safe to use,
// judged at start-up before any connection, without opening either.
#pragma once

#include <string>

// What a file is found to be: fit for the run, or refused for one of these reasons.
enum class FileVerdict {
    fine,
    indexFolder,   // the index file's folder does not exist
    indexUnsafe,   // not a regular file, another user's, or others may write it
    indexReadOnly, // it may not be written
};

// The verdict on one file: `verdict` fine lets the run go on; `message` (one line, ended by
// "\n") is a warning when it is fine, the reason for the refusal otherwise, and empty when there
// is nothing to say.
struct FileSafety {
    FileVerdict verdict = FileVerdict::fine;
    std::string message;
};

// A mail directory that other users may write (group or others write permission, with the
// sticky bit or without) or that another user owns gives a warning: such users cannot touch a
// message in flight, but may put files of their own there and, without the sticky bit, remove
// or replace filed ones. `word` is the directory as the user gave it.
FileSafety mailDirSafety(const std::string& mailDir, const std::string& word);

// Why no message file could be made in the mail directory `mailDir` (`error` the errno of the
// attempt; `word` the directory as the user gave it), in one line ended by "\n": what was found
// (missing, not a folder, not writable, full) and the fix. Looks at the directory without
// opening anything in it.
std::string mailDirProblem(const std::string& mailDir, const std::string& word, int error);

// The index file at `path`, looked at without opening it (a FIFO would block an open): a
// missing file whose folder exists is fine (the first index line makes it); a missing folder
// is indexFolder; something other than a regular file (a FIFO, a device, a folder), a file of
// another user, or one that other users may write is indexUnsafe; one that may not be written
// is indexReadOnly with the message "Unable to access output index file".
FileSafety indexFileSafety(const std::string& path);
