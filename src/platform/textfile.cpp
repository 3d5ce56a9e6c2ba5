// platform/textfile.cpp — text-mode files: CR LF on output, CR LF and Ctrl+Z on input.
#include "platform/textfile.h"
#include "platform/fdwrite.h"

#include "suitelimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a batched stream's pending text with one write and empties the batch, whether the
// write succeeded or not: a failed batch is never written a second time.
int writePending(TextOut& out) {
    int rc = out.pending.empty() ? 0 : writeAll(out.fd, out.pending.data(), out.pending.size());
    out.pending.clear();
    return rc;
}

bool hasWriteBit(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) != 0 || (st.st_mode & 0222) != 0;
}

// Reads the next block into the buffer. Returns false at the end of input or on an error.
bool refill(TextIn& in) {
    in.pos = 0;
    in.len = 0;
    for (;;) {
        ssize_t n = ::read(in.fd, in.buf, sizeof in.buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            in.error = n < 0 ? errno : 0;
            in.ended = true;
            return false;
        }
        in.len = static_cast<std::size_t>(n);
        return true;
    }
}

// Empties the stream record without touching its buffer, whose bytes past `len` are never read.
void resetTextIn(TextIn& in, int fd, bool ownsFd) {
    in.fd = fd;
    in.ownsFd = ownsFd;
    in.ended = false;
    in.error = 0;
    in.pos = 0;
    in.len = 0;
}

// The next character in text mode, or -1 at the end of input.
int textGetc(TextIn& in) {
    if (in.ended || (in.pos == in.len && !refill(in))) {
        return -1;
    }
    char c = in.buf[in.pos++];
    if (c == kTextEndOfFile) {
        in.ended = true;
        return -1;
    }
    if (c == '\r') {
        // A CR counts as part of the line end only when an LF follows it at once.
        if (in.pos == in.len && !refill(in)) {
            return '\r';
        }
        if (in.buf[in.pos] == '\n') {
            ++in.pos;
            return '\n';
        }
    }
    return static_cast<unsigned char>(c);
}

} // namespace

// Each search only looks before the stop found by the one before.
std::size_t textOrdinaryRun(const char* bytes, std::size_t length) {
    for (char special : {'\r', '\n', kTextEndOfFile}) {
        const void* found = std::memchr(bytes, special, length);
        if (found != nullptr) {
            length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
        }
    }
    return length;
}

std::vector<std::string_view> textLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

void textToStored(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size() + 8);
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, nl - start));
        out.append("\r\n");
        start = nl + 1;
    }
}

bool textIsReadOnly(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return false;
    }
    return (st.st_mode & 0222) == 0 || ::access(path, W_OK) != 0;
}

int textAppend(const char* path, std::string_view text, bool create, mode_t mode) {
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::open(path, flags, mode);
    if (fd < 0) {
        return errno;
    }
    if (!hasWriteBit(fd)) {
        ::close(fd);
        return EACCES;
    }
    std::string stored;
    textToStored(text, stored);
    int rc = writeAll(fd, stored.data(), stored.size());
    if (::close(fd) != 0 && rc == 0) {
        rc = errno;
    }
    return rc;
}

bool textOpenOut(TextOut& out, const char* path, bool truncate, mode_t mode) {
    // Emptied only once the file is known to be writable: opening with O_TRUNC would empty a
    // read-only file for root before its mode could be looked at.
    out.fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (out.fd < 0) {
        return false;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(out.fd, &st) != 0) {
        error = errno;
    } else if ((st.st_mode & 0222) == 0) {
        error = EACCES;
    } else if (truncate && S_ISREG(st.st_mode) && ::ftruncate(out.fd, 0) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(out.fd);
        out.fd = -1;
        errno = error;
        return false;
    }
    return true;
}

int textWrite(TextOut& out, std::string_view text) {
    if (!out.batched) {
        std::string stored;
        textToStored(text, stored);
        return writeAll(out.fd, stored.data(), stored.size());
    }
    textToStored(text, out.pending);
    return out.pending.size() >= kTextOutBatchSize ? writePending(out) : 0;
}

int textCloseOut(TextOut& out) {
    if (out.fd < 0) {
        out.pending.clear();
        return 0;
    }
    int rc = writePending(out);
    if (::close(out.fd) != 0 && rc == 0) {
        rc = errno;
    }
    out.fd = -1;
    return rc;
}

bool textOpenIn(TextIn& in, const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    resetTextIn(in, fd, fd >= 0);
    return fd >= 0;
}

void textAttachIn(TextIn& in, int fd) {
    resetTextIn(in, fd, false);
}

long long textInSize(const TextIn& in) {
    struct stat st {};
    return ::fstat(in.fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void textCloseIn(TextIn& in) {
    if (in.ownsFd && in.fd >= 0) {
        ::close(in.fd);
    }
    in.fd = -1;
    in.ownsFd = false;
}

std::size_t textGets(TextIn& in, char* line, std::size_t size) {
    std::size_t count = 0;
    while (count + 1 < size) {
        // Copy the run of ordinary bytes in one step; only line ends and Ctrl+Z need care.
        if (!in.ended && in.pos < in.len) {
            std::size_t start = in.pos;
            std::size_t stop = std::min(in.len, in.pos + (size - 1 - count));
            std::size_t run = textOrdinaryRun(in.buf + start, stop - start);
            std::memcpy(line + count, in.buf + start, run);
            in.pos += run;
            count += run;
            if (count + 1 >= size) {
                break;
            }
        }
        int c = textGetc(in);
        if (c < 0) {
            break;
        }
        line[count++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (size > 0) {
        line[count] = '\0';
    }
    return count;
}

bool textGetLine(TextIn& in, std::string& line, bool& hadNewline) {
    line.clear();
    hadNewline = false;
    bool any = false;
    for (;;) {
        if (in.ended || (in.pos == in.len && !refill(in))) {
            return any;
        }
        // Copy the run of ordinary bytes in one step; only line ends and Ctrl+Z need care.
        std::size_t start = in.pos;
        while (in.pos < in.len) {
            char c = in.buf[in.pos];
            if (c == '\n' || c == '\r' || c == kTextEndOfFile) {
                break;
            }
            ++in.pos;
        }
        if (in.pos > start) {
            line.append(in.buf + start, in.pos - start);
            any = true;
        }
        if (in.pos == in.len) {
            continue;
        }
        int c = textGetc(in);
        if (c < 0) {
            return any;
        }
        any = true;
        if (c == '\n') {
            hadNewline = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
}
