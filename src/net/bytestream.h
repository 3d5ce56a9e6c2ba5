// net/bytestream.h — the byte stream a line connection reads and writes: the socket, a TLS
// session over it, or a test's script behind one small interface.
#pragma once

#include <cstddef>

// The byte stream behind a connection: the socket, a TLS session over it, or a test's script.
// receive: the count stored, 0 when the peer closed the stream, -1 when the connection failed
// (errorNumber tells its number in the suite's numbering, net/tcpip.h; 60 when `timeoutMs`
// passed without a byte), or -2 when the stream's own layer failed (a TLS alert, a corrupt
// record): failureText tells why.
// send: the count taken (more than 0, perhaps less than asked), -1 (errorNumber), or -2.
struct ByteStream {
    long (*receive)(void* context, char* buffer, std::size_t length, int timeoutMs) = nullptr;
    long (*send)(void* context, const char* data, std::size_t length, int timeoutMs) = nullptr;
    const char* (*failureText)(void* context) = nullptr; // may be null
    void* context = nullptr;
    int (*errorNumber)(void* context) = nullptr; // the number of the last -1; null: 0
};
