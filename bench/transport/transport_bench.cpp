// Benchmark: the POP line transport against plain large receives, over the same byte stream.
//
// Usage: bench_transport [runs] (5 by default). A child process listens on a loopback TCP port
// and, for each connection, sends a 50 MB message text in lines of 76 characters (CR LF
// ended) followed by the end line "." and closes. In this process each run reads one such
// stream three ways: a plain loop of 64 KB receives that discards the bytes, lineRead for
// every line, and lineReadWhole (the call that quorbel's receiving uses for message text)
// for every line. Prints each run's CPU time (user + system of this process, so the server is
// not counted) per MB, then the best run of each reader and the ratios to the plain loop.
#include "net/lineconnection.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kTextBytes = 50u * 1024 * 1024;
constexpr std::size_t kLineText = 76; // characters of a line before its CR LF
constexpr std::size_t kPlainReceive = 64 * 1024;
constexpr int kReaders = 3;
constexpr std::size_t kSocketBuffer = 256u * 1024 * 1024; // the stream and the system's overhead
constexpr int kQueueWaitMs = 10000;

// The message text as the server sends it: numbered lines of printable characters, so no line
// begins with a dot, then the end line.
std::string makeStream() {
    std::string stream;
    stream.reserve(kTextBytes + kLineText + 8);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789,;";
    std::size_t line = 0;
    while (stream.size() < kTextBytes) {
        char number[16];
        int n = std::snprintf(number, sizeof number, "%08zu ", line);
        stream.append(number, static_cast<std::size_t>(n));
        for (std::size_t i = static_cast<std::size_t>(n); i < kLineText; ++i) {
            stream.push_back(alphabet[(line + i) % (sizeof alphabet - 1)]);
        }
        stream.append("\r\n");
        ++line;
    }
    stream.append(".\r\n");
    return stream;
}

// Asks for socket buffers that hold the whole stream; as root the system's ceiling does not
// apply. Without them the stream is only partly queued when the timed read starts.
void askForLargeBuffers(int handle, int option, int forcedOption) {
    int size = static_cast<int>(kSocketBuffer);
    if (::setsockopt(handle, SOL_SOCKET, forcedOption, &size, sizeof size) != 0) {
        ::setsockopt(handle, SOL_SOCKET, option, &size, sizeof size);
    }
}

// The server: each accepted connection gets the whole stream, then a byte on `sentPipe` tells
// the reader that all of it was handed to the system, and the connection is closed.
[[noreturn]] void serve(int listener, const std::string& stream, int connections, int sentPipe) {
    for (int c = 0; c < connections; ++c) {
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) {
            std::_Exit(3);
        }
        askForLargeBuffers(peer, SO_SNDBUF, SO_SNDBUFFORCE);
        std::size_t sent = 0;
        while (sent < stream.size()) {
            ssize_t n = ::send(peer, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                std::_Exit(4);
            }
            sent += static_cast<std::size_t>(n);
        }
        char sentByte = 's';
        if (::write(sentPipe, &sentByte, 1) != 1) {
            std::_Exit(5);
        }
        ::close(peer);
    }
    std::_Exit(0);
}

