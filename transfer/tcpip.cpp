// transfer/tcpip.cpp — the TCP/IP services on POSIX sockets and the system resolver.
#include "transfer/tcpip.h"

#include "suitelimits.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tcpip {

namespace {

// The table's numbers and texts, with the host's number for each.
struct SocketError {
    int number;
    int hostNumber;
    const char* text;
};

constexpr SocketError kSocketErrors[] = {
    {35, EWOULDBLOCK, "Operation would block"},
    {36, EINPROGRESS, "Operation now in progress"},
    {37, EALREADY, "Operation already in progress"},
    {38, ENOTSOCK, "Socket operation on non-socket"},
    {39, EDESTADDRREQ, "Destination address required"},
    {40, EMSGSIZE, "Message too long"},
    {41, EPROTOTYPE, "Protocol wrong type for socket"},
    {42, ENOPROTOOPT, "Protocol not available"},
    {43, EPROTONOSUPPORT, "Protocol not supported"},
    {44, ESOCKTNOSUPPORT, "Socket type not supported"},
    {45, EOPNOTSUPP, "Operation not supported on socket"},
    {46, EPFNOSUPPORT, "Protocol family not supported"},
    {47, EAFNOSUPPORT, "Address family not supported by protocol family"},
    {48, EADDRINUSE, "Address already in use"},
    {49, EADDRNOTAVAIL, "Can't assign requested address"},
    {50, ENETDOWN, "Network is down"},
    {51, ENETUNREACH, "Network is unreachable"},
    {52, ENETRESET, "Network dropped connection on reset"},
    {53, ECONNABORTED, "Software caused connection abort"},
    {54, ECONNRESET, "Connection reset by peer"},
    {55, ENOBUFS, "No buffer space available"},
    {56, EISCONN, "Socket is already connected"},
    {57, ENOTCONN, "Socket is not connected"},
    {58, ESHUTDOWN, "Can't send after socket shutdown"},
    {59, ETOOMANYREFS, "Too many references: can't splice"},
    {60, ETIMEDOUT, "Connection timed out"},
    {61, ECONNREFUSED, "Connection refused"},
    {62, ELOOP, "Too many levels of symbolic links"},
    {63, ENAMETOOLONG, "File name too long"},
    {64, EHOSTDOWN, "Host is down"},
    {65, EHOSTUNREACH, "No route to host"},
    {66, ENOTEMPTY, "Directory not empty"},
};

constexpr int kFirstSocketError = 35;
constexpr int kLastSocketError = 66;
static_assert(std::size(kSocketErrors) == kLastSocketError - kFirstSocketError + 1);
constexpr int kLastClassicError = 34;
constexpr int kTimedOut = 60;

// The classic run time's texts for 0 to 34; the numbers it has no text for print empty.
const char* classicErrorText(int number) {
    switch (number) {
    case 0:
        return "Error 0";
    case 2:
        return "No such file or directory";
    case 7:
        return "Arg list too long";
    case 8:
        return "Exec format error";
    case 9:
        return "Bad file number";
    case 12:
        return "Not enough core";
    case 13:
        return "Permission denied";
    case 17:
        return "File exists";
    case 18:
        return "Cross-device link";
    case 22:
        return "Invalid argument";
    case 24:
        return "Too many open files";
    case 28:
        return "No space left on device";
    case 33:
        return "Math argument";
    case 34:
        return "Result too large";
    default:
        return "";
    }
}

// Sets errno to the suite's number for the host error of the call that just failed.
void reportHostError() {
    errno = socketErrorNumber(errno);
}

} // namespace

bool isNumericHostWord(const char* name) {
    if (name[0] < '0' || name[0] > '9') {
        return false;
    }
    std::size_t length = std::strlen(name);
    if (name[length - 1] == '.') {
        return false;
    }
    return std::strspn(name, "0123456789.") == length;
}

bool gethostbyname(const char* name, HostEntry& entry) {
    if (isNumericHostWord(name)) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    sockaddr_in first{};
    std::memcpy(&first, found->ai_addr, sizeof first);
    ::freeaddrinfo(found);
    entry.addrlength = 4;
    std::memcpy(entry.addr, &first.sin_addr, sizeof entry.addr);
    return true;
}

