// platform/trustedfile.cpp — a trusted file: checked through its descriptor, then read.
#include "platform/trustedfile.h"

#include "platform/fdread.h"
#include "platform/ownfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens a file through ownFileOpen, turns its doubt into a problem the caller can report, then
// reads from that same descriptor. The size is checked twice: from `st` before reading, and by
// readAll against the same limit. This overload serves callers with no use for the owner;
// trustedFileProblemText words the result, given the errno stored here.
TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error) {
    TrustedFileOwner owner;
    return trustedFileRead(path, limit, text, error, owner);
}

TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error, TrustedFileOwner& owner) {
    text.clear();
    error = 0;
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd =
        ownFileOpen(path.c_str(), O_RDONLY, 0, {.rootMay = true, .followLink = true}, st, doubt);
    if (fd < 0) {
        // errno is taken only for these first two; for the other doubts the file itself was
        // refused and `error` stays 0.
        switch (doubt) {
        case OwnFileDoubt::none:
            error = errno;
            return TrustedFileProblem::cannotOpen;
        case OwnFileDoubt::unexamined:
            error = errno;
            return TrustedFileProblem::readFailed;
        case OwnFileDoubt::notRegular:
            return TrustedFileProblem::notRegular;
        case OwnFileDoubt::othersOwn:
            return TrustedFileProblem::othersOwn;
        case OwnFileDoubt::othersMode:
        case OwnFileDoubt::moreNames:
            return TrustedFileProblem::othersWrite;
        }
    }
    // Set before size and content are judged, so a tooLarge or empty result leaves it filled too;
    // a failed open leaves it untouched.
    owner = TrustedFileOwner{st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
    // A file of exactly `limit` bytes passes: with a limit of 100, a size of 101 is refused
    // unread.
    if (static_cast<std::size_t>(st.st_size) > limit) {
        ::close(fd);
        return TrustedFileProblem::tooLarge;
    }
    TrustedFileProblem problem = TrustedFileProblem::none;
    ReadAllEnd end = readAll(fd, text, limit);
    if (end == ReadAllEnd::failed) {
        // Saved before the close below, which may change errno.
        error = errno;
        problem = TrustedFileProblem::readFailed;
    } else if (end == ReadAllEnd::tooLarge) {
        problem = TrustedFileProblem::tooLarge; // it grew since fstat
    }
    ::close(fd);
    // Judged by the bytes read, not by st_size, which may be out of date by now.
    if (problem == TrustedFileProblem::none && text.empty()) {
        problem = TrustedFileProblem::empty;
    }
    // Text read before a failure is not handed over.
    if (problem != TrustedFileProblem::none) {
        text.clear();
    }
    return problem;
}

std::string trustedFileProblemText(TrustedFileProblem problem, int error) {
    switch (problem) {
    case TrustedFileProblem::none:
        return "";
    case TrustedFileProblem::cannotOpen:
    case TrustedFileProblem::readFailed:
        return std::strerror(error);
    case TrustedFileProblem::notRegular:
        return "not a regular file";
    case TrustedFileProblem::othersOwn:
        return "owned by another user";
    case TrustedFileProblem::othersWrite:
        return "writable by others";
    case TrustedFileProblem::empty:
        return "empty";
    case TrustedFileProblem::tooLarge:
        return "too large for a file of certificates";
    }
    return "";
}
