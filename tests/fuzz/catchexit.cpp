// tests/fuzz/catchexit.cpp — exit() caught around a call, for targets linked with --wrap=exit.
#include "tests/fuzz/fuzzsupport.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kHighestWatchedFd = 256; // descriptors above this are not looked after

struct ExitRequested {
    int code;
};

int catchDepth = 0;
bool openAtStart[kHighestWatchedFd];

void noteOpenDescriptors() {
    for (int fd = 0; fd < kHighestWatchedFd; ++fd) {
        openAtStart[fd] = ::fcntl(fd, F_GETFD) != -1;
    }
}

void closeNewDescriptors() {
    for (int fd = 0; fd < kHighestWatchedFd; ++fd) {
        if (!openAtStart[fd] && ::fcntl(fd, F_GETFD) != -1) {
            ::close(fd);
        }
    }
}

} // namespace

extern "C" [[noreturn]] void __real_exit(int code);

// Every call of exit() in the linked objects lands here (-Wl,--wrap=exit). Inside
// fuzzCatchExit the request unwinds to it; anywhere else (the fuzzer's own exits) it is kept.
extern "C" [[noreturn]] void __wrap_exit(int code) {
    if (catchDepth > 0) {
        throw ExitRequested{code};
    }
    __real_exit(code);
}

int fuzzCatchExit(void (*body)(void*), void* context) {
    noteOpenDescriptors();
    ++catchDepth;
    try {
        body(context);
    } catch (const ExitRequested& e) {
        --catchDepth;
        closeNewDescriptors();
        return e.code;
    }
    --catchDepth;
    return -1;
}

int fuzzLeftOpenDescriptor() {
    for (int fd = 0; fd < kHighestWatchedFd; ++fd) {
        if (!openAtStart[fd] && ::fcntl(fd, F_GETFD) != -1) {
            return fd;
        }
    }
    return -1;
}
