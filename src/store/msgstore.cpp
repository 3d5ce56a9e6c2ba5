// store/msgstore.cpp — durable filing of a received message file.
#include "platform/atomicfile.h"
#include "platform/fdwrite.h"
#include "store/msgstore.h"

#include "platform/ownfile.h"
#include "platform/textfile.h"
#include "store/checksum.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kHiddenPrefix = ".quorbel-in-";

void writePending(MsgStoreFile& file) {
    if (file.error == 0 && !file.pending.empty()) {
        // Scanned and checked while still in the cache, then written: what the record and the
        // index learn is what the file holds.
        if (!file.header.done) {
            headerScanFeed(file.header, file.pending);
        }
        file.checksum = checksumExtend(file.checksum, file.pending.data(), file.pending.size());
        file.size += file.pending.size();
        file.error = writeAll(file.fd, file.pending.data(), file.pending.size());
    }
    file.pending.clear();
}

// The mode msgStoreCreate gives a file is exactly kMsgFileMode unless the umask or a default
// ACL of the directory narrows it; both are the same for every file of one directory in one
// run, so the first file tells, and only a directory that narrows it pays a mode change for
// each file. Each thread's own (accounts served side by side file into folders of their own).
thread_local std::string exactModeDir;

bool fixMode(int fd, const std::string& mailDir) {
    if (!exactModeDir.empty() && exactModeDir == mailDir) {
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == kMsgFileMode) {
        exactModeDir = mailDir;
        return true;
    }
    return ::fchmod(fd, kMsgFileMode) == 0;
}

// A name that msgNameForAttempt could give: only such names can be taken from a message.
bool couldBeGiven(std::string_view name) {
    return name.size() == kMsgNameLength && name.substr(name.size() - 4) == ".pop";
}

