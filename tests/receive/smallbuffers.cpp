// tests/receive/smallbuffers.cpp — preloaded into quorbel to give its connection the smallest
// socket buffers the system allows, so a client that sends more than the peer reads meanwhile
// blocks at once, as it would on a slow link with small windows.
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" {

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    int smallest = 1; // the system raises it to its least buffer
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    return real(fd, address, length);
}
}
