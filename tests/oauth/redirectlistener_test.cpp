// tests/oauth/redirectlistener_test.cpp — the loopback redirect on 127.0.0.1, in process: it
// serves connections until the request with this authorization's state comes, turning away
// every other with a 400 page, and no idle connection holds up the answer.
#include "oauth/redirectlistener.h"
#include "suitelimits.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kState = "st-Xq7";

// A client connection to the listener's port, closed when dropped.
struct Client {
    int fd = -1;
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept : fd(other.fd) { other.fd = -1; }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void send(const std::string& text) const {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // What the listener sends until it closes, or within `ms`.
    std::string reply(int ms = 5000) const {
        std::string out;
        char buffer[4096];
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, ms) == 1) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // True when the listener closed this connection within `ms`.
    bool closedWithin(int ms) const {
        pollfd wait{fd, POLLIN, 0};
        char c = 0;
        return ::poll(&wait, 1, ms) == 1 && ::recv(fd, &c, 1, 0) <= 0;
    }
};

struct Served {
    RedirectOutcome outcome = RedirectOutcome::failed;
    RedirectAnswer answer;
    std::string why;
};

// The listener waiting `waitMs` in a thread of its own.
class RedirectWait {
  public:
    explicit RedirectWait(int waitMs) {
        std::string why;
        EXPECT_TRUE(redirectListen(listener_, why)) << why;
        port = listener_.port;
        result_ = std::async(std::launch::async, [this, waitMs] {
            Served served;
            served.outcome =
                redirectAwaitAnswer(listener_, waitMs, kState, served.answer, served.why);
            return served;
        });
    }
    Served wait() { return result_.get(); }
    int port = 0;

  private:
    RedirectListener listener_;
    std::future<Served> result_;
};

std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

TEST(RedirectListener, ServesUntilItsOwnAnswer) {
    RedirectWait listener(30 * 1000);
    // A browser's idle pre-connections, one more than the listener serves at once: the oldest
    // is dropped for the newest, and none holds up what follows.
    std::vector<Client> idle;
    for (std::size_t i = 0; i <= kOauthRedirectConnections; ++i) {
        idle.emplace_back(listener.port);
        ASSERT_GE(idle.back().fd, 0);
    }
    EXPECT_TRUE(idle.front().closedWithin(5000));
    // Every request that is not this authorization's answer gets a 400 page, and the wait goes
    // on: other paths, another state (an error too), no state, not HTTP, a head too long.
    const std::string strays[] = {
        request("/favicon.ico"),
        request("/?code=forged&state=other"),
        request("/?error=access_denied&state=other"),
        request("/?code=forged"),
        "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", // a TLS hello, say
        "GET /?state=" + kState + "&pad=" + std::string(kOauthRedirectRequestLimit, 'a'),
    };
    for (const std::string& stray : strays) {
        SCOPED_TRACE(stray.substr(0, 40));
        Client client(listener.port);
        client.send(stray);
        std::string reply = client.reply();
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_THAT(reply, HasSubstr("This is not the answer quorbel is waiting for."));
    }
    // A request sent in parts, the answer after the others.
    Client answer(listener.port);
    answer.send("GET /?code=c%2D1&state=" + kState);
    answer.send(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = answer.reply();
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(reply, HasSubstr("quorbel has the authorization"));
    Served served = listener.wait();
    EXPECT_EQ(served.outcome, RedirectOutcome::code) << served.why;
    EXPECT_EQ(served.answer.code.text(), "c-1");
    EXPECT_EQ(served.answer.refused, 6);
    // The port is closed once the answer came.
    Client late(listener.port);
    EXPECT_LT(late.fd, 0);
}

// This authorization's answer ends the wait whatever it holds; its page says whether quorbel
// got the authorization.
TEST(RedirectListener, AnswersOfThisAuthorization) {
    struct Row {
        std::string query;
        RedirectOutcome outcome;
        std::string error;
        std::string whyPart;
    };
    const Row rows[] = {
        {"error=access_denied&error_description=The%20user%20said%20no&state=" + kState,
         RedirectOutcome::denied, "access_denied", ""},
        {"state=" + kState, RedirectOutcome::malformed, "", "neither a code nor an error"},
        {"code=%zz&state=" + kState, RedirectOutcome::malformed, "", "not percent-encoded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        RedirectWait listener(30 * 1000);
        Client client(listener.port);
        client.send(request("/?" + row.query));
        std::string reply = client.reply();
        EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_THAT(reply, HasSubstr("see its message in the terminal"));
        Served served = listener.wait();
        EXPECT_EQ(served.outcome, row.outcome);
        EXPECT_EQ(served.answer.error, row.error);
        EXPECT_THAT(served.why, HasSubstr(row.whyPart));
        EXPECT_TRUE(served.answer.code.empty());
    }
}

// Without the answer the wait ends at its time, with the requests it turned away counted; an
// idle connection kept open does not make it last longer.
TEST(RedirectListener, WaitEndsOnTime) {
    auto start = std::chrono::steady_clock::now();
    RedirectWait listener(800);
    Client idle(listener.port);
    Client stray(listener.port);
    stray.send(request("/?code=forged&state=other"));
    EXPECT_THAT(stray.reply(), StartsWith("HTTP/1.1 400"));
    Served served = listener.wait();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(served.outcome, RedirectOutcome::timedOut);
    EXPECT_EQ(served.answer.refused, 1);
    EXPECT_GE(ms, 800);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(idle.closedWithin(1000));
}

} // namespace
