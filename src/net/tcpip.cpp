// net/tcpip.cpp — the TCP/IP services on POSIX sockets and the system resolver.
#include "net/tcpip.h"

#include "platform/wakesignal.h"
#include "suitelimits.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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

// The suite's number of the last failed call (tcpip::lastError). It lives here, apart from
// errno, so the host's own number stays what the host set for whoever reads it next.
thread_local int lastFailure = 0; // each thread its own, as errno

// Notes the suite's number for the host error of the call that just failed.
void reportHostError() {
    lastFailure = socketErrorNumber(errno);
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

bool lookupIpv4Address(const char* name, HostEntry& entry) {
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

// Connects and waits for the outcome. A connect that a signal interrupts goes on in the
// background (retrying it gives "already in progress"), so the wait is for writability, and
// the outcome is read from SO_ERROR.
int connectAndWait(int handle, const sockaddr* target, socklen_t length, int timeoutMs) {
    if (::connect(handle, target, length) == 0) {
        return 0;
    }
    if (errno != EINTR && errno != EINPROGRESS) {
        reportHostError();
        return -1;
    }
    int ready = waitReady(handle, true, timeoutMs > 0 ? timeoutMs : -1);
    if (ready == 0) {
        lastFailure = kErrorTimedOut;
    }
    if (ready <= 0) {
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        reportHostError();
        return -1;
    }
    if (error != 0) {
        errno = error; // the host's number, as a connect that waited itself would leave it
        lastFailure = socketErrorNumber(error);
        return -1;
    }
    return 0;
}

int connect(int handle, const ServerAddress& address, int length) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = address.port;
    std::memcpy(&target.sin_addr, address.addr, sizeof address.addr);
    // Without blocking for the while of the connect, so the wait is one that SIGTERM ends; the
    // kernel's own retries still bound it.
    int flags = ::fcntl(handle, F_GETFL);
    ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    int rc = connectAndWait(handle, reinterpret_cast<const sockaddr*>(&target),
                            static_cast<socklen_t>(length), 0);
    ::fcntl(handle, F_SETFL, flags);
    return rc;
}

int setConnectionTimeouts(int handle, int timeoutMs) {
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
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        reportHostError();
        return -1;
    }
    return 0;
}

int waitReady(int handle, bool forWrite, int timeoutMs) {
    switch (wakeWait(handle, forWrite ? POLLOUT : POLLIN, timeoutMs)) {
    case WaitEnd::ready:
        // An error or a hang-up is ready too: the read or write that follows reports it.
        return 1;
    case WaitEnd::timeUp:
        return 0;
    case WaitEnd::stopped:
        errno = EINTR; // as a system call that a signal ended
        lastFailure = kErrorInterrupted;
        return -1;
    case WaitEnd::failed:
        break;
    }
    reportHostError();
    return -1;
}

namespace {

// One lookup by the system resolver. getaddrinfo cannot be interrupted, and a name server that
// drops its packets holds it for half a minute, so it runs on a thread of its own while the
// caller waits for its end through wakeWait, which a SIGTERM ends. Shared by the two: a lookup
// left behind as the run ends frees its record when it is done.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    addrinfo* found = nullptr;
    int rc = 0;
    int error = 0;                 // errno after getaddrinfo, for EAI_SYSTEM
    int doneFd = -1;               // an event descriptor made readable when it is done
    std::atomic<bool> done{false}; // set after the results, read before them
    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        if (doneFd >= 0) {
            ::close(doneFd);
        }
    }
};

void runLookup(Lookup& lookup) {
    lookup.rc =
        ::getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &lookup.hints, &lookup.found);
    lookup.error = errno;
    lookup.done.store(true, std::memory_order_release);
}

void* lookupThread(void* data) {
    auto* share = static_cast<std::shared_ptr<Lookup>*>(data);
    Lookup& lookup = **share;
    runLookup(lookup);
    std::uint64_t one = 1;
    ssize_t written = ::write(lookup.doneFd, &one, sizeof one);
    (void)written; // a counter cannot be full after one write
    delete share;
    return nullptr;
}

// Starts the lookup on a detached thread that takes no signal (they stay the main flow's).
// False when no thread could be made.
bool startLookupThread(const std::shared_ptr<Lookup>& lookup) {
    lookup->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->doneFd < 0) {
        return false;
    }
    auto* share = new std::shared_ptr<Lookup>(lookup);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    int rc = ::pthread_create(&thread, &attributes, lookupThread, share);
    ::pthread_attr_destroy(&attributes);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) {
        delete share;
        return false;
    }
    return true;
}

} // namespace

