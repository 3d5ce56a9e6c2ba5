// net/socketstream.h — the byte stream over a connected socket, its waits bounded.
#pragma once

#include "net/bytestream.h"

// The socket behind the socket stream: its handle and the time-out the socket itself was
// given, so a shorter wait can be asked of it.
struct SocketStreamState {
    int handle = -1;
    int socketTimeoutMs = 0;
    int error = 0; // the suite's number of the last failed receive or send
};

// The stream over `state`'s socket; `state` must outlive the stream's use. A wait shorter than
// the socket's own time-out is made by waiting for the socket first; a full one is left to the
// socket, whose time-out bounds it.
ByteStream socketStream(SocketStreamState& state);
