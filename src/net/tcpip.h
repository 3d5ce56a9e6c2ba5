// net/tcpip.h — the TCP/IP services quorbel uses: name lookups, stream sockets, error texts.
//
// The one module that includes the system's socket headers. Every failing operation leaves its
// error number for lastError() in the suite's own numbering, whatever the host's numbers are
// (the host's `errno` stays as the host set it, so its text stays true):
// 35 to 66 are the socket errors of the table below (61 refused, 54 reset, 60 timed out,
// 65 no route to host, ...); 1 to 34 keep the host's values, which they share with it.
// A host number the table does not know is reported as kSocketErrorUnlisted plus the host
// number, which lies above 66 and so prints "Unknown error".
//
//   35 Operation would block          51 Network is unreachable
//   36 Operation now in progress      52 Network dropped connection on reset
//   37 Operation already in progress  53 Software caused connection abort
//   38 Socket operation on non-socket 54 Connection reset by peer
//   39 Destination address required   55 No buffer space available
//   40 Message too long               56 Socket is already connected
//   41 Protocol wrong type for socket 57 Socket is not connected
//   42 Protocol not available         58 Can't send after socket shutdown
//   43 Protocol not supported         59 Too many references: can't splice
//   44 Socket type not supported      60 Connection timed out
//   45 Operation not supported on socket  61 Connection refused
//   46 Protocol family not supported  62 Too many levels of symbolic links
//   47 Address family not supported by protocol family  63 File name too long
//   48 Address already in use         64 Host is down
//   49 Can't assign requested address 65 No route to host
//   50 Network is down                66 Directory not empty
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tcpip {

inline constexpr int kAfInet = 2;     // internet address family
inline constexpr int kSockStream = 1; // stream socket

inline constexpr int kSocketErrorUnlisted = 1000;

// The numbers of the table above that callers act on or print.
inline constexpr int kErrorInterrupted = 4; // EINTR's: a wait that SIGTERM ended (wakeWait)
inline constexpr int kErrorWouldBlock = 35;
inline constexpr int kErrorNetworkDown = 50;
inline constexpr int kErrorNetworkUnreachable = 51;
inline constexpr int kErrorTimedOut = 60;
inline constexpr int kErrorConnectionRefused = 61;
inline constexpr int kErrorHostDown = 64;
inline constexpr int kErrorNoRoute = 65;

// Address 0 of a host's address list, in network byte order.
struct HostEntry {
    int addrlength = 0; // 4: IPv4 only
    std::uint8_t addr[4] = {};
};

// A service's port, in network byte order.
struct ServiceEntry {
    std::uint16_t port = 0;
};

// The server's internet stream-socket address, laid out as the 16-byte sockaddr_in: filled
// once at start-up, used by every cycle's connect.
struct ServerAddress {
    std::uint16_t family = 0; // kAfInet
    std::uint16_t port = 0;   // network byte order
    std::uint8_t addr[4] = {};
    std::uint8_t zero[8] = {};
};
static_assert(sizeof(ServerAddress) == 16);

// Any stream-socket address (IPv4 or IPv6), as the system lays it out; filled by tcpResolve.
struct NetAddress {
    std::uint8_t bytes[128] = {}; // the system's socket address record
    std::uint32_t length = 0;
};

// True for a host word that begins with a digit and holds only digits and dots, not ending in a
// dot: a numeric address, which lookupIpv4Address does not accept.
bool isNumericHostWord(const char* name);

// Looks the host name up (IPv4) and fills `entry` with its first address. A numeric host word
// gives no entry without a lookup. Returns false for no entry.
bool lookupIpv4Address(const char* name, HostEntry& entry);

// Looks the service up in the services database; for "pop" the name "pop3" is tried next,
// as this platform registers the POP3 service under that name. Returns false for no entry.
bool getservbyname(const char* name, const char* protocol, ServiceEntry& entry);

// A 16-bit value in network byte order.
std::uint16_t htons(std::uint16_t hostValue);

// Opens a socket: returns its handle (0 or more), or -1 (lastError).
int socket(int family, int type, int protocol);

// Connects the socket to the address (`length` 16). Returns 0, or -1 (lastError; 4 when
// SIGTERM ended the wait, see waitReady).
int connect(int handle, const ServerAddress& address, int length);

// Turns on TCP keep-alive and gives receives and sends on the socket a time-out of
// `timeoutMs` milliseconds (0: none), so a server that has vanished cannot block the caller
// for ever; a receive that times out fails with 60. Returns 0, or -1 (lastError).
int setConnectionTimeouts(int handle, int timeoutMs);

// Waits until the socket can be read (`forWrite` false) or written, at most `timeoutMs`
// (less than 0: without a limit). Returns 1 when it can, 0 when the time ran out, -1
// (lastError; 4, kErrorInterrupted, when SIGTERM ended the wait as platform/wakesignal's stop
// rule says). Every wait of this module and of the streams over it is made here.
int waitReady(int handle, bool forWrite, int timeoutMs);

// Looks up every address of `host` for `port` in the URL forms: IPv6 and IPv4 in the order
// the resolver gives them; a dotted IPv4 or an IPv6 address is taken as it is, without a
// lookup. Waits at most `timeoutMs` for the resolver (less than 0: as long as it takes).
// Returns false with `why` (the resolver's text) when there is none, with lastError() 60
// (kErrorTimedOut) when the time ran out, or 4 (kErrorInterrupted) when SIGTERM ended the wait as
// platform/wakesignal's stop rule says (a lookup left so, which cannot be interrupted, ends on
// a thread of its own).
bool tcpResolve(const std::string& host, int port, std::vector<NetAddress>& addresses,
                std::string& why, int timeoutMs = -1);

// A stream socket connected to one of `addresses`, tried in order, each within `timeoutMs`.
// Returns the handle and sets `answered` to the index of the address that took it, or -1
// with lastError() set by the last failure; a wait that SIGTERM ended (4) tries no more.
int tcpConnectFirst(const std::vector<NetAddress>& addresses, int timeoutMs, std::size_t& answered);

// "[2001:db8::1]:995" or "192.0.2.1:995", for the trace.
std::string tcpAddressText(const NetAddress& address);

// The local address of a connected socket as an address literal: "[127.0.0.1]" or
// "[IPv6:::1]" (RFC 5321, section 4.1.3). Empty when unknown.
std::string tcpLocalAddressLiteral(int handle);

// Flag of recv: take what is there now and return, instead of waiting (35 when nothing is).
inline constexpr int kReceiveNoWait = 1;

// Receives up to `length` bytes (flags 0 or kReceiveNoWait). Returns the count stored, 0 when
// the peer has closed the connection, or -1 (lastError; 60 when the receive time-out
// expired).
long recv(int handle, void* buffer, std::size_t length, int flags);

// Flag of send: take what fits now and return, instead of waiting for room (35 when none).
inline constexpr int kSendNoWait = 1;

// Sends the bytes with one call (flags 0 or kSendNoWait). Returns the count taken, which may
// be smaller than `length`, or -1 (lastError). A peer that has closed the connection
// gives an error, never a signal.
long send(int handle, const void* data, std::size_t length, int flags);

// Closes the socket; the result may be ignored.
int closeSocket(int handle);

// Ends the sending half of a connected socket: the peer reads the end of the stream.
void shutdownSend(int handle);

// A socket bound to 127.0.0.1 on a port the system picks, listening with room for `backlog`
// connections not yet taken. Returns its handle and sets `port`, or -1 with `why` (the
// system's text for the error).
int listenLoopback(int& port, int backlog, std::string& why);

// Takes one connection waiting on the listening socket `handle`. Returns its handle, or -1
// with `why` (the system's text for the error).
int acceptOne(int handle, std::string& why);

// The owner of one socket handle: closes it when it goes, and moves but is never copied, so
// no two owners close one handle.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int handle) : handle_(handle) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    ~Socket() { close(); }

    int handle() const { return handle_; } // -1 when none is owned
    bool isOpen() const { return handle_ >= 0; }
    void close() {
        if (handle_ >= 0) {
            closeSocket(handle_);
            handle_ = -1;
        }
    }

  private:
    int handle_ = -1;
};

// The suite's error number for a host error number (see the table above).
int socketErrorNumber(int hostErrno);

// The text of an error number in the suite's numbering: the table above for 35 to 66, the
// standard library's classic texts for 0 to 34 (empty where it has none), "Unknown error"
// below 0 and above 66.
const char* socketErrorText(int number);

// The suite's error number of the last call of this module that failed.
int lastError();

// The line for the error `number` (the suite's numbering) as the classic client printed it.
// For 35 to 66: the prefix, ": ", the text, one blank and a newline. Otherwise as perror does:
// the prefix and ": " (only for a non-empty prefix), the text and a newline.
std::string socketErrorLine(const char* prefix, int number);

} // namespace tcpip
