// platform/stdfds.cpp — descriptors 0, 1 and 2 made valid at start-up.
#include "platform/stdfds.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kStandardCount = 3;
bool closedAtStart[kStandardCount] = {};

} // namespace

void stdfdsMakeValid() {
    // In order: while 0 is closed, the open of /dev/null for it takes the lowest free number,
    // which is 0 itself; and so on for 1 and 2.
    for (int fd = 0; fd < kStandardCount; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        closedAtStart[fd] = true;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            // Only when a lower number was free after all: move it where it belongs.
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool stdfdsWasClosed(int fd) {
    return fd >= 0 && fd < kStandardCount && closedAtStart[fd];
}
