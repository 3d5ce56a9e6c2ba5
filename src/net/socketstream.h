// net/socketstream.h — the byte stream over a connected socket, its waits bounded.
#pragma once

#include "net/bytestream.h"

// The socket behind the socket stream.
struct SocketStreamState {
    int handle = -1;
    int error = 0; // the suite's number of the last failed receive or send
};

// The stream over `state`'s socket; `state` must outlive the stream's use. Every wait is made
// by tcpip::waitReady before the socket is read or written, so a SIGTERM ends it as the stop
// rule says (error 4); the socket's own time-out stays as a second bound.
ByteStream socketStream(SocketStreamState& state);
