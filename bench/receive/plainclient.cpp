// bench/receive/plainclient.cpp — the plain client the receiving benchmark measures quorbel
// against: the same POP dialogue, each RETR reply read with large reads straight into a file.
//
// Usage (inside socket_wrapper): bench_receive_plain USER OUTDIR [sync]. Logs in as USER at
// 127.0.0.1 port 110, asks STAT, then for each message sends RETR, writes every byte of the
// reply after its status line, up to and with the end line, to OUTDIR/N.msg, and sends DELE;
// ends with QUIT. It neither undoes dot-stuffing nor changes line ends: it is the floor of
// what any client must do. With "sync" it also syncs each file and then OUTDIR before DELE,
// as quorbel does. Exit status 0 when every reply was positive.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPort = 110;
constexpr std::size_t kReadSize = 1024 * 1024; // one receive call takes up to this much
constexpr std::string_view kEndLine = "\r\n.\r\n";

struct Connection {
    int fd = -1;
    char* buffer = nullptr; // kReadSize bytes; [start, end) received and not yet used
    std::size_t start = 0;
    std::size_t end = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_receive_plain: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void receiveMore(Connection& c) {
    for (;;) {
        ssize_t n = ::recv(c.fd, c.buffer, kReadSize, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("connection lost");
        }
        c.start = 0;
        c.end = static_cast<std::size_t>(n);
        return;
    }
}

// One status line (they are short and come whole in practice, but a split one is joined).
std::string statusLine(Connection& c) {
    std::string line;
    for (;;) {
        if (c.start == c.end) {
            receiveMore(c);
        }
        std::string_view have(c.buffer + c.start, c.end - c.start);
        std::size_t lf = have.find('\n');
        if (lf != std::string_view::npos) {
            line.append(have.substr(0, lf + 1));
            c.start += lf + 1;
            return line;
        }
        line.append(have);
        c.start = c.end;
    }
}

void command(Connection& c, const std::string& text) {
    std::string line = text + "\r\n";
    if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        fail("send");
    }
}

bool positive(const std::string& line) {
    return !line.empty() && line[0] == '+';
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies the message text of a RETR reply, whose status line was read, into `fd`: every chunk
// is written as it came, until the end line "." has passed.
void copyText(Connection& c, int fd) {
    // The last bytes seen, so an end line split between two reads is found; the status line
    // ended with CR LF.
    std::string tail = "\r\n";
    for (;;) {
        if (c.start == c.end) {
            receiveMore(c);
        }
        std::string_view chunk(c.buffer + c.start, c.end - c.start);
        std::size_t used = std::string_view::npos;
        std::string seam = tail + std::string(chunk.substr(0, kEndLine.size() - 1));
        std::size_t at = seam.find(kEndLine);
        if (at != std::string::npos) {
            used = at + kEndLine.size() - tail.size();
        } else if ((at = chunk.find(kEndLine)) != std::string_view::npos) {
            used = at + kEndLine.size();
        }
        std::size_t take = used == std::string_view::npos ? chunk.size() : used;
        writeAll(fd, chunk.data(), take);
        c.start += take;
        if (used != std::string_view::npos) {
            return;
        }
        std::string joined =
            tail + std::string(chunk.substr(chunk.size() >= 4 ? chunk.size() - 4 : 0));
        tail = joined.substr(joined.size() >= 4 ? joined.size() - 4 : 0);
    }
}

void syncPath(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        fail("sync");
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: bench_receive_plain USER OUTDIR [sync]\n", stderr);
        return 2;
    }
    std::string user = argv[1];
    std::string outDir = argv[2];
    bool sync = argc > 3 && std::strcmp(argv[3], "sync") == 0;

    Connection c;
    c.buffer = static_cast<char*>(std::malloc(kReadSize));
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.buffer == nullptr || c.fd < 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect to 127.0.0.1 port 110");
    }
    bool ok = positive(statusLine(c));
    command(c, "user " + user);
    ok = positive(statusLine(c)) && ok;
    command(c, "pass secret");
    ok = positive(statusLine(c)) && ok;
    command(c, "stat");
    std::string stat = statusLine(c);
    long count = positive(stat) ? std::strtol(stat.c_str() + 3, nullptr, 10) : 0;
    for (long n = 1; n <= count; ++n) {
        command(c, "retr " + std::to_string(n));
        if (!positive(statusLine(c))) {
            ok = false;
            continue;
        }
        std::string path = outDir + "/" + std::to_string(n) + ".msg";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fail("create message file");
        }
        copyText(c, fd);
        if (sync && ::fsync(fd) != 0) {
            fail("sync message file");
        }
        ::close(fd);
        if (sync) {
            syncPath(outDir.c_str(), O_RDONLY | O_DIRECTORY);
        }
        command(c, "dele " + std::to_string(n));
        ok = positive(statusLine(c)) && ok;
    }
    command(c, "quit");
    ok = positive(statusLine(c)) && ok;
    ::close(c.fd);
    std::free(c.buffer);
    return ok ? 0 : 1;
}
