// tests/servers/popprobe.cpp — a raw client for tests of the maildrop server itself.
//
//   popprobe [--port N]   sends its whole standard input in one write to 127.0.0.1 (inside the
//                         socket_wrapper network), then copies what the server sends to
//                         standard output until the server closes the connection; its
//                         own side it closes once the input is sent.
// Sending every command at once is the strongest pipelining a client can do.
#include "tests/servers/rawsocket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int port = argc == 3 && std::strcmp(argv[1], "--port") == 0 ? std::atoi(argv[2]) : 110;
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    int fd = rawConnectLoopback(port, "popprobe");
    if (fd < 0) {
        return 2;
    }
    if (!rawSendAll(fd, input)) {
        std::perror("popprobe: send");
        return 2;
    }
    // The end of the input is the end of the client's side, so a server waiting for more
    // commands sees the connection closed.
    ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    }
    ::close(fd);
    return 0;
}
