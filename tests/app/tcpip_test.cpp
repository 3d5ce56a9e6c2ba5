// tests/app/tcpip_test.cpp — host and service lookups, error numbers and texts, and the
// line transport over real sockets.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "report/failure.h"
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Every name lookup of this test program comes here: the name is recorded; "localhost" and
// numeric addresses go on to the system's resolver, which finds them without a query, and every
// other name is unknown, so no test sends a query to a name server.
std::vector<std::string> askedHostNames;

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
    askedHostNames.emplace_back(node != nullptr ? node : "");
    bool numeric = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
    if (node != nullptr && (std::strcmp(node, "localhost") == 0 || numeric)) {
        using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
        void* next = ::dlsym(RTLD_NEXT, "getaddrinfo");
        Lookup lookup = nullptr;
        std::memcpy(&lookup, &next, sizeof lookup);
        return lookup(node, service, hints, found);
    }
    *found = nullptr;
    return EAI_NONAME;
}

namespace {

TEST(TcpipNumericHostWord, OnlyDigitsAndDotsNotEndingInADot) {
    struct Case {
        const char* word;
        bool numeric;
    } cases[] = {
        {"10.1.2.3", true},   {"127.0.0.1", true}, {"1", true},         {"10.1.2.3.", false},
        {"localhost", false}, {"1host", false},    {"10.1.2.x", false}, {".10.1.2.3", false},
        {"", false},          {"10-1-2-3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcpip::isNumericHostWord(c.word), c.numeric) << c.word;
    }
}

TEST(TcpipHostLookup, NumericAddressGivesNoEntryWithoutALookup) {
    askedHostNames.clear();
    tcpip::HostEntry entry;
    EXPECT_FALSE(tcpip::lookupIpv4Address("127.0.0.1", entry));
    EXPECT_FALSE(tcpip::lookupIpv4Address("10.1.2.3", entry));
    EXPECT_TRUE(askedHostNames.empty());
    // With a dot at its end the word is a name, and the resolver is asked.
    EXPECT_FALSE(tcpip::lookupIpv4Address("10.1.2.3.", entry));
    EXPECT_EQ(askedHostNames, std::vector<std::string>{"10.1.2.3."});
}

TEST(TcpipHostLookup, NameGivesItsFirstIpv4Address) {
    tcpip::HostEntry entry;
    ASSERT_TRUE(tcpip::lookupIpv4Address("localhost", entry));
    EXPECT_EQ(entry.addrlength, 4);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(entry.addr, loopback, 4), 0);
}

TEST(TcpipHostLookup, UnknownNameGivesNoEntry) {
    tcpip::HostEntry entry;
    EXPECT_FALSE(tcpip::lookupIpv4Address("no-such-host.invalid", entry));
}

TEST(TcpipServiceLookup, PopFallsBackToPop3InNetworkOrder) {
    tcpip::ServiceEntry entry;
    ASSERT_TRUE(tcpip::getservbyname("pop", "tcp", entry));
    EXPECT_EQ(entry.port, htons(110));
    EXPECT_EQ(entry.port, (tcpip::htons)(110)); // the system header makes htons a macro
}

TEST(TcpipServiceLookup, UnknownServiceGivesNoEntry) {
    tcpip::ServiceEntry entry;
    EXPECT_FALSE(tcpip::getservbyname("no-such-service", "tcp", entry));
    // The fallback belongs to "pop" alone.
    EXPECT_TRUE(tcpip::getservbyname("smtp", "tcp", entry));
    EXPECT_EQ(entry.port, htons(25));
}

TEST(TcpipErrorNumbers, HostNumbersBecomeTheSuitesNumbers) {
    struct Case {
        int host;
        int suite;
    } cases[] = {
        {ECONNREFUSED, 61}, {ECONNRESET, 54},   {ETIMEDOUT, 60},
        {EHOSTUNREACH, 65}, {ENETUNREACH, 51},  {EWOULDBLOCK, 35},
        {EINPROGRESS, 36},  {EADDRINUSE, 48},   {ENOTSOCK, 38},
        {ELOOP, 62},        {ENAMETOOLONG, 63}, {ENOTEMPTY, 66},
        {EPIPE, 32},        {ENOENT, 2},        {EBADF, 9},
        {EINTR, 4},         {ENOMEM, 12},       {EDEADLK, tcpip::kSocketErrorUnlisted + EDEADLK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcpip::socketErrorNumber(c.host), c.suite) << "host errno " << c.host;
    }
}

TEST(TcpipErrorNumbers, UnlistedHostNumberPrintsUnknownError) {
    EXPECT_STREQ(tcpip::socketErrorText(tcpip::socketErrorNumber(EDEADLK)), "Unknown error");
}

TEST(TcpipPrintSocketError, WritesTheSuitesTexts) {
    struct Case {
        int number;
        const char* prefix;
        const char* err;
    } cases[] = {
        {61, "", ": Connection refused \n"},
        {54, "", ": Connection reset by peer \n"},
        {35, "recv", "recv: Operation would block \n"},
        {47, "", ": Address family not supported by protocol family \n"},
        {59, "", ": Too many references: can't splice \n"},
        {66, "", ": Directory not empty \n"},
        {32, "", "\n"},
        {1, "", "\n"},
        {70, "", "Unknown error\n"},
        {67, "", "Unknown error\n"},
        {-1, "", "Unknown error\n"},
        {0, "", "Error 0\n"},
        {2, "open", "open: No such file or directory\n"},
        {12, "", "Not enough core\n"},
        {34, "", "Result too large\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcpip::socketErrorLine(c.prefix, c.number), c.err) << "errno " << c.number;
    }
}

// A listening-free loopback port: bound once, then closed.
std::uint16_t unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return a.sin_port;
}

TEST(TcpipConnect, RefusedConnectionIs61) {
    tcpip::ServerAddress server;
    server.family = tcpip::kAfInet;
    server.port = unusedLoopbackPort();
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(server.addr, loopback, 4);
    int handle = tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0);
    ASSERT_GE(handle, 0);
    errno = 0;
    EXPECT_EQ(tcpip::connect(handle, server, 16), -1);
    EXPECT_EQ(tcpip::lastError(), 61);
    // The host's own number stays in errno, so its text stays true for whoever prints it.
    EXPECT_EQ(errno, ECONNREFUSED);
    tcpip::closeSocket(handle);
}

