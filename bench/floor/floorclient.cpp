// bench/floor/floorclient.cpp — the floor of a POP pass: a client that knows the mailbox in
// advance and takes the fewest round trips any client can.
//
// Usage: bench_floor_client HOST PORT USER PASSWORD COUNT OUTDIR [keep] [uidl] [CAFILE]
// Connects to HOST (an IPv4 address or "localhost") at PORT; with CAFILE, TLS from the first
// byte, the server's certificate checked against CAFILE and HOST. After the handshake and the
// greeting it sends USER, PASS, STAT, RETR 1..COUNT, DELE 1..COUNT (none with "keep") and QUIT
// in one write (what the socket does not take at once follows as it takes it, while the
// answers are read), then reads the answers: each message text, as it came (still
// dot-stuffed, up to and with its end line), goes to OUTDIR/N.msg, written as it arrives and
// never synced. COUNT 0 logs in, asks STAT and quits (a way to have the server read its
// mailbox before a timed run). Exit status 0 when every answer was positive and STAT counted
// at least COUNT messages; 1 otherwise. With "uidl" it fetches nothing: USER, PASS, STAT, UIDL
// and QUIT go in one write and the listing goes to OUTDIR/0.msg, the least a pass that finds
// nothing new can do (it must learn every id the server holds). Nothing here is safe for mail: it deletes before it
// knows a byte is on disk. It only shows how fast the link and the server let a pass be.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::string_view kEndLine = "\r\n.\r\n";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_floor_client: %s: %s\n", what, std::strerror(errno));
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

struct Link {
    int fd = -1;
    SSL* tls = nullptr;
};

// Bytes read, or 0 at the end of the stream; -1 when nothing is there yet.
long readSome(Link& link, char* buffer, std::size_t size) {
    if (link.tls != nullptr) {
        int n = SSL_read(link.tls, buffer, static_cast<int>(size));
        if (n > 0) {
            return n;
        }
        int why = SSL_get_error(link.tls, n);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            return -1;
        }
        if (why == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        fail("TLS read");
    }
    for (;;) {
        ssize_t n = ::recv(link.fd, buffer, size, 0);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        if (errno != EINTR) {
            fail("receive");
        }
    }
}

// Bytes the link took, 0 when it takes nothing now.
std::size_t writeSome(Link& link, const char* data, std::size_t size) {
    if (link.tls != nullptr) {
        int n = SSL_write(link.tls, data, static_cast<int>(size));
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        int why = SSL_get_error(link.tls, n);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            return 0;
        }
        fail("TLS write");
    }
    for (;;) {
        ssize_t n = ::send(link.fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            fail("send");
        }
    }
}

