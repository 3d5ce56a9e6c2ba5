// bench/receive/benchserver.cpp — a fast POP server for the receiving benchmark.
//
// Usage (inside socket_wrapper): bench_receive_server. Listens on 127.0.0.1 port 110 and serves
// one session after another until it is ended by a signal. The user name picks the mailbox
// ("small": 1000 messages of 50 KB, "large": one of 50 MB); any password is taken. Every RETR
// reply is built once at start-up and sent with large sends, so the server is never what a
// client waits for. DELE is answered "+OK" but deletes nothing: every session finds the whole
// mailbox again.
#include "bench/receive/benchmailbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPort = 110;
constexpr std::size_t kReceiveSize = 4096;

struct Mailbox {
    std::vector<std::string> replies; // the whole RETR reply of each message
    std::size_t octets = 0;
};

Mailbox buildMailbox(BenchMailbox box) {
    Mailbox m;
    for (std::size_t i = 0; i < benchMailboxCount(box); ++i) {
        std::string stored = benchMessage(box, i);
        m.octets += stored.size();
        m.replies.push_back(benchRetrReply(stored));
    }
    return m;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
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
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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

void serveSession(int fd, const Mailbox& small, const Mailbox& large) {
    const Mailbox* box = &small;
    std::string pending;
    std::string line;
    if (!sendText(fd, "+OK benchmark POP server ready\r\n")) {
        return;
    }
    while (readCommand(fd, pending, line)) {
        bool ok = true;
        if (startsWith(line, "user ")) {
            box = line.substr(5) == benchMailboxUser(BenchMailbox::large) ? &large : &small;
            ok = sendText(fd, "+OK\r\n");
        } else if (startsWith(line, "pass ")) {
            ok = sendText(fd, "+OK mailbox ready\r\n");
        } else if (startsWith(line, "stat")) {
            ok = sendText(fd, "+OK " + std::to_string(box->replies.size()) + " " +
                                  std::to_string(box->octets) + "\r\n");
        } else if (startsWith(line, "retr ")) {
            std::size_t n = messageNumber(line, *box);
            ok = n == 0 ? sendText(fd, "-ERR no such message\r\n")
                        : sendText(fd, box->replies[n - 1]);
        } else if (startsWith(line, "dele ")) {
            ok = sendText(fd, messageNumber(line, *box) == 0 ? "-ERR no such message\r\n"
                                                             : "+OK marked\r\n");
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

int main() {
    Mailbox small = buildMailbox(BenchMailbox::small);
    Mailbox large = buildMailbox(BenchMailbox::large);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::perror("bench_receive_server: cannot listen on 127.0.0.1 port 110");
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
        serveSession(fd, small, large);
        ::close(fd);
    }
}