// The key of such a name in MsgStoreFolder::taken: its 8 bytes before ".pop".
static_assert(kMsgNameLength == sizeof(std::uint64_t) + 4);
std::uint64_t nameKey(std::string_view name) {
    std::uint64_t key = 0;
    std::memcpy(&key, name.data(), sizeof key);
    return key;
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

// The file system cannot make unnamed files (NFS, older kernels, some FUSE file systems).
bool tmpfileRefused(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A hidden name no other file has, made exclusively and never through a symbolic link: another
// user who may write the directory can plant names, not take over this file. The random part
// keeps a planted run of names from blocking the fallback.
int createHidden(MsgStoreFile& file, const std::string& mailDir) {
    for (int attempt = 0; attempt < kMsgHiddenNameTries; ++attempt) {
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            random ^= static_cast<unsigned long long>(::getpid()) << 20 ^
                      static_cast<unsigned long long>(attempt);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s%ld-%016llx", kHiddenPrefix,
                      static_cast<long>(::getpid()), random);
        std::string path = mailDir + name;
        int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMsgFileMode);
        if (fd >= 0) {
            file.hiddenPath = path;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` (in the directory `dir`, or AT_FDCWD) names the file open as `fd`, checked
// without following a symbolic link.
bool namesOpenFile(int dir, const char* path, int fd) {
    struct stat byName {};
    struct stat open {};
    return ::fstatat(dir, path, &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           sameFile(byName, open);
}

// The last way to a name where /proc is not mounted and the descriptor cannot be linked:
// the hidden name, checked afterwards to lead to this file and taken back when it does not.
int placeByHiddenName(MsgStoreFile& file, int dir, const char* to) {
    if (file.hiddenPath.empty()) {
        return EPERM;
    }
    if (::linkat(AT_FDCWD, file.hiddenPath.c_str(), dir, to, 0) != 0) {
        return errno;
    }
    if (!namesOpenFile(dir, to, file.fd)) {
        ::unlinkat(dir, to, 0); // someone else's file under our hidden name: never file it
        return EACCES;
    }
    return 0;
}

// The name `to` in the directory `dir` (or AT_FDCWD and a path) for the open file.
int placeAt(MsgStoreFile& file, int dir, const char* to) {
    // linkat never replaces an existing name: EEXIST, even for a name made a moment ago.
    // The descriptor itself first: kernels from 6.10 link it for the process that opened it,
    // which spares each message the walk through /proc; older ones refuse it without a
    // privilege (ENOENT), and /proc's name of the descriptor does it there. A refusal holds
    // for the whole process, so it is asked once, not for every message.
    static std::atomic<bool> emptyPathRefused{false};
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (::linkat(file.fd, "", dir, to, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
        emptyPathRefused.store(true, std::memory_order_relaxed);
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
    if (::linkat(AT_FDCWD, self, dir, to, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    int error = errno;
    if (error != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return error;
    }
    // No /proc and no privilege: the hidden name, where the file has one.
    return placeByHiddenName(file, dir, to);
}

int unplaceAt(MsgStoreFile& file, int dir, const char* to) {
    if (file.fd < 0 || !namesOpenFile(dir, to, file.fd)) {
        return ENOENT;
    }
    return ::unlinkat(dir, to, 0) == 0 ? 0 : errno;
}

// Makes the file of msgStoreCreate in the directory open as `dir`, or by the path `mailDir`
// where `dir` is -1.
bool createIn(MsgStoreFile& file, int dir, const std::string& mailDir) {
    msgStoreClose(file);
    file.error = 0;
    file.pending.clear();
    file.pending.reserve(kMsgStoreBlock + kMsgStoreBlock / 2);
    file.hiddenPath.clear();
    // Read and write: the header is scanned back through this descriptor, never by a name.
    file.fd = dir >= 0 ? ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kMsgFileMode)
                       : ::open(mailDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kMsgFileMode);
    if (file.fd < 0 && tmpfileRefused(errno)) {
        file.fd = createHidden(file, mailDir);
    }
    if (file.fd < 0) {
        return false;
    }
    // The umask may have narrowed the mode in other ways: make it exactly owner read and write.
    if (!fixMode(file.fd, mailDir) || !headerScanBegin(file.header)) {
        int saved = errno;
        msgStoreClose(file);
        errno = saved;
        return false;
    }
    file.size = 0;
    file.checksum = 0;
    return true;
}

} // namespace

MsgStoreFile::MsgStoreFile(MsgStoreFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), error(std::exchange(other.error, 0)),
      pending(std::exchange(other.pending, {})), hiddenPath(std::exchange(other.hiddenPath, {})),
      header(std::exchange(other.header, HeaderScan{})), size(std::exchange(other.size, 0)),
      checksum(std::exchange(other.checksum, 0)) {}

MsgStoreFile& MsgStoreFile::operator=(MsgStoreFile&& other) noexcept {
    if (this != &other) {
        msgStoreClose(*this);
        fd = std::exchange(other.fd, -1);
        error = std::exchange(other.error, 0);
        pending = std::exchange(other.pending, {});
        hiddenPath = std::exchange(other.hiddenPath, {});
        header = std::exchange(other.header, HeaderScan{});
        size = std::exchange(other.size, 0);
        checksum = std::exchange(other.checksum, 0);
    }
    return *this;
}

MsgStoreFile::~MsgStoreFile() {
    msgStoreClose(*this);
}

MsgStoreFolder::MsgStoreFolder(MsgStoreFolder&& other) noexcept
    : known(std::exchange(other.known, false)), taken(std::exchange(other.taken, {})),
      fd(std::exchange(other.fd, -1)) {}

MsgStoreFolder& MsgStoreFolder::operator=(MsgStoreFolder&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        known = std::exchange(other.known, false);
        taken = std::exchange(other.taken, {});
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

MsgStoreFolder::~MsgStoreFolder() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool msgStoreCreate(MsgStoreFile& file, const std::string& mailDir) {
    return createIn(file, -1, mailDir);
}

bool msgStoreCreate(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir) {
    return createIn(file, folder.fd, mailDir);
}

bool msgStoreCanFile(const std::string& mailDir) {
    MsgStoreFile file;
    bool ok = msgStoreCreate(file, mailDir);
    int saved = errno;
    msgStoreClose(file);
    errno = saved;
    return ok;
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

int msgStoreWriteOut(MsgStoreFile& file) {
    writePending(file);
    // The text is whole: its block goes now, not when the file is named, so a group of files
    // waiting for their syncs holds no text.
    std::string().swap(file.pending);
    // The write to disk is started by the job that syncs the file (platform/syncworker), off
    // the thread that receives.
    return file.error;
}

int msgStoreFinish(MsgStoreFile& file) {
    SyncRequest sync;
    int rc = msgStoreFinishAhead(file, sync);
    return rc != 0 ? rc : syncRun({sync}).front();
}

int msgStoreFinishAhead(MsgStoreFile& file, SyncRequest& sync) {
    writePending(file);
    sync = SyncRequest{file.fd, false};
    return file.error;
}

int msgStorePlace(MsgStoreFile& file, const char* to) {
    return placeAt(file, AT_FDCWD, to);
}

int msgStorePlace(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir,
                  const std::string& name) {
    return folder.fd >= 0 ? placeAt(file, folder.fd, name.c_str())
                          : placeAt(file, AT_FDCWD, (mailDir + name).c_str());
}

int msgStoreUnplace(MsgStoreFile& file, const char* to) {
    return unplaceAt(file, AT_FDCWD, to);
}

int msgStoreUnplace(MsgStoreFile& file, const MsgStoreFolder& folder, const std::string& mailDir,
                    const std::string& name) {
    return folder.fd >= 0 ? unplaceAt(file, folder.fd, name.c_str())
                          : unplaceAt(file, AT_FDCWD, (mailDir + name).c_str());
}

void msgStoreClose(MsgStoreFile& file) {
    if (file.fd >= 0) {
        if (!file.hiddenPath.empty() &&
            namesOpenFile(AT_FDCWD, file.hiddenPath.c_str(), file.fd)) {
            ::unlink(file.hiddenPath.c_str());
        }
        ::close(file.fd);
        file.fd = -1;
    }
    file.hiddenPath.clear();
    file.pending.clear();
    headerScanDrop(file.header);
}

int msgStoreSweep(const std::string& mailDir) {
    MsgStoreFolder folder;
    return msgStoreReadFolder(mailDir, folder);
}

int msgStoreReadFolder(const std::string& mailDir, MsgStoreFolder& folder) {
    folder = MsgStoreFolder{};
    // The directory held for the pass is the one read: its names are read through a second
    // descriptor of it.
    folder.fd = ::open(mailDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int listing = folder.fd >= 0 ? ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return 0;
    }
    const std::string_view prefix = kHiddenPrefix;
    int removed = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // A read cut short knows only part of the names: every name is then looked up.
            folder.known = errno == 0;
            break;
        }
        std::string_view name(entry->d_name);
        if (couldBeGiven(name)) {
            folder.taken.insert(nameKey(name));
            continue;
        }
        if (name.substr(0, prefix.size()) != prefix) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ownFileJudge(st, {.forbidden = 0}) == OwnFileDoubt::none &&
            ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    if (!folder.known) {
        folder.taken.clear();
    }
    ::closedir(dir);
    return removed;
}

bool msgStoreNameTaken(const MsgStoreFolder& folder, const std::string& mailDir, const char* name) {
    if (folder.known) {
        return couldBeGiven(name) && folder.taken.count(nameKey(name)) != 0;
    }
    struct stat st {};
    if (folder.fd >= 0) {
        return ::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return ::lstat((mailDir + name).c_str(), &st) == 0;
}

void msgStoreNoteName(MsgStoreFolder& folder, const char* name) {
    if (folder.known && couldBeGiven(name)) {
        folder.taken.insert(nameKey(name));
    }
}

MsgNameBase msgStoreNameBase(const IndexEntry& entry) {
    std::time_t now = std::time(nullptr);
    std::tm received{};
    ::localtime_r(&now, &received);
    return msgNameBase(
        msgNameDate(entry.year, entry.month, entry.day, entry.hour, entry.minute, received));
}

bool msgStoreChooseName(const MsgStoreFolder& folder, const std::string& mailDir,
                        const MsgNameBase& base, const std::vector<std::string>& chosen,
                        std::string& name) {
    char candidate[kMsgNameLength + 1];
    for (int attempt = 0; msgNameForAttempt(base, attempt, candidate); ++attempt) {
        if (msgStoreNameTaken(folder, mailDir, candidate) ||
            std::find(chosen.begin(), chosen.end(), candidate) != chosen.end()) {
            dbgTrace("File exists - incrementing seconds\n");
            continue;
        }
        name = candidate;
        return true;
    }
    return false;
}

int msgStoreSyncDir(const char* path) {
    return atomicSyncFolderOf(path);
}

int msgStoreSyncFolder(const MsgStoreFolder& folder, const std::string& mailDir) {
    if (folder.fd < 0) {
        return atomicSyncFolderOf(mailDir + ".");
    }
    // EINVAL: a file system that cannot sync a directory, as atomicSyncFolderOf takes it.
    return ::fsync(folder.fd) == 0 || errno == EINVAL ? 0 : errno;
}
