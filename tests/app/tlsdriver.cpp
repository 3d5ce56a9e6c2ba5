// tests/app/tlsdriver.cpp — runs a TLS client session against a server and reports each step.
//
//   tlsdriver HOST PORT [--address] [--ca-file FILE] [--fingerprint HEX] [--timeout-ms N]
//             [--stls] [--send TEXT]... [--send-after-end N] [--transport]
//
// Connects to HOST (a numeric address with --address, else a name), with --stls reads the
// greeting, sends STLS and reads its answer in clear, and starts TLS with the settings given; sends
// each TEXT with CR LF, then receives until the stream ends; with
// --send-after-end, sends N more lines after that. Standard output, one item a line:
//   plain TEXT             each line read in clear before TLS (--stls)
//   start KIND             none, caFile, untrusted, wrongName, expired, handshake
//   reason TEXT            when the start failed
//   description TEXT       when it succeeded
//   sent N | send-failed R ERRNO TEXT   for each line sent
//   received TEXT          everything received, CR and LF shown as \r and \n
//   end closed | end error ERRNO TEXT | end tls TEXT
// With --transport the line transport runs the dialogue over the socket and then the
// session's stream: the STLS exchange, the check that nothing came behind its answer
// ("buffered" and the end when something did), then the lines sent and every reply line
// ("line TEXT") up to the transport's failure, and "exit N", its exit code.
// SIGPIPE keeps its default action here, so a write that raised it would end the driver.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "net/tlsstream.h"
#include "report/failure.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* failureName(TlsFailure failure) {
    switch (failure) {
    case TlsFailure::none:
        return "none";
    case TlsFailure::caFile:
        return "caFile";
    case TlsFailure::untrusted:
        return "untrusted";
    case TlsFailure::wrongName:
        return "wrongName";
    case TlsFailure::expired:
        return "expired";
    case TlsFailure::handshake:
        return "handshake";
    case TlsFailure::stopped:
        return "stopped";
    }
    return "?";
}

std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    }
    return out;
}

// Connects to the first address that takes the connection; retries for a few seconds while
// the server is still starting.
int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// One line read in clear, a byte at a time so nothing of the handshake is taken.
std::string plainLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

void sendLine(TlsSession* session, const std::string& text, int timeoutMs) {
    std::string line = text + "\r\n";
    long n = tlsSend(session, line.data(), line.size(), timeoutMs);
    if (n > 0) {
        std::printf("sent %ld\n", n);
    } else {
        int number = tlsErrorNumber(session);
        std::printf("send-failed %ld %d %s\n", n, n == -1 ? number : 0, tlsFailureText(session));
    }
}

// A failure of the transport, said as quorbel says it; its exit status.
int failed(const LineConnection& conn) {
    reportWords(conn.failure.traced, conn.failure.words);
    return static_cast<int>(exitOf(conn.failure));
}

// The dialogue through the line transport, as quorbel runs it.
int runTransport(int fd, const std::string& host, bool isAddress, const TlsSettings& settings,
                 bool stls, const std::vector<std::string>& lines) {
    auto owned = std::make_unique<LineConnection>(); // too large for the stack
    LineConnection* conn = owned.get();
    conn->timeoutMs = settings.timeoutMs;
    lineAttachSocket(*conn, fd);
    if (stls) {
        const char* line = lineRead(*conn);
        if (line != nullptr) {
            std::printf("plain %s\n", line);
        }
        line = line != nullptr && lineSend(*conn, "STLS") ? lineRead(*conn) : nullptr;
        if (line == nullptr) {
            std::printf("exit %d\n", failed(*conn));
            return 0;
        }
        std::printf("plain %s\n", line);
        if (lineHasBuffered(*conn)) {
            std::printf("buffered\n");
            return 0;
        }
    }
    TlsFailure failure = TlsFailure::none;
    std::string reason;
    TlsSessionPtr owner = tlsStart(fd, host, isAddress, settings, failure, reason);
    TlsSession* session = owner.get();
    std::printf("start %s\n", failureName(failure));
    if (session == nullptr) {
        return 0;
    }
    lineAttachStream(*conn, tlsStream(session));
    bool ok = true;
    for (const std::string& text : lines) {
        ok = ok && lineSend(*conn, "%s", text.c_str());
    }
    while (ok) {
        const char* line = lineRead(*conn);
        ok = line != nullptr;
        if (ok) {
            std::printf("line %s\n", line);
        }
    }
    std::printf("exit %d\n", failed(*conn));
    owner.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tlsdriver HOST PORT [options]\n");
        return 2;
    }
    std::string host = argv[1];
    TlsSettings settings;
    bool isAddress = false;
    int sendAfterEnd = 0;
    bool stls = false;
    bool transport = false;
    std::vector<std::string> lines;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--address" || a == "--stls" || a == "--transport") {
            (a == "--stls" ? stls : a == "--transport" ? transport : isAddress) = true;
            continue;
        }
        ++i;
        if (a == "--ca-file") {
            settings.caFile = v;
        } else if (a == "--fingerprint") {
            settings.fingerprint = v;
        } else if (a == "--timeout-ms") {
            settings.timeoutMs = std::atoi(v.c_str());
        } else if (a == "--send") {
            lines.push_back(v);
        } else if (a == "--send-after-end") {
            sendAfterEnd = std::atoi(v.c_str());
        } else {
            std::fprintf(stderr, "tlsdriver: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    int fd = connectTo(host, argv[2]);
    if (fd < 0) {
        std::printf("connect failed\n");
        return 1;
    }
    if (transport) {
        int rc = runTransport(fd, host, isAddress, settings, stls, lines);
        ::close(fd);
        return rc;
    }
    if (stls) {
        std::printf("plain %s\n", shown(plainLine(fd)).c_str());
        ::send(fd, "STLS\r\n", 6, MSG_NOSIGNAL);
        std::printf("plain %s\n", shown(plainLine(fd)).c_str());
    }
    TlsFailure failure = TlsFailure::none;
    std::string reason;
    TlsSessionPtr owner = tlsStart(fd, host, isAddress, settings, failure, reason);
    TlsSession* session = owner.get();
    std::printf("start %s\n", failureName(failure));
    if (session == nullptr) {
        std::printf("reason %s\n", reason.c_str());
        ::close(fd);
        return 0;
    }
    std::printf("description %s\n", tlsDescription(session).c_str());
    for (const std::string& line : lines) {
        sendLine(session, line, settings.timeoutMs);
    }
    std::string received;
    std::string end;
    for (;;) {
        char buffer[4096];
        long n = tlsReceive(session, buffer, sizeof buffer, settings.timeoutMs);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        int number = tlsErrorNumber(session);
        end = n == 0    ? "closed"
              : n == -1 ? "error " + std::to_string(number) + " " + tlsFailureText(session)
                        : std::string("tls ") + tlsFailureText(session);
        break;
    }
    std::printf("received %s\n", shown(received).c_str());
    std::printf("end %s\n", end.c_str());
    for (int i = 0; i < sendAfterEnd; ++i) {
        sendLine(session, "NOOP", settings.timeoutMs);
        // A loaded machine may let the server's close come late: give it time to land.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fflush(stdout);
    owner.reset();
    ::close(fd);
    return 0;
}
