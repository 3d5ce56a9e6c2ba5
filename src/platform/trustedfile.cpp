// platform/trustedfile.cpp — a trusted file: checked through its descriptor, then read.
#include "platform/trustedfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error) {
    TrustedFileOwner owner;
    return trustedFileRead(path, limit, text, error, owner);
}

TrustedFileProblem trustedFileRead(const std::string& path, std::size_t limit, std::string& text,
                                   int& error, TrustedFileOwner& owner) {
    text.clear();
    error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return TrustedFileProblem::cannotOpen;
    }
    struct stat st {};
    TrustedFileProblem problem = TrustedFileProblem::none;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        problem = TrustedFileProblem::readFailed;
    } else if (!S_ISREG(st.st_mode)) {
        problem = TrustedFileProblem::notRegular;
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        problem = TrustedFileProblem::othersOwn;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = TrustedFileProblem::othersWrite;
    } else if (static_cast<std::size_t>(st.st_size) > limit) {
        problem = TrustedFileProblem::tooLarge;
    }
    owner = TrustedFileOwner{st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
    char buffer[8192];
    while (problem == TrustedFileProblem::none) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            problem = TrustedFileProblem::readFailed;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(got) > limit) {
            problem = TrustedFileProblem::tooLarge; // it grew since fstat
        } else {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (problem == TrustedFileProblem::none && text.empty()) {
        problem = TrustedFileProblem::empty;
    }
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
