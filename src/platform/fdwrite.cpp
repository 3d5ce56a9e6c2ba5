// platform/fdwrite.cpp — writing a whole buffer to a file descriptor.
#include "platform/fdwrite.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}
