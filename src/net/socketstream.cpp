// net/socketstream.cpp — the byte stream over a connected socket.
#include "net/socketstream.h"

#include "net/tcpip.h"

namespace {

using tcpip::kErrorTimedOut;
using tcpip::kErrorWouldBlock;

long socketReceive(void* context, char* buffer, std::size_t length, int timeoutMs) {
    auto* socket = static_cast<SocketStreamState*>(context);
    // Always waited for here, never in the receive, so a SIGTERM can end the wait.
    int ready = tcpip::waitReady(socket->handle, false, timeoutMs);
    // waitReady notes no error number when the time runs out, so it is set here; a failed wait has
    // noted its own.
    if (ready <= 0) {
        socket->error = ready == 0 ? kErrorTimedOut : tcpip::lastError();
        return -1;
    }
    long count = tcpip::recv(socket->handle, buffer, length, 0);
    if (count < 0) {
        socket->error = tcpip::lastError();
    }
    return count;
}

long socketSend(void* context, const char* data, std::size_t length, int timeoutMs) {
    auto* socket = static_cast<SocketStreamState*>(context);
    for (;;) {
        // Tried before any wait, and without blocking. The socket may take only part, say 1000 of
        // 4096 bytes; the caller must send the rest.
        long count = tcpip::send(socket->handle, data, length, tcpip::kSendNoWait);
        if (count > 0) {
            return count;
        }
        if (count < 0 && tcpip::lastError() != kErrorWouldBlock) {
            socket->error = tcpip::lastError();
            return count;
        }
        // Each call has the whole timeoutMs again, so it bounds the time without progress, not the
        // whole message.
        int ready = tcpip::waitReady(socket->handle, true, timeoutMs);
        if (ready <= 0) {
            socket->error = ready == 0 ? kErrorTimedOut : tcpip::lastError();
            return -1;
        }
    }
}

// Read from the state, since tcpip::lastError is shared by the thread's sockets and a later
// failure would overwrite it.
int socketErrorNumber(void* context) {
    return static_cast<const SocketStreamState*>(context)->error;
}

} // namespace

ByteStream socketStream(SocketStreamState& state) {
    return ByteStream{socketReceive, socketSend, nullptr, &state, socketErrorNumber};
}