// Connects to the server. With `waitForQueue` it waits until the server has sent the whole
// stream (at most kQueueWaitMs), so the timed read only takes bytes that are already there and
// its CPU time does not depend on how the two processes happen to be scheduled; `queued` tells
// whether the server said so in time.
int connectTo(std::uint16_t port, int sentPipe, bool waitForQueue, bool& queued) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle >= 0) {
        askForLargeBuffers(handle, SO_RCVBUF, SO_RCVBUFFORCE);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (handle < 0 ||
        ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    queued = false;
    if (waitForQueue) {
        pollfd sent{sentPipe, POLLIN, 0};
        char sentByte = 0;
        queued = ::poll(&sent, 1, kQueueWaitMs) == 1 && ::read(sentPipe, &sentByte, 1) == 1;
    }
    return handle;
}

// The server's byte for a stream that the reader did not wait for is taken after the read, so
// the next connection waits for its own.
void takeLateSentByte(int sentPipe) {
    pollfd sent{sentPipe, POLLIN, 0};
    char sentByte = 0;
    if (::poll(&sent, 1, kQueueWaitMs) == 1 && ::read(sentPipe, &sentByte, 1) != 1) {
        std::exit(1);
    }
}

// User and system time of this process, to the nanosecond the kernel accounts (getrusage
// may count in whole clock ticks, too coarse for a read that takes milliseconds).
double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What one reader took from the stream, so every reader is checked against it: the bytes of
// the plain loop, the lines of a line reader (and the bytes of the text lines, their line ends
// counted).
struct ReadResult {
    std::size_t bytes = 0;
    std::size_t lines = 0;
};

ReadResult readPlain(int handle) {
    ReadResult result;
    auto buffer = std::make_unique<char[]>(kPlainReceive);
    for (;;) {
        ssize_t n = ::recv(handle, buffer.get(), kPlainReceive, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.bytes += static_cast<std::size_t>(n);
    }
    return result;
}

ReadResult readLines(int handle, LineConnection& conn) {
    ReadResult result;
    lineAttachSocket(conn, handle);
    for (;;) {
        const char* line = lineRead(conn);
        ++result.lines;
        if (line[0] == '.' && line[1] == '\0') {
            return result;
        }
    }
}

ReadResult readTextLines(int handle, LineConnection& conn) {
    ReadResult result;
    lineAttachSocket(conn, handle);
    std::string line;
    for (;;) {
        lineReadWhole(conn, line);
        result.bytes += line.size() + 2;
        ++result.lines;
        if (line == ".") {
            return result;
        }
    }
}

const char* const kReaderNames[kReaders] = {"plain 64 KB recv loop", "lineRead", "lineReadWhole"};

// How the stream meets the reader: wholly queued before the read starts, or sent while it runs
// (as from a real server, the reader then also pays for waiting).
constexpr int kModes = 2;
const char* const kModeNames[kModes] = {"queued", "streamed"};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1) {
        std::fputs("usage: bench_transport [runs]\n", stderr);
        return 2;
    }
    // Tracing off, as in a run without a trace file: the trace would time the trace file.
    dbgEnabled = 0;

    std::string stream = makeStream();
    const std::size_t lines = stream.size() / (kLineText + 2);
    const double megabytes = static_cast<double>(stream.size()) / (1024.0 * 1024.0);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    int sentPipe[2];
    if (::pipe2(sentPipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    std::fflush(stdout);
    pid_t server = ::fork();
    if (server < 0) {
        std::perror("fork");
        return 1;
    }
    if (server == 0) {
        serve(listener, stream, runs * kModes * kReaders, sentPipe[1]);
    }
    ::close(listener);
    ::close(sentPipe[1]);
    std::uint16_t port = ntohs(address.sin_port);

    std::printf("stream: %.1f MB, %zu lines of %zu characters and the end line, 127.0.0.1:%u\n",
                megabytes, lines, kLineText, static_cast<unsigned>(port));
    auto conn = std::make_unique<LineConnection>();
    std::vector<double> perMegabyte[kModes][kReaders];
    bool ok = true;
    for (int run = 1; run <= runs; ++run) {
        for (int mode = 0; mode < kModes; ++mode) {
            std::printf("run %d %-8s:", run, kModeNames[mode]);
            for (int reader = 0; reader < kReaders; ++reader) {
                bool queued = false;
                int handle = connectTo(port, sentPipe[0], mode == 0, queued);
                double start = cpuSeconds();
                ReadResult result = reader == 0   ? readPlain(handle)
                                    : reader == 1 ? readLines(handle, *conn)
                                                  : readTextLines(handle, *conn);
                double cpu = cpuSeconds() - start;
                ::close(handle);
                if (!queued) {
                    takeLateSentByte(sentPipe[0]);
                }
                if (mode == 0 && !queued) {
                    std::printf(" [%s: stream not queued whole before the read]",
                                kReaderNames[reader]);
                }
                bool whole = reader == 0 ? result.bytes == stream.size()
                             : reader == 1
                                 ? result.lines == lines + 1
                                 : result.lines == lines + 1 && result.bytes == stream.size();
                if (!whole) {
                    std::printf(" [%s read %zu bytes, %zu lines]", kReaderNames[reader],
                                result.bytes, result.lines);
                    ok = false;
                }
                double value = cpu * 1000.0 / megabytes;
                perMegabyte[mode][reader].push_back(value);
                std::printf("  %s %.3f", kReaderNames[reader], value);
            }
            std::printf(" ms/MB\n");
            std::fflush(stdout);
        }
    }
    int status = 0;
    ::waitpid(server, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the server failed (status %d)\n", status);
        ok = false;
    }

    for (int mode = 0; mode < kModes; ++mode) {
        double best[kReaders];
        double middle[kReaders];
        for (int reader = 0; reader < kReaders; ++reader) {
            best[reader] = *std::min_element(perMegabyte[mode][reader].begin(),
                                             perMegabyte[mode][reader].end());
            middle[reader] = median(perMegabyte[mode][reader]);
        }
        std::printf("%s, CPU ms per MB, best (median): plain loop %.3f (%.3f), lineRead %.3f "
                    "(%.3f), lineReadWhole %.3f (%.3f)\n",
                    kModeNames[mode], best[0], middle[0], best[1], middle[1], best[2], middle[2]);
        std::printf("%s, ratio to the plain loop, best (median): lineRead %.2f (%.2f), "
                    "lineReadWhole %.2f (%.2f) (target <= 2)\n",
                    kModeNames[mode], best[1] / best[0], middle[1] / middle[0], best[2] / best[0],
                    middle[2] / middle[0]);
    }
    return ok ? 0 : 1;
}
