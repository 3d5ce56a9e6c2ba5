// platform/fdread.cpp — reading a file descriptor to its end into a text, within a bound.
#include "platform/fdread.h"

#include "platform/secret.h"
#include "suitelimits.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

// Collects a descriptor's bytes piece by piece through a self-wiping buffer, checking each piece
// against the limit before it is appended.
ReadAllEnd readAll(int fd, std::string& text, std::size_t limit) {
    WipedBytes<kReadAllPieceBytes> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.bytes, sizeof buffer.bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ReadAllEnd::failed;
        }
        if (n == 0) {
            return ReadAllEnd::whole;
        }
        std::size_t got = static_cast<std::size_t>(n);
        // The limit also counts what `text` held on entry. Testing `got` first keeps the
        // subtraction from wrapping: with limit 10, 7 bytes held and 4 read, 7 > 6 stops it.
        if (got > limit || text.size() > limit - got) {
            return ReadAllEnd::tooLarge;
        }
        text.append(buffer.bytes, got);
    }
}
