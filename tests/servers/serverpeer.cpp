// tests/servers/serverpeer.cpp — a scripted test server's connection to one client.
#include "tests/servers/serverpeer.h"

#include "tests/servers/rawsocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Carries one client's connection from the listening socket through accept, optional TLS and
// scripted reads to the close. Incoming bytes pass through receiveMore, which records them and
// appends them to `pending`; the read functions then cut lines or counted bytes from there. Each
// function that calls receiveMore sets `deadline` first, because receiveMore checks it before it
// reads. Once peerStartTls succeeds, peerSend and the reads go through the session, while
// peerSendWire still writes to the bare socket.
constexpr std::size_t kSmallRead = 256;     // bytes per read of a `small` peer
constexpr std::size_t kSmallPending = 2048; // bytes a `small` peer reads ahead

// Copies what the socket BIO reads to the wire file, so a test can see what went in clear.
long recordWire(BIO* bio, int operation, const char* bytes, std::size_t, int, long, int result,
                std::size_t* processed) {
    // The library calls this before and after each BIO operation. Only on the return of a
    // successful read does the buffer hold bytes, and `processed` says how many. The value
    // returned here becomes the operation's own result, so it is passed on unchanged.
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr) {
        auto* wire = reinterpret_cast<std::FILE*>(BIO_get_callback_arg(bio));
        std::fwrite(bytes, 1, *processed, wire);
        std::fflush(wire);
    }
    return result;
}

// Waits for more bytes from the client until the deadline.
PeerRead receiveMore(ServerPeer& peer) {
    // Returns after one successful read, however small; callers loop until they have enough.
    for (;;) {
        // The cast cuts fractions, so less than one millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        peer.deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return PeerRead::timedOut;
        }
        // Bytes the session holds already decrypted show no sign on the socket.
        if (peer.tls == nullptr || SSL_pending(peer.tls) == 0) {
            pollfd p{peer.fd, POLLIN, 0};
            // Waits at most a second at a time and then works out the rest anew: 2500 ms left
            // become waits of about 1000, 1000 and 500 before the time-out.
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) {
                continue; // nothing yet, or a signal
            }
        }
        char buffer[65536];
        ssize_t n;
        if (peer.tls != nullptr) {
            // SSL_get_error also looks at the thread's error queue, so an old entry there would
            // give a wrong reason.
            ERR_clear_error();
            n = SSL_read(peer.tls, buffer, sizeof buffer);
            if (n <= 0 && SSL_get_error(peer.tls, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN &&
                !peer.closeNotifyLog.empty()) {
                peerWriteText(peer.closeNotifyLog, "close_notify\n", true);
            }
        } else {
            n = ::recv(peer.fd, buffer, peer.small ? kSmallRead : sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0) {
                // In clear the wire bytes are the plain ones and are written here; under TLS
                // recordWire has already written the encrypted ones.
                std::fwrite(buffer, 1, static_cast<std::size_t>(n), peer.wire);
                std::fflush(peer.wire);
            }
        }
        // A read error counts as closed too, so callers tell apart only data, the end and the
        // time-out.
        if (n <= 0) {
            return PeerRead::closed;
        }
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), peer.record);
        std::fflush(peer.record);
        peer.pending.append(buffer, static_cast<std::size_t>(n));
        return PeerRead::data;
    }
}

void startDeadline(ServerPeer& peer, int timeoutSeconds) {
    peer.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
}

} // namespace

int peerListen(const std::string& host, int port, const char* program) {
    addrinfo hints{};
    // The host is only parsed, with no name lookup, and the result gives the address family for
    // the socket.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        std::fprintf(stderr, "%s: %s is not a numeric address\n", program, host.c_str());
        return -1;
    }
    sockaddr_storage address{};
    // Copied out because the list that owns the address is freed before bind needs it.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    socklen_t length = found->ai_addrlen;
    ::freeaddrinfo(found);
    auto portNumber = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = portNumber;
    } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = portNumber;
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", program, std::strerror(errno));
        return -1;
    }
    // Lets a restarted server bind the port while old connections on it are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "%s: bind: %s\n", program, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

bool peerAccept(int listener, ServerPeer& peer, int timeoutSeconds) {
    pollfd p{listener, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    peer.fd = ::accept(listener, nullptr, nullptr);
    // A peer used again must not start with bytes left by the client before.
    peer.pending.clear();
    return peer.fd >= 0;
}

void peerShrinkBuffers(ServerPeer& peer) {
    int smallest = 1; // the system raises it to its least buffer
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    peer.small = true;
}

bool peerSendWire(ServerPeer& peer, const std::string& bytes) {
    return rawSendAll(peer.fd, bytes);
}

bool peerSend(ServerPeer& peer, const std::string& bytes, bool oneByteEach) {
    // The step is at least 1 even for empty `bytes`, when the loop does not run at all. With
    // `oneByteEach`, three bytes make three writes, under TLS three records.
    std::size_t step = oneByteEach ? 1 : std::max<std::size_t>(bytes.size(), 1);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        std::string piece = bytes.substr(at, step);
        if (peer.tls == nullptr) {
            if (!peerSendWire(peer, piece)) {
                return false;
            }
            continue;
        }
        ERR_clear_error();
        if (SSL_write(peer.tls, piece.data(), static_cast<int>(piece.size())) !=
            static_cast<int>(piece.size())) {
            return false;
        }
    }
    return true;
}

