// bench/receive/benchserver.cpp — a fast POP server for the receiving benchmarks.
//
// Usage: bench_receive_server [PORT [CERT KEY]]. Listens on 127.0.0.1 port PORT (110) and
// serves one session after another until it is ended by a signal; with CERT and KEY (PEM files)
// every session is TLS from its first byte, as on port 995. The user name picks the mailbox
// ("small": 1000 messages of 50 KB, "large": one of 50 MB, "COUNTxSIZE": COUNT messages of
// SIZE bytes, SIZE from 1024, built at its first login); any password is taken. Every RETR
// reply is built once and sent with large sends, so the server is never what a client waits
// for. CAPA lists USER, UIDL and PIPELINING; commands sent ahead are answered in order. DELE is
// answered "+OK" but deletes nothing: every session finds the whole mailbox again.
#include "bench/receive/benchmailbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPort = 110;
constexpr std::size_t kReceiveSize = 4096;

// The TLS session of the one client served, when the server speaks TLS.
SSL* tlsSession = nullptr;

struct Mailbox {
    std::vector<std::string> replies; // the whole RETR reply of each message
    std::vector<std::size_t> sizes;   // octets of each message
    std::size_t octets = 0;
};

// A mailbox of `count` messages of `size` bytes each, named "COUNTxSIZE"; nullptr for
// another name.
std::unique_ptr<Mailbox> buildShapedMailbox(const std::string& name) {
    char* end = nullptr;
    unsigned long count = std::strtoul(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != 'x') {
        return nullptr;
    }
    const char* sizeText = end + 1;
    unsigned long size = std::strtoul(sizeText, &end, 10);
    if (end == sizeText || *end != '\0' || count == 0 || count > 100000 || size < 1024 ||
        size > 256ul * 1024 * 1024) {
        return nullptr;
    }
    auto m = std::make_unique<Mailbox>();
    for (std::size_t i = 0; i < count; ++i) {
        std::string stored = benchMessageOfSize(size, i);
        m->octets += stored.size();
        m->sizes.push_back(stored.size());
        m->replies.push_back(benchRetrReply(stored));
    }
    return m;
}