// A listener on an address of the loopback (IPv4 or IPv6) on a port the system picks.
struct Listener {
    int fd = -1;
    int port = 0;
};

Listener listenOn(int family, const char* address) {
    Listener l;
    l.fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &v4->sin_addr);
        length = sizeof *v4;
    }
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(l.fd, 4) != 0) {
        ::close(l.fd);
        l.fd = -1;
        return l;
    }
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &length);
    l.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return l;
}

TEST(TcpipResolve, AddressesAreTakenAsTheyAreWithTheirPort) {
    struct Case {
        const char* host;
        const char* text;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:995"},
        {"::1", "[::1]:995"},
        {"2001:db8::7", "[2001:db8::7]:995"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<tcpip::NetAddress> found;
        std::string why;
        EXPECT_TRUE(tcpip::tcpResolve(c.host, 995, found, why)) << why;
        EXPECT_EQ(found.size(), 1u);
        if (!found.empty()) {
            EXPECT_EQ(tcpip::tcpAddressText(found[0]), c.text);
        }
    }
}

TEST(TcpipResolve, UnknownNameSaysWhy) {
    std::vector<tcpip::NetAddress> found;
    std::string why;
    EXPECT_FALSE(tcpip::tcpResolve("no-such-host.invalid", 995, found, why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(found.empty());
}

// Every address is tried in order: a refused one gives way to the next, and the index of the
// one that answered is told.
TEST(TcpipConnectFirst, RefusedAddressGivesWayToTheNextOneIpv6Included) {
    Listener v6 = listenOn(AF_INET6, "::1");
    if (v6.fd < 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::vector<tcpip::NetAddress> refused;
    std::vector<tcpip::NetAddress> open;
    std::string why;
    ASSERT_TRUE(tcpip::tcpResolve("127.0.0.1", ntohs(unusedLoopbackPort()), refused, why));
    ASSERT_TRUE(tcpip::tcpResolve("::1", v6.port, open, why));
    std::vector<tcpip::NetAddress> both = {refused[0], open[0]};
    std::size_t answered = 99;
    int handle = tcpip::tcpConnectFirst(both, 2000, answered);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(answered, 1u);
    EXPECT_EQ(tcpip::tcpLocalAddressLiteral(handle), "[IPv6:::1]");
    ::close(handle);
    ::close(v6.fd);
}

TEST(TcpipConnectFirst, AllRefusedIs61) {
    std::vector<tcpip::NetAddress> refused;
    std::string why;
    ASSERT_TRUE(tcpip::tcpResolve("127.0.0.1", ntohs(unusedLoopbackPort()), refused, why));
    std::size_t answered = 0;
    EXPECT_EQ(tcpip::tcpConnectFirst(refused, 2000, answered), -1);
    EXPECT_EQ(tcpip::lastError(), 61);
}

TEST(TcpipConnectFirst, LocalAddressLiteralOfAnIpv4Connection) {
    Listener v4 = listenOn(AF_INET, "127.0.0.1");
    ASSERT_GE(v4.fd, 0);
    std::vector<tcpip::NetAddress> found;
    std::string why;
    ASSERT_TRUE(tcpip::tcpResolve("127.0.0.1", v4.port, found, why));
    std::size_t answered = 9;
    int handle = tcpip::tcpConnectFirst(found, 2000, answered);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(answered, 0u);
    EXPECT_EQ(tcpip::tcpLocalAddressLiteral(handle), "[127.0.0.1]");
    ::close(handle);
    ::close(v4.fd);
}

// The transport on one end of a connected Unix socket pair; the test holds the other end.
class TcpipRealSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ours = pair[0];
        peer = pair[1];
    }
    void TearDown() override {
        ::close(ours);
        if (peer >= 0) {
            ::close(peer);
        }
    }
    int ours = -1;
    int peer = -1;
    std::unique_ptr<LineConnection> conn = std::make_unique<LineConnection>();
};

// A failure of the connection, said as its caller has it said.
void say(const LineConnection& conn) {
    reportWords(conn.failure.traced, conn.failure.words);
}

TEST_F(TcpipRealSocket, LinesArriveAndCommandsLeave) {
    lineAttachSocket(*conn, ours);
    const char wire[] = "+OK ready\r\n+OK 1 2\r\n";
    ASSERT_EQ(::send(peer, wire, sizeof wire - 1, 0), static_cast<ssize_t>(sizeof wire - 1));
    EXPECT_STREQ(lineRead(*conn), "+OK ready");
    EXPECT_STREQ(lineRead(*conn), "+OK 1 2");
    lineSend(*conn, "stat");
    char got[16] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 6);
    EXPECT_STREQ(got, "stat\r\n");
}

TEST_F(TcpipRealSocket, SendToAClosedPeerIsASendErrorNotASignal) {
    lineAttachSocket(*conn, ours);
    ::close(peer);
    peer = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lineSend(*conn, "quit"));
    say(*conn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "   \a\aError 32 sending to POP socket : \n");
    EXPECT_EQ(exitOf(conn->failure), 202);
}