void writeFile(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("write a message file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// What the answers are read as: one status line after another, and after a RETR's status line
// its text up to the end line.
struct Reader {
    long count = 0;          // messages asked for
    bool keep = false;       // no DELEs were sent
    bool uidl = false;       // only the id listing was asked for, no text
    std::string outDir;
    long answered = 0;       // status lines read
    long statCount = -1;     // messages STAT counted
    bool ok = true;          // every answer was positive
    std::string line;        // a status line read in part
    int textFd = -1;         // the file of the text being read, or -1
    char tail[4] = {};       // the last bytes of that text, for an end line split across reads
    std::size_t tailSize = 0;
    long total() const { return 1 + 3 + (uidl ? 1 : count * (keep ? 1 : 2)) + 1; } // + QUIT
};

// The index of status line `n` (from 0) in the answers: 0 the greeting, 1 USER, 2 PASS,
// 3 STAT, then RETRs, DELEs and QUIT (or the UIDL and QUIT). A RETR's text, or the UIDL
// listing, follows its line.
bool isRetr(const Reader& r, long n) {
    return r.uidl ? n == 4 : n >= 4 && n < 4 + r.count;
}

void startText(Reader& r, long message) {
    std::string path = r.outDir + "/" + std::to_string(message) + ".msg";
    r.textFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (r.textFd < 0) {
        fail("create a message file");
    }
    // The status line ended with CR LF: a text whose first line is "." ends at once.
    std::memcpy(r.tail, "\r\n", 2);
    r.tailSize = 2;
}

// Takes text bytes; returns how many belonged to the text (all, unless its end line came).
std::size_t takeText(Reader& r, const char* data, std::size_t size) {
    std::string_view chunk(data, size);
    std::size_t end = std::string_view::npos;
    // The end line may begin in the bytes kept from before.
    std::string seam(r.tail, r.tailSize);
    seam.append(chunk.substr(0, kEndLine.size() - 1));
    std::size_t at = seam.find(kEndLine);
    if (at != std::string::npos) {
        end = at + kEndLine.size() - r.tailSize;
    } else if ((at = chunk.find(kEndLine)) != std::string_view::npos) {
        end = at + kEndLine.size();
    }
    std::size_t used = end == std::string_view::npos ? size : end;
    writeFile(r.textFd, data, used);
    if (end != std::string_view::npos) {
        ::close(r.textFd);
        r.textFd = -1;
        return used;
    }
    std::string last(r.tail, r.tailSize);
    last.append(chunk.substr(size > 4 ? size - 4 : 0));
    r.tailSize = std::min<std::size_t>(4, last.size());
    std::memcpy(r.tail, last.data() + last.size() - r.tailSize, r.tailSize);
    return used;
}

// One status line, whole.
void takeStatus(Reader& r, std::string_view text) {
    long n = r.answered++;
    bool positive = !text.empty() && text[0] == '+';
    if (!positive) {
        std::fprintf(stderr, "bench_floor_client: answer %ld: %.*s", n,
                     static_cast<int>(text.size()), text.data());
        r.ok = false;
    }
    if (n == 3 && positive) {
        r.statCount = std::strtol(std::string(text.substr(3)).c_str(), nullptr, 10);
    }
    if (isRetr(r, n) && positive) {
        startText(r, r.uidl ? 0 : n - 3);
    }
}

// Takes what was read; returns false once the last answer (QUIT's) came.
bool takeBytes(Reader& r, const char* data, std::size_t size) {
    while (size > 0) {
        if (r.textFd >= 0) {
            std::size_t used = takeText(r, data, size);
            data += used;
            size -= used;
            continue;
        }
        const void* lf = std::memchr(data, '\n', size);
        std::size_t take = lf == nullptr ? size : static_cast<const char*>(lf) - data + 1;
        if (lf == nullptr) {
            r.line.append(data, take);
        } else if (r.line.empty()) {
            takeStatus(r, std::string_view(data, take));
        } else {
            r.line.append(data, take);
            takeStatus(r, r.line);
            r.line.clear();
        }
        data += take;
        size -= take;
    }
    return r.answered < r.total() || r.textFd >= 0;
}

int connectTo(const char* host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const char* numeric = std::strcmp(host, "localhost") == 0 ? "127.0.0.1" : host;
    if (::inet_pton(AF_INET, numeric, &address.sin_addr) != 1) {
        std::fprintf(stderr, "bench_floor_client: %s is no IPv4 address\n", host);
        std::exit(2);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect");
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

SSL* startTls(int fd, const char* host, const char* caFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
        fail("load the CA file");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, fd);
    SSL_set_tlsext_host_name(tls, host);
    SSL_set1_host(tls, host);
    if (SSL_connect(tls) != 1) {
        fail("TLS handshake");
    }
    return tls;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7 || argc > 10) {
        std::fputs("usage: bench_floor_client HOST PORT USER PASSWORD COUNT OUTDIR [keep] "
                   "[uidl] [CAFILE]\n",
                   stderr);
        return 2;
    }
    Reader r;
    r.count = std::strtol(argv[5], nullptr, 10);
    r.outDir = argv[6];
    int next = 7;
    if (next < argc && std::strcmp(argv[next], "keep") == 0) {
        r.keep = true;
        ++next;
    }
    if (next < argc && std::strcmp(argv[next], "uidl") == 0) {
        r.uidl = true;
        ++next;
    }
    const char* caFile = next < argc ? argv[next] : nullptr;
    Link link;
    link.fd = connectTo(argv[1], std::atoi(argv[2]));
    if (caFile != nullptr) {
        link.tls = startTls(link.fd, argv[1], caFile);
    }

    std::string commands = std::string("USER ") + argv[3] + "\r\nPASS " + argv[4] + "\r\nSTAT\r\n";
    if (r.uidl) {
        commands += "UIDL\r\n";
    }
    for (long n = 1; !r.uidl && n <= r.count; ++n) {
        commands += "RETR " + std::to_string(n) + "\r\n";
    }
    for (long n = 1; !r.uidl && !r.keep && n <= r.count; ++n) {
        commands += "DELE " + std::to_string(n) + "\r\n";
    }
    commands += "QUIT\r\n";

    ::fcntl(link.fd, F_SETFL, ::fcntl(link.fd, F_GETFL) | O_NONBLOCK);
    char* buffer = static_cast<char*>(std::malloc(kReadSize));
    std::size_t sent = 0;
    bool more = true;
    while (more) {
        bool moved = false;
        // The commands leave only after the greeting: the one wait a client cannot avoid.
        if (r.answered > 0 && sent < commands.size()) {
            std::size_t n = writeSome(link, commands.data() + sent, commands.size() - sent);
            sent += n;
            moved = n > 0;
        }
        long got = readSome(link, buffer, kReadSize);
        if (got == 0) {
            std::fputs("bench_floor_client: the server closed the connection early\n", stderr);
            return 1;
        }
        if (got > 0) {
            more = takeBytes(r, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (moved) {
            continue;
        }
        pollfd p{link.fd, POLLIN, 0};
        if (r.answered > 0 && sent < commands.size()) {
            p.events |= POLLOUT;
        }
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            fail("poll");
        }
    }
    ::close(link.fd);
    std::free(buffer);
    if (r.statCount < r.count) {
        std::fprintf(stderr, "bench_floor_client: STAT counted %ld messages, not %ld\n",
                     r.statCount, r.count);
        return 1;
    }
    return r.ok ? 0 : 1;
}
