// tests/receive/fsfault.cpp — a preloaded library that records and breaks quorbel's filing steps.
//
// Preloaded before socket_wrapper, it sees every open, fsync, linkat, link and write of the
// process and every line sent to the server. FSFAULT_LOG names a file that gets one line per
// event, in the order they happened: "sync-file PATH" (a file with no name yet shows as
// "DIR/(unnamed)"), "sync-dir PATH", "place TO" (a name given from a descriptor), "link FROM
// TO", "send TEXT" (a command line sent, without its CR LF); a sync made on another thread than
// the program's own (in the background) has " (background)" after its path. FSFAULT_MODE breaks
// or slows calls, counted from the STAT command on (start-up calls do not count):
//   open-fail:K      the K-th open of a message file (unnamed or hidden) fails with EACCES
//   no-tmpfile       every open with O_TMPFILE fails with EOPNOTSUPP, as on NFS
//   place-fail:K     the K-th name given from a descriptor fails with EIO
//   place-race:K     just before the K-th name is given, another process "creates" it
//   sync-file-fail:K the K-th fsync of a regular file fails with EIO
//   sync-dir-fail:K  the K-th fsync of a directory fails with EIO
//   index-full:K     the K-th write to a file named "*.idx" fails with ENOSPC, as do all later
//   index-short:K    the K-th write to a "*.idx" file writes half its bytes and the next one
//                    fails with ENOSPC; later ones succeed (the disk had room again)
//   journal-sync-fail:K the K-th fdatasync of the record's journal ("*.jnl") fails with EIO
//   slow-sync:MS     every fsync made in the background first waits MS milliseconds, as on a
//                    slow disk; the opens of message files are logged too ("open DIR")
// The process is refused io_uring, so its syncs come through fsync and fdatasync here.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Fault {
    std::string kind;
    int nth = 0;
};

Fault faultWanted() {
    Fault fault;
    const char* mode = std::getenv("FSFAULT_MODE");
    if (mode == nullptr) {
        return fault;
    }
    std::string text = mode;
    std::size_t colon = text.find(':');
    fault.kind = text.substr(0, colon);
    fault.nth = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    return fault;
}

// Set once STAT is sent: the calls of start-up are never counted, so K counts the calls of the
// receiving steps alone. Read by the thread of background syncs too.
std::atomic<bool> armed = false;

bool inBackground() {
    return ::syscall(SYS_gettid) != ::getpid();
}

// True when this call is the one `kind` breaks; `seen` counts the calls of that kind.
bool breaksNow(const char* kind, int& seen) {
    if (!armed) {
        return false;
    }
    ++seen;
    Fault fault = faultWanted();
    return fault.kind == kind && fault.nth == seen;
}

