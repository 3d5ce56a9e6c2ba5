// tests/app/timeout_test.cpp — a server that stops answering: keep-alive and the receive
// time-out on a real connection, the line transport's failure, and quorbel's exit 200.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "report/failure.h"
#include "suitelimits.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kTimedOutError =
    "   \a\aError 60 receiving from POP socket : : Connection timed out \n";

// A TCP connection over the loopback: `client` is attached to the transport.
struct LoopbackPair {
    int listener = -1;
    int client = -1;
    int server = -1;
    ~LoopbackPair() {
        for (int fd : {listener, client, server}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

bool connectLoopback(LoopbackPair& p) {
    p.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(p.listener, 1) != 0 ||
        ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        return false;
    }
    p.client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return false;
    }
    p.server = ::accept(p.listener, nullptr, nullptr);
    return p.server >= 0;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

long receiveTimeoutMs(int fd) {
    timeval t{};
    socklen_t length = sizeof t;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, &length);
    return t.tv_sec * 1000L + t.tv_usec / 1000L;
}

TEST(TransportTimeouts, AttachedTcpSocketHasKeepAliveAndTenMinuteReceiveTimeout) {
    LoopbackPair p;
    ASSERT_TRUE(connectLoopback(p));
    auto conn = std::make_unique<LineConnection>();
    EXPECT_EQ(conn->timeoutMs, 10 * 60 * 1000);
    lineAttachSocket(*conn, p.client);
    EXPECT_EQ(intOption(p.client, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(p.client, IPPROTO_TCP, TCP_KEEPIDLE), kTcpKeepIdleSeconds);
    EXPECT_EQ(intOption(p.client, IPPROTO_TCP, TCP_KEEPINTVL), kTcpKeepIntervalSeconds);
    EXPECT_EQ(intOption(p.client, IPPROTO_TCP, TCP_KEEPCNT), kTcpKeepProbes);
    EXPECT_EQ(receiveTimeoutMs(p.client), 600000);
}

TEST(TransportTimeouts, ConnectionRecordShortensTheTimeoutOnATcpSocket) {
    LoopbackPair p;
    ASSERT_TRUE(connectLoopback(p));
    auto conn = std::make_unique<LineConnection>();
    conn->timeoutMs = 250;
    lineAttachSocket(*conn, p.client);
    // The kernel keeps the time-out in clock ticks: within a few milliseconds.
    EXPECT_NEAR(static_cast<double>(receiveTimeoutMs(p.client)), 250.0, 10.0);
    // A reply that stops half-way: the wait ends with the receive failure.
    ::send(p.server, "+OK 2 3", 7, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lineRead(*conn), nullptr);
    reportWords(conn->failure.traced, conn->failure.words); // as its caller has it said
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kTimedOutError);
    EXPECT_EQ(exitOf(conn->failure), 200);
}

class SilentServer : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("to");
        ::mkdir((dir + "/run").c_str(), 0700);
        ::mkdir((dir + "/mail").c_str(), 0700);
    }
    void TearDown() override {
        if (server > 0) {
            stopPopServer(server);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
    std::string dir;
    pid_t server = -1;
};

// The line transport against the scripted server: the greeting and one reply come, then the
// server keeps the connection open and says nothing more.
TEST_F(SilentServer, LineTransportGivesUpWithError60) {
    writeFile(dir + "/script.txt",
              "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\nsilent\n");
    server = startPopServer(dir, {"--script", dir + "/script.txt", "--timeout", "20"});
    ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    ProcessResult r = runPopClient(dir, {LINEDRIVER_PROGRAM, "300", "get", "send:user alice", "get",
                                         "send:pass secret", "get", "get"});
    EXPECT_EQ(r.exitCode, 200);
    EXPECT_EQ(r.out, "+OK ready\n+OK\n");
    EXPECT_EQ(r.err, kTimedOutError);
    // The driver closed the connection when it gave up, which ends the script's silence.
    waitPopServer(server, 20);
    server = -1;
    EXPECT_EQ(popserverResult(dir), "met\n");
}

// quorbel itself: it asks for keep-alive and 10 minutes (shortened here by a preloaded
// library), and a server that falls silent in the middle of a message ends it with 200.
TEST_F(SilentServer, QuorbelEndsWith200WhenTheServerFallsSilent) {
    ::mkdir((dir + "/drop").c_str(), 0700);
    writeFile(dir + "/drop/01.txt", "Subject: one\n\nline 1\nline 2\nline 3\nline 4\n");
    // Greeting, USER, PASS, STAT, the RETR answer and two lines of text: then silence.
    server = startPopServer(dir, {"--maildrop", dir + "/drop", "--silent-after-lines", "7"});
    ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    std::vector<std::string> env = popserverEnv(dir, {TIMEOUT_SHIM_LIBRARY});
    env.push_back("TIMEOUT_SHIM_LOG=" + dir + "/options.txt");
    env.push_back("TIMEOUT_SHIM_MS=400");
    env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
    env.push_back("QUORBEL=" + dir);
    ProcessResult r = runPopClient(dir,
                                   {suiteProgram("quorbel"), "-r", "localhost", "alice", "secret",
                                    dir + "/mail", dir + "/mail.idx"},
                                   env, 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 200) << r.err;
    EXPECT_NE(r.err.find(kTimedOutError), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir + "/options.txt"), "keepalive 1\nrcvtimeo 600000\n");
    // Nothing was filed, and the message is still on the server.
    EXPECT_FALSE(fileExists(dir + "/mail.idx"));
    EXPECT_TRUE(fileExists(dir + "/drop/01.txt"));
    // The server writes its account of the session once it has seen the client go.
    for (int i = 0; i < 250 && popserverSessions(dir).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopPopServer(server);
    server = -1;
    EXPECT_EQ(popserverSessions(dir), "session 1: silenced\n");
}

} // namespace
