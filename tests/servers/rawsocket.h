// tests/servers/rawsocket.h — plain socket steps that the scripted servers and their raw test
// clients share: a connection to the server under test, and a send of every byte.
#pragma once

#include <string>

// A connection to 127.0.0.1, port `port` (inside the test's socket_wrapper network); -1 after
// a message that begins with `program`.
int rawConnectLoopback(int port, const char* program);

// Sends all of `bytes` on `fd`; false when the connection is gone (errno says why).
bool rawSendAll(int fd, const std::string& bytes);
