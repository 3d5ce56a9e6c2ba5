// platform/trustedfile.h — reading a file the program trusts (CA certificates): a regular file
// that nobody but its owner, the user or root, may change, opened without waiting and read
// through the very descriptor that was checked.
#pragma once

#include <cstddef>
#include <string>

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

// The words of `problem` for a message: "not a regular file", "writable by others", ...
std::string trustedFileProblemText(TrustedFileProblem problem, int error);
