// oauth/redirectlistener.cpp — the loopback redirect: one port, served until this
// authorization's answer comes, a page for every request.
#include "oauth/redirectlistener.h"

#include "oauth/pkce.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds until `deadline`, rounded up so a wait never wakes just before it.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One connection to the port and its request head so far, wiped when it goes: it may hold the
// code.
struct Visitor {
    tcpip::Socket socket;
    WipedText head;
    Clock::time_point since;
    Clock::time_point deadline;
    Visitor() = default;
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;
    ~Visitor() { drop(); }
    bool open() const { return socket.isOpen(); }
    void drop() {
        head.wipe();
        socket.close();
    }
};

bool headWhole(const std::string& head) {
    return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

enum class PageKind { authorized, failed, stray };

// The page for a request. The answer's page waits for room up to kOauthRedirectReadMs; a stray
// request's is sent with what fits at once (a few hundred bytes always do), so a visitor that
// never reads holds up nothing.
void answerPage(int fd, PageKind kind) {
    const char* text = kind == PageKind::authorized
                           ? "quorbel has the authorization. You may close this page."
                       : kind == PageKind::failed
                           ? "quorbel did not get the authorization: see its message in the "
                             "terminal."
                           : "This is not the answer quorbel is waiting for.";
    std::string body = std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>"
                                   "quorbel</title></head><body><p>") +
                       text + "</p></body></html>\n";
    std::string reply =
        std::string(kind == PageKind::authorized ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store"
        "\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kOauthRedirectReadMs);
    while (sent < reply.size()) {
        if (kind == PageKind::stray) {
            long n = tcpip::send(fd, reply.data() + sent, reply.size() - sent, tcpip::kSendNoWait);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            }
            break;
        }
        if (tcpip::waitReady(fd, true, msUntil(deadline)) <= 0) {
            break;
        }
        long n = tcpip::send(fd, reply.data() + sent, reply.size() - sent, 0);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    tcpip::shutdownSend(fd);
}

enum class Verdict { stray, code, denied, malformed };

// Judges a whole request head: this authorization's answer ("GET /?query" whose state is
// `expectedState`), read into `out`, or a stray request, which leaves `out` as it was.
Verdict judgeRequest(const std::string& head, const std::string& expectedState, RedirectAnswer& out,
                     std::string& why) {
    std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    std::size_t end = line.find(' ', 6);
    if (line.rfind("GET /?", 0) != 0 || end == std::string::npos) {
        return Verdict::stray;
    }
    // Views into the head, which wipes itself: only decoded values are copies.
    std::string_view query = line.substr(6, end - 6);
    std::string state;
    WipedText code;
    std::string error;
    std::string errorText;
    bool broken = false;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string_view pair = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
        std::size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        WipedText value;
        if (eq != std::string::npos && !pkceUrlDecode(pair.substr(eq + 1), value)) {
            broken = true;
            value.clear(); // a state that cannot be read is no match
        }
        if (name == "state") {
            state = value;
        } else if (name == "code") {
            code.assign(value);
        } else if (name == "error") {
            error = value;
        } else if (name == "error_description") {
            errorText = value;
        }
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    // Only the browser that was sent to the authorization server knows the state: anything
    // else is not ours, an error included, and must not end the wait.
    Verdict verdict = Verdict::code;
    if (state != expectedState) {
        verdict = Verdict::stray;
    } else if (broken) {
        why = "the redirect's parameters are not percent-encoded properly";
        verdict = Verdict::malformed;
    } else if (!error.empty()) {
        out.error = error;
        out.errorText = errorText;
        verdict = Verdict::denied;
    } else if (code.empty()) {
        why = "the redirect holds neither a code nor an error";
        verdict = Verdict::malformed;
    } else {
        out.code.assign(code);
    }
    return verdict;
}

// Reads what `visitor` sent. Returns true with `verdict` once its head is whole (or too long,
// a stray); false while it is not, or when the connection ended (the visitor is then dropped).
bool readVisitor(Visitor& visitor, const std::string& expectedState, RedirectAnswer& out,
                 Verdict& verdict, std::string& why) {
    WipedBytes<1024> buffer;
    long got = tcpip::recv(visitor.socket.handle(), buffer.bytes, sizeof buffer.bytes,
                           tcpip::kReceiveNoWait);
    if (got < 0 && tcpip::lastError() == tcpip::kErrorWouldBlock) { // nothing there yet
        return false;
    }
    if (got <= 0) {
        visitor.drop(); // closed before its request was whole
        return false;
    }
    visitor.head.append(buffer.bytes, static_cast<std::size_t>(got));
    if (headWhole(visitor.head)) {
        verdict = judgeRequest(visitor.head, expectedState, out, why);
        return true;
    }
    if (visitor.head.size() > kOauthRedirectRequestLimit) {
        verdict = Verdict::stray;
        return true;
    }
    return false;
}

// A free place for a new connection: a closed one, else the oldest, dropped.
Visitor& placeFor(std::array<Visitor, kOauthRedirectConnections>& visitors) {
    Visitor* oldest = &visitors[0];
    for (Visitor& visitor : visitors) {
        if (!visitor.open()) {
            return visitor;
        }
        if (visitor.since < oldest->since) {
            oldest = &visitor;
        }
    }
    dbgTrace("Redirect: the oldest connection dropped for a new one\n");
    oldest->drop();
    return *oldest;
}

RedirectOutcome outcomeOf(Verdict verdict) {
    return verdict == Verdict::code     ? RedirectOutcome::code
           : verdict == Verdict::denied ? RedirectOutcome::denied
                                        : RedirectOutcome::malformed;
}

} // namespace

