// platform/ownfile.cpp — opening a file of the user's own safely and judging it by its descriptor.
#include "platform/ownfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// One open and one fstat feed the verdict: ownFileOpen hands the descriptor's own stat data to
// ownFileJudge, which tests type, owner, mode and link count in turn and stops at the first
// failure.
OwnFileDoubt ownFileJudge(const struct stat& st, const OwnFileRule& rule) {
    if (!S_ISREG(st.st_mode)) {
        return OwnFileDoubt::notRegular;
    }
    if (st.st_uid != ::geteuid() && !(rule.rootMay && st.st_uid == 0)) {
        return OwnFileDoubt::othersOwn;
    }
    // With the default mask 022, mode 0664 leaves 020 and fails, while 0644 leaves 0 and passes; a
    // mask of 0 accepts every mode.
    if ((st.st_mode & rule.forbidden) != 0) {
        return OwnFileDoubt::othersMode;
    }
    if (rule.oneName && st.st_nlink != 1) {
        return OwnFileDoubt::moreNames;
    }
    return OwnFileDoubt::none;
}

int ownFileOpen(const char* path, int flags, mode_t mode, const OwnFileRule& rule, struct stat& st,
                OwnFileDoubt& doubt) {
    doubt = OwnFileDoubt::none;
    flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (rule.followLink ? 0 : O_NOFOLLOW);
    int fd = (flags & O_CREAT) != 0 ? ::open(path, flags, mode) : ::open(path, flags);
    if (fd < 0) {
        return -1;
    }
    doubt = ::fstat(fd, &st) != 0 ? OwnFileDoubt::unexamined : ownFileJudge(st, rule);
    if (doubt != OwnFileDoubt::none) {
        // close may overwrite errno, and for unexamined the caller needs the one fstat set.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
