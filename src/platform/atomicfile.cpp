// platform/atomicfile.cpp — atomic replace by a private new file and rename, and folder sync.
#include "platform/atomicfile.h"

#include "platform/fdwrite.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder part of `path`: "/" for a name at the root, "." for a bare name.
std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The mkostemp pattern for a new file beside `path`: "." before the base name (so no directory
// search of the folder, a mail reader's or brundel's, ever takes it for one of its files) and
// six random characters after it.
std::string tempPattern(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    static_assert(sizeof "." - 1 + sizeof ".XXXXXX" - 1 == kAtomicReplaceNameExtra);
    return path.substr(0, start) + "." + path.substr(start) + ".XXXXXX";
}

} // namespace

int atomicSyncFolderOf(const std::string& path) {
    int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int rc = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return rc;
}

int atomicReplace(const std::string& path, std::string_view text, const AtomicReplaceRule& rule) {
    std::string temp = tempPattern(path);
    // O_EXCL under a name chosen at random: a link or a file planted beside `path` is never
    // written through, and no planted name can block the write.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int rc = writeAll(fd, text.data(), text.size());
    if (rc == 0 && rule.keepOwner) {
        // Fails harmlessly for a caller who may not give files away: the file is then its own,
        // as it already was.
        [[maybe_unused]] int owned = ::fchown(fd, rule.owner, rule.group);
    }
    if (rc == 0 && ::fchmod(fd, rule.mode) != 0) {
        rc = errno;
    }
    if (rc == 0 && rule.durable && ::fsync(fd) != 0) {
        rc = errno;
    }
    if (::close(fd) != 0 && rc == 0) {
        rc = errno;
    }
    if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        ::unlink(temp.c_str());
        return rc;
    }
    return rule.durable ? atomicSyncFolderOf(path) : 0;
}