// Looks in `pending` before it receives, so lines that came together are handed out one per call:
// from `USER a\r\nPASS` it returns `USER a` and keeps `PASS`. On a time-out or a close `line` is
// untouched and the unfinished part stays in `pending`. The deadline covers the whole line, not
// each receive.
PeerRead peerReadLine(ServerPeer& peer, std::string& line, int timeoutSeconds, PeerLineEnd end) {
    startDeadline(peer, timeoutSeconds);
    for (;;) {
        std::size_t lf = peer.pending.find('\n');
        if (lf != std::string::npos) {
            line = peer.pending.substr(0, lf);
            peer.pending.erase(0, lf + 1);
            if (end == PeerLineEnd::dropCr && !line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return PeerRead::data;
        }
        PeerRead r = receiveMore(peer);
        if (r != PeerRead::data) {
            return r;
        }
    }
}

PeerRead peerReadBytes(ServerPeer& peer, std::size_t count, std::string& bytes,
                       int timeoutSeconds) {
    startDeadline(peer, timeoutSeconds);
    while (peer.pending.size() < count) {
        PeerRead r = receiveMore(peer);
        if (r != PeerRead::data) {
            return r;
        }
    }
    // Bytes beyond `count` stay for the next read; a count of 0 succeeds at once with an empty
    // string.
    bytes = peer.pending.substr(0, count);
    peer.pending.erase(0, count);
    return PeerRead::data;
}

bool peerReadable(ServerPeer& peer, int waitMs) {
    if (!peer.pending.empty() || (peer.tls != nullptr && SSL_pending(peer.tls) > 0)) {
        return true;
    }
    pollfd p{peer.fd, POLLIN, 0};
    // A closed connection also makes the socket readable, so true may be followed by a read that
    // returns closed.
    return ::poll(&p, 1, waitMs) > 0;
}

void peerTakeWaiting(ServerPeer& peer) {
    for (;;) {
        // Checked before each read. In clear, with 256 bytes per read, `pending` can pass 2048
        // once and so grows to 2304 at most.
        if (peer.small && peer.pending.size() > kSmallPending) {
            return;
        }
        pollfd p{peer.fd, POLLIN, 0};
        bool decrypted = peer.tls != nullptr && SSL_pending(peer.tls) > 0;
        if (!decrypted && (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)) {
            return;
        }
        // Set anew for each read, since a deadline left by an earlier call may have passed and
        // receiveMore would then read nothing.
        startDeadline(peer, 1);
        if (receiveMore(peer) != PeerRead::data) {
            return;
        }
    }
}

// Never returns `data`: it ends with `closed` or `timedOut` and leaves `pending` empty, the bytes
// being kept in the record files only.
PeerRead peerDrain(ServerPeer& peer, int timeoutSeconds) {
    startDeadline(peer, timeoutSeconds);
    for (;;) {
        peer.pending.clear();
        PeerRead r = receiveMore(peer);
        if (r != PeerRead::data) {
            return r;
        }
    }
}

bool peerReadClientHello(ServerPeer& peer, int timeoutSeconds) {
    startDeadline(peer, timeoutSeconds);
    // A record: type, version (2 bytes), length (2 bytes), then that many bytes.
    auto whole = [&] {
        // The size test comes first so that bytes 3 and 4 exist. Length bytes 02 00 mean 512, so
        // 517 bytes are awaited; the unsigned casts keep values above 7F from turning negative.
        return peer.pending.size() >= 5 &&
               peer.pending.size() >=
                   5 + (static_cast<std::size_t>(static_cast<unsigned char>(peer.pending[3])) << 8 |
                        static_cast<unsigned char>(peer.pending[4]));
    };
    while (!whole()) {
        if (receiveMore(peer) != PeerRead::data) {
            return false;
        }
    }
    peer.pending.clear();
    return true;
}

bool peerStartTls(ServerPeer& peer, SSL_CTX* context, int timeoutSeconds, const std::string& tlsLog,
                  std::string& why) {
    if (context == nullptr) {
        why = "no --cert and --key given";
        return false;
    }
    if (!peer.pending.empty()) {
        why = "bytes came before the handshake";
        return false;
    }
    // SSL_accept blocks on the socket itself, outside receiveMore's deadline, so the limit is set
    // on the socket.
    timeval limit{timeoutSeconds, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    peer.tls = SSL_new(context);
    // BIO_NOCLOSE leaves the descriptor to peerClose; freeing the session does not close it.
    BIO* bio = BIO_new_socket(peer.fd, BIO_NOCLOSE);
    BIO_set_callback_ex(bio, recordWire);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(peer.wire));
    SSL_set_bio(peer.tls, bio, bio);
    ERR_clear_error();
    int accepted = SSL_accept(peer.tls);
    // Read whether or not the handshake succeeded, so a failed one leaves its line in `tlsLog`
    // too.
    const char* name = SSL_get_servername(peer.tls, TLSEXT_NAMETYPE_host_name);
    peerWriteText(tlsLog, std::string("sni ") + (name != nullptr ? name : "none") + "\n", true);
    if (accepted != 1) {
        why = peerTlsReason();
        SSL_free(peer.tls);
        peer.tls = nullptr;
        return false;
    }
    return true;
}

// May be called again on the same peer, because both handles are reset once released.
void peerClose(ServerPeer& peer, bool clean) {
    if (peer.tls != nullptr) {
        if (clean) {
            ERR_clear_error();
            // One call sends the close_notify and does not wait for the client's.
            SSL_shutdown(peer.tls);
        }
        SSL_free(peer.tls);
        peer.tls = nullptr;
    }
    if (peer.fd >= 0) {
        ::close(peer.fd);
        peer.fd = -1;
    }
}

std::string peerTlsReason() {
    // Takes the oldest queued error and drops the others, so they cannot colour a later message.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? text : "connection closed";
}

void peerWriteText(const std::string& path, const std::string& text, bool append) {
    std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
    out << text;
}
