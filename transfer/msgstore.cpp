// transfer/msgstore.cpp — durable filing of a received message file.
#include "transfer/msgstore.h"
#include "platform/fdwrite.h"

#include "platform/textfile.h"
#include "suitelimits.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writePending(MsgStoreFile& file) {
    if (file.error == 0 && !file.pending.empty()) {
        file.error = writeAll(file.fd, file.pending.data(), file.pending.size());
    }
    file.pending.clear();
}

// The stored form of a line end, as the text-file module (its one owner) gives it.
const std::string& storedLineEnd() {
    static const std::string lineEnd = [] {
        std::string text;
        textToStored("\n", text);
        return text;
    }();
    return lineEnd;
}

// Filesystems without an atomic no-replace rename still have hard links: link() fails with
// EEXIST on a taken name just the same.
int placeByLink(const char* from, const char* to) {
    if (::link(from, to) != 0) {
        return errno;
    }
    ::unlink(from); // the message is safe under its new name; a stale temporary name is harmless
    return 0;
}

} // namespace

bool msgStoreCreate(MsgStoreFile& file, const char* path) {
    file.error = 0;
    file.pending.clear();
    file.pending.reserve(kMsgStoreBlock + kMsgStoreBlock / 2);
    // A new file, never the old one emptied in place: the old name may still be a second link
    // to a filed message (a link fallback whose unlink failed, or a crash between the two),
    // and emptying it would empty that message. A symbolic link planted there is not followed.
    if (::unlink(path) != 0 && errno != ENOENT) {
        return false;
    }
    file.fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMsgFileMode);
    if (file.fd < 0) {
        return false;
    }
    // The umask may have narrowed the mode in other ways: make it exactly owner read and write.
    if (::fchmod(file.fd, kMsgFileMode) != 0) {
        int saved = errno;
        ::close(file.fd);
        file.fd = -1;
        errno = saved;
        return false;
    }
    return true;
}

void msgStoreAddLine(MsgStoreFile& file, std::string_view line) {
    if (file.error != 0) {
        return;
    }
    // A line as the transport hands it out holds no LF: it is copied as it is and its line
    // end added byte by byte, which spares a message's many lines the general conversion.
    if (line.find('\n') == std::string_view::npos) {
        file.pending.append(line);
        for (char c : storedLineEnd()) {
            file.pending.push_back(c);
        }
    } else {
        textToStored(line, file.pending);
        textToStored("\n", file.pending);
    }
    if (file.pending.size() >= kMsgStoreBlock) {
        writePending(file);
    }
}

void msgStoreAddBytes(MsgStoreFile& file, std::string_view bytes) {
    if (file.error != 0) {
        return;
    }
    // Pieces of a line hold no LF: they are copied as they are.
    file.pending.append(bytes);
    if (file.pending.size() >= kMsgStoreBlock) {
        writePending(file);
    }
}

void msgStoreAddLineEnd(MsgStoreFile& file) {
    if (file.error != 0) {
        return;
    }
    file.pending.append(storedLineEnd());
    if (file.pending.size() >= kMsgStoreBlock) {
        writePending(file);
    }
}

int msgStoreFinish(MsgStoreFile& file) {
    writePending(file);
    int rc = file.error;
    if (rc == 0 && ::fsync(file.fd) != 0) {
        rc = errno;
    }
    if (::close(file.fd) != 0 && rc == 0) {
        rc = errno;
    }
    file.fd = -1;
    return rc;
}

void msgStoreDiscard(MsgStoreFile& file, const char* path) {
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
    file.pending.clear();
    ::unlink(path);
}

int msgStorePlace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        return placeByLink(from, to);
    }
    return errno;
}

int msgStoreSyncDir(const char* path) {
    std::string_view whole(path);
    std::size_t slash = whole.rfind('/');
    std::string dir = slash == std::string_view::npos
                          ? std::string(".")
                          : std::string(whole.substr(0, slash == 0 ? 1 : slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}