bool redirectListen(RedirectListener& listener, std::string& why) {
    int port = 0;
    tcpip::Socket socket(
        tcpip::listenLoopback(port, static_cast<int>(kOauthRedirectConnections), why));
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

RedirectOutcome redirectAwaitAnswer(RedirectListener& listener, int waitMs,
                                    const std::string& expectedState, RedirectAnswer& out,
                                    std::string& why) {
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::array<Visitor, kOauthRedirectConnections> visitors;
    for (;;) {
        if (Clock::now() >= deadline) {
            listener.socket.close();
            return RedirectOutcome::timedOut;
        }
        std::array<pollfd, kOauthRedirectConnections + 1> waits{};
        waits[0] = {listener.socket.handle(), POLLIN, 0};
        Clock::time_point wake = deadline;
        for (std::size_t i = 0; i < visitors.size(); ++i) {
            waits[i + 1] = {visitors[i].open() ? visitors[i].socket.handle() : -1, POLLIN, 0};
            if (visitors[i].open() && visitors[i].deadline < wake) {
                wake = visitors[i].deadline;
            }
        }
        int ready = ::poll(waits.data(), waits.size(), msUntil(wake));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            why = std::strerror(errno);
            listener.socket.close();
            return RedirectOutcome::failed;
        }
        for (std::size_t i = 0; i < visitors.size(); ++i) {
            Visitor& visitor = visitors[i];
            Verdict verdict = Verdict::stray;
            if (visitor.open() && waits[i + 1].revents != 0 &&
                readVisitor(visitor, expectedState, out, verdict, why)) {
                if (verdict != Verdict::stray) {
                    listener.socket.close(); // the answer came: a later request finds no one
                    dbgTrace("Redirect answer taken: %s\n",
                             verdict == Verdict::code ? "code" : "no code");
                    answerPage(visitor.socket.handle(),
                               verdict == Verdict::code ? PageKind::authorized : PageKind::failed);
                    return outcomeOf(verdict);
                }
                ++out.refused;
                dbgTrace("Redirect: a request that is not this authorization's answer refused\n");
                answerPage(visitor.socket.handle(), PageKind::stray);
                visitor.drop();
            }
            if (visitor.open() && Clock::now() >= visitor.deadline) {
                dbgTrace("Redirect: a connection without a whole request in time dropped\n");
                visitor.drop();
            }
        }
        if ((waits[0].revents & POLLIN) != 0) {
            tcpip::Socket client(tcpip::acceptOne(listener.socket.handle(), why));
            if (!client.isOpen() && errno != ECONNABORTED && errno != EAGAIN && errno != EINTR) {
                listener.socket.close();
                return RedirectOutcome::failed;
            }
            if (client.isOpen()) {
                Visitor& visitor = placeFor(visitors);
                visitor.socket = std::move(client);
                visitor.since = Clock::now();
                visitor.deadline = visitor.since + std::chrono::milliseconds(kOauthRedirectReadMs);
            }
        }
    }
}
