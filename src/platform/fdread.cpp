// platform/fdread.cpp — reading a file descriptor to its end into a text, within a bound.
#include "platform/fdread.h"

#include "suitelimits.h"

#include <algorithm>
#include <cerrno>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

ReadAllEnd readAll(int fd, std::string& text, std::size_t limit) {
    char buffer[kReadAllPieceBytes];
    std::size_t used = 0; // the part of the buffer that ever held bytes of the file
    ReadAllEnd end = ReadAllEnd::whole;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            end = ReadAllEnd::failed;
            break;
        }
        if (n == 0) {
            break;
        }
        std::size_t got = static_cast<std::size_t>(n);
        used = std::max(used, got);
        if (got > limit || text.size() > limit - got) {
            end = ReadAllEnd::tooLarge;
            break;
        }
        text.append(buffer, got);
    }
    int saved = errno;
    explicit_bzero(buffer, used);
    errno = saved;
    return end;
}