TEST_F(TcpipRealSocket, PeerClosingOnUnreadDataIsAReset) {
    lineAttachSocket(*conn, ours);
    // A Unix stream socket closed with bytes still unread resets its peer.
    lineSend(*conn, "user alice");
    ::close(peer);
    peer = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lineRead(*conn), nullptr);
    say(*conn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "   \a\aError 54 receiving from POP socket : : Connection reset by peer \n");
    EXPECT_EQ(exitOf(conn->failure), 200);
}

TEST_F(TcpipRealSocket, SilentPeerTimesOutWithError60) {
    conn->timeoutMs = 200;
    lineAttachSocket(*conn, ours);
    ::send(peer, "+OK par", 7, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lineRead(*conn), nullptr);
    say(*conn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "   \a\aError 60 receiving from POP socket : : Connection timed out \n");
    EXPECT_EQ(exitOf(conn->failure), 200);
}

// The time-out bounds progress, not single reads: a server that drips a byte now and then
// cannot keep a reply line (or a line of message text) open for ever.
TEST_F(TcpipRealSocket, DrippingPeerTimesOutWithinOneWindow) {
    conn->timeoutMs = 300;
    lineAttachSocket(*conn, ours);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            ::send(peer, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ::testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    const char* reply = lineRead(*conn);
    auto took = std::chrono::steady_clock::now() - started;
    std::string text;
    say(*conn);
    bool textRead = lineReadWhole(*conn, text);
    say(*conn);
    stop = true;
    drip.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(textRead);
    EXPECT_EQ(exitOf(conn->failure), 200);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_NE(err.find("Error 60 receiving from POP socket"), std::string::npos);
}

// A peer that stops reading cannot block a send for ever.
TEST_F(TcpipRealSocket, SendToAPeerThatStopsReadingTimesOut) {
    conn->timeoutMs = 300;
    lineAttachSocket(*conn, ours);
    std::string big(8 * 1024 * 1024, 'm');
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lineSend(*conn, "%s", big.c_str()));
    say(*conn);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitOf(conn->failure), 202);
    EXPECT_NE(err.find("Error 60 sending to POP socket"), std::string::npos);
}

} // namespace
