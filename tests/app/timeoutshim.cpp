// tests/app/timeoutshim.cpp — preloaded into a program by a test: records the time-out
// options it sets on its sockets and shortens the receive time-out and the waits of poll.
//
// TIMEOUT_SHIM_LOG names a file that gets one line per option: "keepalive 1",
// "rcvtimeo MS" (the time-out the program asked for, in milliseconds). TIMEOUT_SHIM_MS, when
// set, replaces the receive time-out the program asked for, so a test need not wait 10 minutes.
// Load it ahead of socket_wrapper, which it calls on to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

void record(const char* what, long value) {
    const char* path = std::getenv("TIMEOUT_SHIM_LOG");
    if (path == nullptr) {
        return;
    }
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s %ld\n", what, value);
        std::fclose(log);
    }
}

} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value,
                          socklen_t length) noexcept {
    void* found = ::dlsym(RTLD_NEXT, "setsockopt");
    SetSockOpt next = nullptr;
    std::memcpy(&next, &found, sizeof next);
    timeval shortened{};
    if (level == SOL_SOCKET && name == SO_KEEPALIVE && length == sizeof(int)) {
        int on = 0;
        std::memcpy(&on, value, sizeof on);
        record("keepalive", on);
    }
    if (level == SOL_SOCKET && name == SO_RCVTIMEO && length == sizeof(timeval)) {
        timeval asked{};
        std::memcpy(&asked, value, sizeof asked);
        record("rcvtimeo", asked.tv_sec * 1000L + asked.tv_usec / 1000L);
        if (const char* ms = std::getenv("TIMEOUT_SHIM_MS")) {
            long given = std::atol(ms);
            shortened.tv_sec = given / 1000;
            shortened.tv_usec = (given % 1000) * 1000;
            value = &shortened;
        }
    }
    return next(fd, level, name, value, length);
}

// The transport waits with poll for what is left of a time-out window: the same shortening
// applies there, so a test never waits the full time.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    void* found = ::dlsym(RTLD_NEXT, "poll");
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    Poll next = nullptr;
    std::memcpy(&next, &found, sizeof next);
    if (const char* ms = std::getenv("TIMEOUT_SHIM_MS")) {
        int given = std::atoi(ms);
        if (timeoutMs < 0 || timeoutMs > given) {
            timeoutMs = given;
        }
    }
    return next(fds, count, timeoutMs);
}
