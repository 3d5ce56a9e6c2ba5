// tests/servers/imapprobe.cpp — a raw client for tests of the scripted IMAP server itself.
//
//   imapprobe [--port N] [--ca-file FILE] [--tls]
//
// Connects to 127.0.0.1 (inside the socket_wrapper network), with --tls starts TLS at once,
// and runs the steps on its standard input, one a line (TEXT takes \r \n \\ and \xHH; any
// other backslash stays, as in \Deleted):
//   send TEXT         sends TEXT and CR LF
//   until TEXT        reads lines until one begins with TEXT
//   deliver PATH TEXT writes TEXT to a file whose name begins with "." beside PATH (which the
//                     server passes over) and renames it to PATH, as a delivery does
//   starttls          starts TLS on the connection, checking the certificate against --ca-file
//                     and the name "localhost"
// then closes its side and reads until the server closes. Everything received goes to standard
// output as it came; exit code 0 when every step was met, 1 (with the step on standard error)
// otherwise.
#include "tests/servers/rawsocket.h"
#include "tests/servers/steptext.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fd = -1;
SSL_CTX* tlsContext = nullptr;
SSL* tls = nullptr;
std::string pending;

bool sendAll(const std::string& bytes) {
    if (tls != nullptr) {
        return SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    return rawSendAll(fd, bytes);
}

// Reads what comes within 20 seconds; false when the server closed or nothing came.
bool receive() {
    pollfd p{fd, POLLIN, 0};
    if ((tls == nullptr || SSL_pending(tls) == 0) && ::poll(&p, 1, 20000) <= 0) {
        return false;
    }
    char buffer[65536];
    long n = tls != nullptr ? SSL_read(tls, buffer, sizeof buffer)
                            : ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool until(const std::string& start) {
    for (;;) {
        std::size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (line.rfind(start, 0) == 0) {
                return true;
            }
        }
        if (!receive()) {
            return false;
        }
    }
}

bool startTls(const std::string& caFile) {
    tlsContext = SSL_CTX_new(TLS_client_method());
    if (tlsContext == nullptr ||
        SSL_CTX_load_verify_locations(tlsContext, caFile.c_str(), nullptr) != 1) {
        return false;
    }
    SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
    tls = SSL_new(tlsContext);
    SSL_set_fd(tls, fd);
    SSL_set_tlsext_host_name(tls, "localhost");
    SSL_set1_host(tls, "localhost");
    return SSL_connect(tls) == 1;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a closed connection is a step not met, not the end
    int port = 143;
    std::string caFile;
    bool implicit = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--ca-file" && i + 1 < argc) {
            caFile = argv[++i];
        } else if (a == "--tls") {
            implicit = true;
        }
    }
    fd = rawConnectLoopback(port, "imapprobe");
    if (fd < 0) {
        return 2;
    }
    if (implicit && !startTls(caFile)) {
        std::fprintf(stderr, "imapprobe: TLS failed\n");
        return 1;
    }
    std::string step;
    while (std::getline(std::cin, step)) {
        std::size_t blank = step.find(' ');
        std::string verb = step.substr(0, blank);
        std::string arg =
            blank == std::string::npos ? "" : stepText(step.substr(blank + 1), OtherEscapes::keep);
        bool ok = true;
        if (verb == "send") {
            ok = sendAll(arg + "\r\n");
        } else if (verb == "until") {
            ok = until(arg);
        } else if (verb == "deliver") {
            std::size_t space = arg.find(' ');
            std::string path = arg.substr(0, space);
            std::size_t slash = path.rfind('/');
            std::string hidden = path.substr(0, slash + 1) + "." + path.substr(slash + 1);
            std::ofstream(hidden, std::ios::binary) << arg.substr(space + 1);
            ok = std::rename(hidden.c_str(), path.c_str()) == 0;
        } else if (verb == "starttls") {
            ok = pending.empty() && startTls(caFile);
        } else if (!verb.empty()) {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "imapprobe: step not met: %s\n", step.c_str());
            // What the server sent before it closed (a BYE, the start of a cut text) is still
            // shown: a send can fail on a connection whose last answers are not read yet.
            while (receive()) {
            }
            return 1;
        }
    }
    // The end of the steps is the end of the client's side, so a server that went silent
    // sees the connection closed.
    if (tls != nullptr) {
        SSL_shutdown(tls);
    }
    ::shutdown(fd, SHUT_WR);
    while (receive()) {
    }
    SSL_free(tls);
    SSL_CTX_free(tlsContext);
    ::close(fd);
    return 0;
}
