// platform/namedlock.cpp — named system lock as an exclusive flock on a private lock file.
#include "platform/namedlock.h"

#include "platform/ownfile.h"
#include "suitelimits.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kSemInvalidHandle = 6;
// The holder line's second line when the lock is held for as long as the holder runs.
constexpr std::string_view kHeldForTheRun = "held for the run\n";

// This machine's name, as the holder line of a lock file gives it; empty when unknown.
std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    return host;
}

// "\SEM\QUORBEL\LOCK" -> "quorbel.lock". Slashes never reach the file name.
std::string lockFileName(const char* name) {
    const char* rest = name;
    if (std::strncmp(rest, "\\SEM\\", 5) == 0 || std::strncmp(rest, "\\sem\\", 5) == 0) {
        rest += 5;
    }
    std::string file;
    for (; *rest != '\0'; ++rest) {
        char c = *rest;
        if (c == '\\' || c == '/') {
            c = '.';
        }
        file += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (file.empty() || file == "." || file == "..") {
        file = "unnamed.lock";
    }
    return file;
}

// A directory of the user's own that no one else may write: the lock cannot be taken from
// under us or redirected through a planted symbolic link.
bool isPrivateDirectory(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// $XDG_RUNTIME_DIR as set: a folder of the user's own that no one else may write, followed
// through a link (the variable is the user's own choice, not a name others could plant).
SemRuntime runtimeState(const char* runtime) {
    if (runtime == nullptr || runtime[0] == '\0') {
        return SemRuntime::unset;
    }
    struct stat st {};
    if (::stat(runtime, &st) != 0) {
        return errno == ENOENT ? SemRuntime::missing : SemRuntime::notOwn;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return SemRuntime::notOwn;
    }
    return SemRuntime::used;
}

} // namespace

SemLockPlace semLockPlace() {
    SemLockPlace place;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    place.runtime = runtimeState(runtime);
    if (place.runtime != SemRuntime::unset) {
        place.runtimeDir = runtime;
    }
    if (place.runtime == SemRuntime::used) {
        place.folder = runtime;
        return place;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    dir += "/quorbel-" + std::to_string(::geteuid());
    place.fallback = dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        place.error = errno;
        return place;
    }
    if (!isPrivateDirectory(dir)) {
        place.error = errno;
        return place;
    }
    place.folder = dir;
    return place;
}

std::string semLockPath(const char* name) {
    SemLockPlace place = semLockPlace();
    std::string dir = place.folder;
    if (dir.empty()) {
        errno = place.error;
        return {};
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir + lockFileName(name);
}

namespace {

// The lock on the file at `path`, made when missing; see semLockInDirectory.
std::uint16_t lockFile(const std::string& path, HSEM* handle) {
    *handle = -1;
    struct stat st {};
    OwnFileDoubt doubt = OwnFileDoubt::none;
    int fd = ownFileOpen(path.c_str(), O_RDWR | O_CREAT, 0600, {.forbidden = 0}, st, doubt);
    if (fd < 0) {
        if (doubt != OwnFileDoubt::none) {
            errno = EACCES;
        }
        return kSemAccessDenied;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR) {
            continue;
        }
        ::close(fd);
        errno = error;
        return error == EWOULDBLOCK ? kSemOwnedElsewhere : kSemAccessDenied;
    }
    *handle = fd;
    return 0;
}

} // namespace

std::uint16_t DosCreateSem(std::uint16_t, HSEM* handle, const char* name) {
    *handle = -1;
    std::string path = semLockPath(name);
    if (path.empty()) {
        return kSemAccessDenied;
    }
    return lockFile(path, handle);
}

std::uint16_t semLockInDirectory(const std::string& dir, const char* fileName, HSEM* handle) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return lockFile(path + fileName, handle);
}

void semNoteHolder(HSEM handle, bool forTheRun) {
    std::string text = std::to_string(::getpid()) + " " + hostName() + "\n";
    if (forTheRun) {
        text += kHeldForTheRun;
    }
    if (::ftruncate(handle, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(handle, text.data(), text.size(), 0);
    }
}

std::string semHolderText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return {};
    }
    char text[kLockHolderTextSize] = {};
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (got <= 0) {
        return {};
    }
    // Digits, a blank, the host name: anything else (an old empty file, stray bytes) names
    // no one, and nothing from the file is shown but digits and a checked name.
    std::string_view line(text, static_cast<std::size_t>(got));
    line = line.substr(0, line.find('\n'));
    std::size_t blank = line.find(' ');
    std::string_view pid = line.substr(0, blank);
    std::string_view host = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isHostChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
    };
    if (pid.empty() || pid.size() > kLockHolderPidDigits ||
        !std::all_of(pid.begin(), pid.end(), isDigit) ||
        !std::all_of(host.begin(), host.end(), isHostChar)) {
        return {};
    }
    std::string holder = "process " + std::string(pid);
    if (!host.empty() && host != hostName()) {
        holder += " on " + std::string(host);
    }
    return holder;
}

bool semHeldForTheRun(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    char text[kLockHolderTextSize] = {};
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    std::string_view lines(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t second = lines.find('\n');
    return second != std::string_view::npos && lines.substr(second + 1) == kHeldForTheRun;
}

std::uint16_t DosCloseSem(HSEM handle) {
    if (handle < 0 || ::close(handle) != 0) {
        return kSemInvalidHandle;
    }
    return 0;
}