bool getservbyname(const char* name, const char* protocol, ServiceEntry& entry) {
    // getservbyname_r keeps the lookup free of the resolver's static record.
    servent result{};
    servent* found = nullptr;
    char scratch[1024];
    if (::getservbyname_r(name, protocol, &result, scratch, sizeof scratch, &found) != 0 ||
        found == nullptr) {
        if (std::strcmp(name, "pop") != 0) {
            return false;
        }
        if (::getservbyname_r("pop3", protocol, &result, scratch, sizeof scratch, &found) != 0 ||
            found == nullptr) {
            return false;
        }
    }
    entry.port = static_cast<std::uint16_t>(found->s_port);
    return true;
}

// In parentheses: the C library may also define htons as a macro.
std::uint16_t(htons)(std::uint16_t hostValue) {
    return (::htons)(hostValue);
}

int socket(int family, int type, int protocol) {
    int handle = ::socket(family == kAfInet ? AF_INET : family,
                          (type == kSockStream ? SOCK_STREAM : type) | SOCK_CLOEXEC, protocol);
    if (handle < 0) {
        reportHostError();
        return -1;
    }
    return handle;
}

int connect(int handle, const ServerAddress& address, int length) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = address.port;
    std::memcpy(&target.sin_addr, address.addr, sizeof address.addr);
    int result;
    do {
        result = ::connect(handle, reinterpret_cast<const sockaddr*>(&target),
                           static_cast<socklen_t>(length));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        reportHostError();
        return -1;
    }
    return 0;
}

int setConnectionTimeouts(int handle, int receiveTimeoutMs) {
    int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
        // Probe after a minute of silence instead of the system's two hours: a server whose
        // host has vanished ends the wait within about three minutes (60, "Connection timed
        // out"), one whose host restarted at the first probe (54), before the receive
        // time-out. Probes go out only while nothing is unacknowledged; a send to a vanished
        // server ends by TCP's own retransmission time-out. Best effort: a socket that is not
        // TCP refuses these.
        int idle = kTcpKeepIdleSeconds;
        int interval = kTcpKeepIntervalSeconds;
        int probes = kTcpKeepProbes;
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    timeval timeout{};
    timeout.tv_sec = receiveTimeoutMs / 1000;
    timeout.tv_usec = (receiveTimeoutMs % 1000) * 1000;
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        reportHostError();
        return -1;
    }
    return 0;
}

long recv(int handle, void* buffer, std::size_t length, int flags) {
    ssize_t count;
    do {
        count = ::recv(handle, buffer, length, flags);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        // The socket blocks, so "would block" can only mean that the receive time-out ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            errno = kTimedOut;
        } else {
            reportHostError();
        }
        return -1;
    }
    return static_cast<long>(count);
}

long send(int handle, const void* data, std::size_t length, int flags) {
    // MSG_NOSIGNAL: a server that has closed the connection gives an error, not SIGPIPE.
    ssize_t count;
    do {
        count = ::send(handle, data, length, flags | MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        reportHostError();
        return -1;
    }
    return static_cast<long>(count);
}

int closeSocket(int handle) {
    return ::close(handle);
}

int socketErrorNumber(int hostErrno) {
    if (hostErrno >= 0 && hostErrno <= kLastClassicError && hostErrno != EWOULDBLOCK) {
        return hostErrno;
    }
    for (const SocketError& e : kSocketErrors) {
        if (e.hostNumber == hostErrno) {
            return e.number;
        }
    }
    return kSocketErrorUnlisted + hostErrno;
}

const char* socketErrorText(int number) {
    if (number >= kFirstSocketError && number <= kLastSocketError) {
        return kSocketErrors[number - kFirstSocketError].text;
    }
    if (number >= 0 && number <= kLastClassicError) {
        return classicErrorText(number);
    }
    return "Unknown error";
}

void printSocketError(const char* prefix) {
    int number = errno;
    const char* text = socketErrorText(number);
    if (number >= kFirstSocketError && number <= kLastSocketError) {
        std::fprintf(stderr, "%s: %s \n", prefix, text);
    } else if (prefix[0] != '\0') {
        std::fprintf(stderr, "%s: %s\n", prefix, text);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

} // namespace tcpip