bool tcpResolve(const std::string& host, int port, std::vector<NetAddress>& addresses,
                std::string& why, int timeoutMs) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: inside a network namespace with loopback only it would hide ::1.
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ||
        ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        hints.ai_flags |= AI_NUMERICHOST;
    }
    if (wakeStopDue(false)) {
        lastFailure = kErrorInterrupted;
        why = "stopped by SIGTERM";
        return false;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    lookup->hints = hints;
    if ((hints.ai_flags & AI_NUMERICHOST) != 0 || !startLookupThread(lookup)) {
        runLookup(*lookup); // an address asks no name server
    } else {
        // Readable once, when the lookup is done: one wait is enough.
        WaitEnd end = wakeWait(lookup->doneFd, POLLIN, timeoutMs);
        if (!lookup->done.load(std::memory_order_acquire)) {
            // The thread finishes the lookup and frees it.
            if (end == WaitEnd::stopped) {
                lastFailure = kErrorInterrupted;
                why = "stopped by SIGTERM";
            } else if (end == WaitEnd::timeUp) {
                lastFailure = kErrorTimedOut;
                why = "no answer within " + std::to_string(timeoutMs) + " ms";
            } else {
                reportHostError();
                why = std::strerror(errno);
            }
            return false;
        }
    }
    if (lookup->rc != 0) {
        why = lookup->rc == EAI_SYSTEM ? std::strerror(lookup->error) : ::gai_strerror(lookup->rc);
        return false;
    }
    for (addrinfo* a = lookup->found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(NetAddress::bytes)) {
            continue;
        }
        NetAddress address;
        std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
        address.length = static_cast<std::uint32_t>(a->ai_addrlen);
        addresses.push_back(address);
    }
    if (addresses.empty()) {
        why = "no address";
        return false;
    }
    return true;
}

int tcpConnectFirst(const std::vector<NetAddress>& addresses, int timeoutMs,
                    std::size_t& answered) {
    int failure = kErrorConnectionRefused;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto* target = reinterpret_cast<const sockaddr*>(addresses[i].bytes);
        int handle = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (handle < 0) {
            reportHostError();
            failure = lastFailure;
            continue;
        }
        if (connectAndWait(handle, target, addresses[i].length, timeoutMs) != 0) {
            failure = lastFailure;
            ::close(handle);
            if (failure == kErrorInterrupted) {
                break; // the run is to end: no other address is tried
            }
            continue;
        }
        // The transport waits with poll; the socket itself blocks, bounded by its time-outs.
        int flags = ::fcntl(handle, F_GETFL);
        ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
        answered = i;
        return handle;
    }
    lastFailure = failure;
    return -1;
}

std::string tcpAddressText(const NetAddress& address) {
    const auto* any = reinterpret_cast<const sockaddr*>(address.bytes);
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (any->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.bytes);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.bytes);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
    return std::string(text) + ":" + std::to_string(port);
}

std::string tcpLocalAddressLiteral(int handle) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
            return "[" + std::string(text) + "]";
        }
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[IPv6:" + std::string(text) + "]";
    }
    if (local.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return "[" + std::string(text) + "]";
    }
    return {};
}

long recv(int handle, void* buffer, std::size_t length, int flags) {
    ssize_t count;
    do {
        count = ::recv(handle, buffer, length, flags & kReceiveNoWait ? MSG_DONTWAIT : 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        // A socket that blocks says "would block" only when its receive time-out ran out.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !(flags & kReceiveNoWait)) {
            lastFailure = kErrorTimedOut;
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
        count =
            ::send(handle, data, length, (flags & kSendNoWait ? MSG_DONTWAIT : 0) | MSG_NOSIGNAL);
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

void shutdownSend(int handle) {
    ::shutdown(handle, SHUT_WR);
}

int listenLoopback(int& port, int backlog, std::string& why) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        why = std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // the system picks a free port (RFC 8252 section 7.3)
    socklen_t length = sizeof address;
    if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(handle, backlog) != 0 ||
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        why = std::strerror(errno);
        ::close(handle);
        return -1;
    }
    port = ntohs(address.sin_port);
    return handle;
}

int acceptOne(int handle, std::string& why) {
    int client = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        why = std::strerror(errno);
    }
    return client;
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

int lastError() {
    return lastFailure;
}

std::string socketErrorLine(const char* prefix, int number) {
    std::string text = socketErrorText(number);
    if (number >= kFirstSocketError && number <= kLastSocketError) {
        return std::string(prefix) + ": " + text + " \n";
    }
    if (prefix[0] != '\0') {
        return std::string(prefix) + ": " + text + "\n";
    }
    return text + "\n";
}

} // namespace tcpip