Mailbox buildMailbox(BenchMailbox box) {
    Mailbox m;
    for (std::size_t i = 0; i < benchMailboxCount(box); ++i) {
        std::string stored = benchMessage(box, i);
        m.octets += stored.size();
        m.sizes.push_back(stored.size());
        m.replies.push_back(benchRetrReply(stored));
    }
    return m;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = tlsSession != nullptr ? SSL_write(tlsSession, data, static_cast<int>(size))
                                          : ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Reads one command line without its line end; false when the client went away.
bool readCommand(int fd, std::string& pending, std::string& line) {
    for (;;) {
        std::size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            line.assign(pending, 0, lf);
            pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        char buf[kReceiveSize];
        ssize_t n = tlsSession != nullptr ? SSL_read(tlsSession, buf, sizeof buf)
                                          : ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

bool startsWith(const std::string& line, const char* word) {
    return strncasecmp(line.c_str(), word, std::char_traits<char>::length(word)) == 0;
}

// The message number after the command word, or 0 when it names no message of `m`.
std::size_t messageNumber(const std::string& line, const Mailbox& m) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) {
        return 0;
    }
    long n = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return n >= 1 && static_cast<std::size_t>(n) <= m.replies.size() ? static_cast<std::size_t>(n)
                                                                     : 0;
}

using ShapedMailboxes = std::map<std::string, std::unique_ptr<Mailbox>>;

// The mailbox a user name picks; shaped ones are built once and kept for later sessions.
const Mailbox* pickMailbox(const std::string& user, const Mailbox& small, const Mailbox& large,
                           ShapedMailboxes& shaped) {
    if (user == benchMailboxUser(BenchMailbox::large)) {
        return &large;
    }
    auto found = shaped.find(user);
    if (found == shaped.end()) {
        std::unique_ptr<Mailbox> built = buildShapedMailbox(user);
        if (built == nullptr) {
            return &small;
        }
        found = shaped.emplace(user, std::move(built)).first;
    }
    return found->second.get();
}

// A scan or unique-id listing: the whole list, or the one line of the message named.
bool sendListing(int fd, const std::string& line, const Mailbox& box, bool uids) {
    auto entry = [&](std::size_t n) {
        return std::to_string(n) + " " +
               (uids ? "b" + std::to_string(n) : std::to_string(box.sizes[n - 1]));
    };
    if (line.find(' ') != std::string::npos) {
        std::size_t n = messageNumber(line, box);
        return sendText(fd, n == 0 ? "-ERR no such message\r\n" : "+OK " + entry(n) + "\r\n");
    }
    std::string text = "+OK\r\n";
    for (std::size_t n = 1; n <= box.replies.size(); ++n) {
        text += entry(n) + "\r\n";
    }
    return sendText(fd, text + ".\r\n");
}

void serveSession(int fd, const Mailbox& small, const Mailbox& large, ShapedMailboxes& shaped) {
    const Mailbox* box = &small;
    std::string pending;
    std::string line;
    if (!sendText(fd, "+OK benchmark POP server ready\r\n")) {
        return;
    }
    while (readCommand(fd, pending, line)) {
        bool ok = true;
        if (startsWith(line, "user ")) {
            box = pickMailbox(line.substr(5), small, large, shaped);
            ok = sendText(fd, "+OK\r\n");
        } else if (startsWith(line, "pass ")) {
            ok = sendText(fd, "+OK mailbox ready\r\n");
        } else if (startsWith(line, "capa")) {
            ok = sendText(fd, "+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n");
        } else if (startsWith(line, "stat")) {
            ok = sendText(fd, "+OK " + std::to_string(box->replies.size()) + " " +
                                  std::to_string(box->octets) + "\r\n");
        } else if (startsWith(line, "list")) {
            ok = sendListing(fd, line, *box, false);
        } else if (startsWith(line, "uidl")) {
            ok = sendListing(fd, line, *box, true);
        } else if (startsWith(line, "retr ")) {
            std::size_t n = messageNumber(line, *box);
            ok = n == 0 ? sendText(fd, "-ERR no such message\r\n")
                        : sendText(fd, box->replies[n - 1]);
        } else if (startsWith(line, "dele ")) {
            ok = sendText(fd, messageNumber(line, *box) == 0 ? "-ERR no such message\r\n"
                                                             : "+OK marked\r\n");
        } else if (startsWith(line, "noop")) {
            ok = sendText(fd, "+OK\r\n");
        } else if (startsWith(line, "quit")) {
            sendText(fd, "+OK bye\r\n");
            return;
        } else {
            ok = sendText(fd, "-ERR unknown command\r\n");
        }
        if (!ok) {
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : kPort;
    if (port < 1 || port > 65535 || argc == 3 || argc > 4) {
        std::fputs("usage: bench_receive_server [PORT [CERT KEY]]\n", stderr);
        return 2;
    }
    SSL_CTX* tls = nullptr;
    if (argc == 4) {
        tls = SSL_CTX_new(TLS_server_method());
        if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, argv[2]) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls, argv[3], SSL_FILETYPE_PEM) != 1) {
            std::fputs("bench_receive_server: cannot load the certificate and key\n", stderr);
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    ShapedMailboxes shaped;
    Mailbox small = buildMailbox(BenchMailbox::small);
    Mailbox large = buildMailbox(BenchMailbox::large);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "bench_receive_server: cannot listen on 127.0.0.1 port %d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("bench_receive_server: accept");
            return 1;
        }
        // Over TCP (not socket_wrapper) the tail of a reply would otherwise wait for the
        // client's delayed acknowledgement, 40 ms a message.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (tls != nullptr) {
            tlsSession = SSL_new(tls);
            SSL_set_fd(tlsSession, fd);
            if (SSL_accept(tlsSession) == 1) {
                serveSession(fd, small, large, shaped);
                SSL_shutdown(tlsSession);
            }
            SSL_free(tlsSession);
            tlsSession = nullptr;
        } else {
            serveSession(fd, small, large, shaped);
        }
        ::close(fd);
    }
}
