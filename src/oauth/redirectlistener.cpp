// oauth/redirectlistener.cpp — the loopback redirect: one port, one request, one page.
#include "oauth/redirectlistener.h"

#include "msgindex/tracelog.h"
#include "oauth/pkce.h"
#include "suitelimits.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` can be written (`forWrite`) or read, until `deadline`. False when the time
// ran out or the wait failed.
bool waitFor(int fd, bool forWrite, Clock::time_point deadline) {
    return tcpip::waitReady(fd, forWrite, msLeft(deadline)) > 0;
}

// The request head, up to its blank line. False when it does not come in time or in bounds.
bool readHead(int fd, std::string& head, std::string& why) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kOauthRedirectReadMs);
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() > kOauthRedirectRequestLimit) {
            why = "the browser's request is too long";
            return false;
        }
        if (!waitFor(fd, false, deadline)) {
            why = "the browser sent no whole request";
            return false;
        }
        long got = tcpip::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            why = "the browser closed the connection before its request was whole";
            return false;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void answerPage(int fd, bool good) {
    std::string body = good ? "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>quorbel"
                              "</title></head><body><p>quorbel has the authorization. You may "
                              "close this page.</p></body></html>\n"
                            : "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>quorbel"
                              "</title></head><body><p>quorbel did not get the authorization: "
                              "see its message in the terminal.</p></body></html>\n";
    std::string reply = std::string(good ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store"
                        "\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kOauthRedirectReadMs);
    while (sent < reply.size() && waitFor(fd, true, deadline)) {
        long n = tcpip::send(fd, reply.data() + sent, reply.size() - sent, 0);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    tcpip::shutdownSend(fd);
}

// The query of "GET /?query HTTP/1.1" into its parameters. `code` is wiped by the caller.
RedirectOutcome readQuery(const std::string& head, const std::string& expectedState,
                          RedirectAnswer& out, std::string& why) {
    std::string line = head.substr(0, head.find_first_of("\r\n"));
    if (line.rfind("GET /?", 0) != 0) {
        why = "the browser's request is not the redirect (GET /?...)";
        return RedirectOutcome::malformed;
    }
    std::size_t end = line.find(' ', 4);
    if (end == std::string::npos) {
        why = "the browser's request line is not HTTP";
        return RedirectOutcome::malformed;
    }
    std::string query = line.substr(6, end - 6);
    std::string state;
    std::string code;
    bool broken = false;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
        std::size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value;
        if (eq != std::string::npos && !pkceUrlDecode(pair.substr(eq + 1), value)) {
            broken = true;
        }
        if (name == "state") {
            state = value;
        } else if (name == "code") {
            code = value;
        } else if (name == "error") {
            out.error = value;
        } else if (name == "error_description") {
            out.errorText = value;
        }
        explicit_bzero(pair.data(), pair.size());
        explicit_bzero(value.data(), value.size());
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    explicit_bzero(query.data(), query.size());
    explicit_bzero(line.data(), line.size());
    RedirectOutcome outcome = RedirectOutcome::code;
    // The state is checked first: an answer with a wrong state is not ours, even an error.
    if (broken) {
        why = "the redirect's parameters are not percent-encoded properly";
        outcome = RedirectOutcome::malformed;
    } else if (state != expectedState) {
        outcome = RedirectOutcome::wrongState;
    } else if (!out.error.empty()) {
        outcome = RedirectOutcome::denied;
    } else if (code.empty()) {
        why = "the redirect holds neither a code nor an error";
        outcome = RedirectOutcome::malformed;
    } else {
        out.code.assign(code);
    }
    explicit_bzero(code.data(), code.size());
    return outcome;
}

} // namespace

bool redirectListen(RedirectListener& listener, std::string& why) {
    int port = 0;
    tcpip::Socket socket(tcpip::listenLoopback(port, why));
    if (!socket.isOpen()) {
        return false;
    }
    listener.socket = std::move(socket);
    listener.port = port;
    return true;
}

std::string redirectAddress(const RedirectListener& listener) {
    return "http://127.0.0.1:" + std::to_string(listener.port) + "/";
}

RedirectOutcome redirectTakeOne(RedirectListener& listener, int waitMs,
                                const std::string& expectedState, RedirectAnswer& out,
                                std::string& why) {
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    if (!waitFor(listener.socket.handle(), false, deadline)) {
        listener.socket.close();
        return RedirectOutcome::timedOut;
    }
    tcpip::Socket client(tcpip::acceptOne(listener.socket.handle(), why));
    listener.socket.close(); // exactly one request: a second finds the port closed
    if (!client.isOpen()) {
        return RedirectOutcome::failed;
    }
    std::string head;
    RedirectOutcome outcome = RedirectOutcome::malformed;
    if (readHead(client.handle(), head, why)) {
        outcome = readQuery(head, expectedState, out, why);
    }
    explicit_bzero(head.data(), head.size());
    dbgTrace("Redirect request taken: %s\n", outcome == RedirectOutcome::code ? "code" : "no code");
    answerPage(client.handle(), outcome == RedirectOutcome::code);
    return outcome;
}
