// platform/trustedfile.h — reading a file the program trusts (CA certificates): a regular file
// that nobody but its owner, the user or root, may change, opened without waiting and read
// through the very descriptor that was checked.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

enum class TrustedFileProblem {
    none,
    cannotOpen,  // the open failed (`error`)
    notRegular,  // a FIFO, a device, a folder
    othersOwn,   // owned by neither the user nor root
    othersWrite, // group or others may write it
    empty,       // holds nothing
    tooLarge,    // longer than the caller's limit
    readFailed,  // a read failed (`error`)
};

// Reads `path` (a symbolic link is followed: the file it names is judged) whole into `text`.
// Returns none with `text` filled, or the first problem found; `error` gets the errno of
// cannotOpen and readFailed. Opened with O_NONBLOCK, so a FIFO or a device named there cannot
// hold the caller.
TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error);

// What the checked descriptor showed of the file read: its owner and permission bits, for a
// caller that trusts some of its contents only to a file nobody else may read.
struct TrustedFileOwner {
    uid_t owner = 0;
    mode_t mode = 0; // the permission bits (07777)
};

// trustedFileRead, also giving the owner and mode of the file read (when the result is none).
TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error, TrustedFileOwner& owner);

// The words of `problem` for a message: "not a regular file", "writable by others", ...
std::string trustedFileProblemText(TrustedFileProblem problem, int error);
