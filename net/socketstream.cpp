// net/socketstream.cpp — the byte stream over a connected socket.
#include "net/socketstream.h"

#include "net/tcpip.h"

#include <cerrno>

namespace {

using tcpip::kErrorTimedOut;
using tcpip::kErrorWouldBlock;

long socketReceive(void* context, char* buffer, std::size_t length, int timeoutMs) {
    const auto* socket = static_cast<const SocketStreamState*>(context);
    if (socket->socketTimeoutMs <= 0 || timeoutMs < socket->socketTimeoutMs) {
        int ready = tcpip::waitReady(socket->handle, false, timeoutMs);
        if (ready <= 0) {
            if (ready == 0) {
                errno = kErrorTimedOut;
            }
            return -1;
        }
    }
    return tcpip::recv(socket->handle, buffer, length, 0);
}

long socketSend(void* context, const char* data, std::size_t length, int timeoutMs) {
    const auto* socket = static_cast<const SocketStreamState*>(context);
    for (;;) {
        long count = tcpip::send(socket->handle, data, length, tcpip::kSendNoWait);
        if (count > 0 || (count < 0 && errno != kErrorWouldBlock)) {
            return count;
        }
        int ready = tcpip::waitReady(socket->handle, true, timeoutMs);
        if (ready <= 0) {
            if (ready == 0) {
                errno = kErrorTimedOut;
            }
            return -1;
        }
    }
}

} // namespace

ByteStream socketStream(SocketStreamState& state) {
    return ByteStream{socketReceive, socketSend, nullptr, &state};
}