void logEvent(const std::string& line) {
    const char* path = std::getenv("FSFAULT_LOG");
    if (path == nullptr) {
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    return n < 0 ? std::string("?") : std::string(path, static_cast<std::size_t>(n));
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The syncs must pass through fsync and fdatasync below to be seen and broken; io_uring would
// make them in the kernel. So the process is refused io_uring, as a container may refuse it,
// and quorbel makes its syncs on its threads instead.
__attribute__((constructor)) void refuseIoUring() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{sizeof program / sizeof program[0], program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        std::fputs("fsfault: cannot refuse io_uring\n", stderr);
        std::abort();
    }
}

int openSeen = 0;
int placeSeen = 0;
int indexWriteSeen = 0;
int syncFileSeen = 0;
int syncDirSeen = 0;
int journalSyncSeen = 0;

// The path `path` names in the directory `dir` (AT_FDCWD: as it is), for the log.
std::string pathIn(int dir, const char* path) {
    if (dir == AT_FDCWD || path[0] == '/') {
        return path;
    }
    std::string folder = pathOf(dir);
    return std::strcmp(path, ".") == 0 ? folder + "/" : folder + "/" + path;
}

// What an open of `path` (a full path, or one ended by "/" for the directory itself) with
// `flags` is made to do: 0 to go on, else -1 with errno set.
int opening(const std::string& path, int flags) {
    bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    bool hidden = path.find("/.quorbel-in-") != std::string::npos && (flags & O_CREAT) != 0;
    if ((tmpfile || hidden) && breaksNow("open-fail", openSeen)) {
        errno = EACCES;
        return -1;
    }
    if (tmpfile && faultWanted().kind == "no-tmpfile") {
        errno = EOPNOTSUPP;
        return -1;
    }
    if ((tmpfile || hidden) && armed && faultWanted().kind == "slow-sync") {
        logEvent("open " + (path.size() > 1 && path.back() == '/'
                                ? path.substr(0, path.size() - 1)
                                : path.substr(0, path.rfind('/'))));
    }
    return 0;
}

mode_t modeOf(int flags, va_list args) {
    bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    return (flags & O_CREAT) != 0 || tmpfile ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (opening(path, flags) != 0) {
        return -1;
    }
    return real(path, flags, mode);
}

// A message file made in the mail directory held open: as open above, by the path it names.
int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (opening(pathIn(dir, path), flags) != 0) {
        return -1;
    }
    return real(dir, path, flags, mode);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    struct stat st {};
    bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    std::string path = pathOf(fd);
    if (!isDir && st.st_nlink == 0) {
        path = path.substr(0, path.rfind('/')) + "/(unnamed)";
    }
    bool background = inBackground();
    logEvent((isDir ? "sync-dir " : "sync-file ") + path + (background ? " (background)" : ""));
    if (Fault fault = faultWanted(); background && armed && fault.kind == "slow-sync") {
        ::usleep(static_cast<useconds_t>(fault.nth) * 1000);
    }
    if (isDir ? breaksNow("sync-dir-fail", syncDirSeen)
              : breaksNow("sync-file-fail", syncFileSeen)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    std::string path = pathOf(fd);
    bool journal = path.size() > 4 && path.compare(path.size() - 4, 4, ".jnl") == 0;
    if (journal && breaksNow("journal-sync-fail", journalSyncSeen)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    bool fromDescriptor = std::strncmp(from, "/proc/self/fd/", 14) == 0 || from[0] == '\0';
    if (!fromDescriptor) {
        return real(fromDir, from, toDir, to, flags);
    }
    logEvent("place " + pathIn(toDir, to));
    if (breaksNow("place-fail", placeSeen)) {
        errno = EIO;
        return -1;
    }
    Fault fault = faultWanted();
    if (fault.kind == "place-race" && fault.nth == placeSeen) {
        int fd = ::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t written = ::write(fd, "racer\r\n", 7);
            (void)written;
            ::close(fd);
        }
    }
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    static auto real = next<int (*)(const char*, const char*)>("link");
    logEvent(std::string("link ") + from + " " + to);
    return real(from, to);
}

ssize_t write(int fd, const void* data, size_t length) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    std::string path = armed ? pathOf(fd) : std::string();
    bool index = path.size() > 4 && path.compare(path.size() - 4, 4, ".idx") == 0;
    if (index) {
        ++indexWriteSeen;
        Fault fault = faultWanted();
        if (fault.kind == "index-full" && indexWriteSeen >= fault.nth) {
            errno = ENOSPC;
            return -1;
        }
        if (fault.kind == "index-short" && indexWriteSeen == fault.nth) {
            return real(fd, data, length / 2);
        }
        if (fault.kind == "index-short" && indexWriteSeen == fault.nth + 1) {
            errno = ENOSPC;
            return -1;
        }
    }
    return real(fd, data, length);
}

ssize_t send(int fd, const void* data, size_t length, int flags) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    std::string all(static_cast<const char*>(data), length);
    // Pipelined commands leave in one send: each line is an event of its own.
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end;
        std::string text = all.substr(start, end - start);
        start = end + 1;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Message text never goes out in receive mode; a short command line is all there is.
        if (text.size() < 64) {
            logEvent("send " + text);
        }
        if (text.rfind("stat", 0) == 0) {
            armed = true;
        }
    }
    return real(fd, data, length, flags);
}

} // extern "C"
