// tests/pop/client_test.cpp — the POP client over a scripted server: one path for every window,
// answers matched to their commands and read whole, text with its stuffing undone, the QUIT and
// its outcome, a failure said once.
#include "pop/client.h"
#include "suitelimits.h"
#include "tests/net/scriptedstream.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class PopClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = makeTestDir(std::string("popclient_") + info->name());
        tracePath = traceFilePath(dir);
        traceOn(dir);
        std::strcpy(dbgFileName, tracePath.c_str());
        dbgEnabled = 1;
        fresh();
    }

    // A new connection and a client logged in over it.
    void fresh() {
        stream = ScriptedStream{};
        conn = std::make_unique<LineConnection>();
        attachScriptedStream(*conn, stream);
        popClientInit(client, *conn);
        popClientSetState(client, PopState::inStep);
    }

    std::string dir;
    std::string tracePath;
    ScriptedStream stream;
    std::unique_ptr<LineConnection> conn;
    PopClient client;
};

// Five commands of every kind of answer, with a secret among them, and the server's answers.
const char* const kWire = "+OK 2 320\r\n"
                          "+OK\r\n1 a\r\n2 b\r\n.\r\n"
                          "+OK 120 octets\r\n+OK this line is text\r\n..\r\n.\r\n"
                          "+OK deleted\r\n"
                          "-ERR no\r\n";
const char* const kSent = "stat\r\nuidl\r\nretr 1\r\ndele 1\r\npass hunter2\r\n";

void enqueueFive(PopClient& client) {
    popClientEnqueue(client, popCommand("stat"));
    popClientEnqueue(client, popCommand("uidl", PopAwaits::listing));
    popClientEnqueue(client, popCommand("retr 1", PopAwaits::text, 1));
    popClientEnqueue(client, popCommand("dele 1", PopAwaits::status, 1));
    popClientEnqueue(client, popSecretCommand("pass ", "hunter2"));
}

// The window is a number and nothing else: one command at a time or many, the same calls send
// the same bytes and take the same answers, each matched to its command; only how many go per
// write, and so how far ahead of its answers the client is, differs. Answers not taken by the
// caller (the listing, the text) are read to their end all the same.
TEST_F(PopClientTest, EveryWindowSendsTheSameAndMatchesEachAnswer) {
    const struct {
        int window;
        std::vector<std::size_t> sentBeforeAnswer; // commands out when each answer is read
        int sendCalls;
    } cases[] = {
        {1, {1, 2, 3, 4, 5}, 5},
        {2, {2, 2, 4, 4, 5}, 3},
        {3, {3, 3, 3, 5, 5}, 2},
        {kPopWindow, {5, 5, 5, 5, 5}, 1},
    };
    const std::vector<std::string> replies = {"+OK 2 320", "+OK", "+OK 120 octets", "+OK deleted",
                                              "-ERR no"};
    const std::vector<std::string> words = {"stat", "uidl", "retr 1", "dele 1", "pass "};
    for (const auto& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        fresh();
        stream.chunks = {kWire};
        client.window = c.window;
        enqueueFive(client);
        for (std::size_t k = 0; k < replies.size(); ++k) {
            PopAnswer answer;
            ASSERT_TRUE(popClientNext(client, answer)) << k;
            EXPECT_EQ(std::string(answer.reply), replies[k]);
            EXPECT_EQ(answer.command.words, words[k]);
            std::size_t out =
                static_cast<std::size_t>(std::count(stream.sent.begin(), stream.sent.end(), '\n'));
            EXPECT_EQ(out, c.sentBeforeAnswer[k]) << "answer " << k;
            // Never more in flight than the window holds.
            EXPECT_LT(client.inFlight.size(), static_cast<std::size_t>(c.window));
        }
        PopAnswer none;
        EXPECT_FALSE(popClientNext(client, none));
        EXPECT_FALSE(static_cast<bool>(client.failure));
        EXPECT_EQ(stream.sent, kSent);
        EXPECT_EQ(stream.sendCalls, c.sendCalls);
        EXPECT_EQ(stream.nextChunk, stream.chunks.size());
    }
    std::string trace = readFile(tracePath);
    EXPECT_EQ(trace.find("hunter2"), std::string::npos);
    if (dbgBuiltIn) {
        EXPECT_NE(trace.find("Sending: \"pass ********\""), std::string::npos) << trace;
    }
}

// The text of a RETR answer piece by piece: the stuffing dot taken off at a line's start only,
// the wire's octets counted as they came, the end line ending it; what follows is the next
// answer's.
TEST_F(PopClientTest, TextComesWithItsStuffingUndoneAndItsOctetsCounted) {
    stream.chunks = chunked("+OK\r\n..a.\r\n\r\nb\r\n.\r\n+OK next\r\n", 3);
    popClientEnqueue(client, popCommand("retr 4", PopAwaits::text, 4));
    popClientEnqueue(client, popCommand("noop"));
    client.window = 2;
    PopAnswer answer;
    ASSERT_TRUE(popClientNext(client, answer));
    EXPECT_EQ(answer.command.number, 4);
    std::string text;
    std::size_t wire = 0;
    for (;;) {
        PopTextPiece piece;
        ASSERT_TRUE(popClientPiece(client, piece));
        if (piece.ended) {
            break;
        }
        text.append(piece.bytes);
        text += piece.lineEnded ? "|" : "";
        wire += piece.wire;
    }
    EXPECT_EQ(text, ".a.||b|");
    EXPECT_EQ(wire, std::string("..a.\r\n\r\nb\r\n").size());
    ASSERT_TRUE(popClientNext(client, answer));
    EXPECT_STREQ(answer.reply, "+OK next");
}

// The QUIT ends a dialogue in step: the answers still on their way are read first, then its
// own, and its outcome says whether the DELEs take effect. A dialogue given up sends nothing.
TEST_F(PopClientTest, QuitReadsWhatIsInFlightThenItsOwnAnswer) {
    const struct {
        const char* name;
        bool givenUp;
        bool ahead; // QUIT sent with a DELE in flight
        std::vector<std::string> chunks;
        std::string sent;
        bool answered;
        PopFailure failure;
    } cases[] = {
        {"answered", false, false, {"+OK bye\r\n"}, "quit\r\n", true, PopFailure::none},
        {"refused", false, false, {"-ERR not now\r\n"}, "quit\r\n", false, PopFailure::quitRefused},
        {"with the last DELE",
         false,
         true,
         {"+OK deleted\r\n+OK bye\r\n"},
         "dele 2\r\nquit\r\n",
         true,
         PopFailure::none},
        {"cut", false, false, {}, "quit\r\n", false, PopFailure::transport},
        {"given up", true, false, {"+OK bye\r\n"}, "", false, PopFailure::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        stream.chunks = c.chunks;
        client.window = kPopWindow;
        if (c.ahead) {
            popClientEnqueue(client, popCommand("dele 2", PopAwaits::status, 2));
            popClientQuitAhead(client);
            ASSERT_TRUE(popClientSend(client));
            EXPECT_EQ(stream.sendCalls, 1);
        }
        if (c.givenUp) {
            popClientGiveUp(client);
        }
        bool answered = true;
        ::testing::internal::CaptureStderr();
        PopError quit = popClientQuit(client, answered);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stream.sent, c.sent);
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(quit.kind, c.failure);
        EXPECT_EQ(quit.refused, c.failure == PopFailure::quitRefused ? "QUIT" : "");
        // A cut is said once, as the client meets it; a refusal is the program's to say.
        EXPECT_EQ(err, c.failure == PopFailure::transport
                           ? "   \a\aConnection reset during popGetLine\n"
                           : "");
        EXPECT_EQ(client.state, PopState::closed);
    }
    if (dbgBuiltIn) {
        std::string trace = readFile(tracePath);
        EXPECT_TRUE(inOrder(
            trace, {"POP session: in step -> quitting\r\n", "POP session: quitting -> closed\r\n"}))
            << trace;
    }
}

// A transport failure closes the dialogue: said once, kept, and nothing more goes out.
TEST_F(PopClientTest, AFailureIsSaidOnceAndEndsTheDialogue) {
    stream.chunks = {"+OK 1 2\r\n"};
    popClientEnqueue(client, popCommand("stat"));
    popClientEnqueue(client, popCommand("uidl", PopAwaits::listing));
    client.window = kPopWindow;
    ::testing::internal::CaptureStderr();
    PopAnswer answer;
    ASSERT_TRUE(popClientNext(client, answer));
    EXPECT_FALSE(popClientNext(client, answer));
    EXPECT_TRUE(client.failedAwaitingStatus);
    EXPECT_EQ(client.failure.kind, PopFailure::transport);
    EXPECT_EQ(client.failure.net.kind, NetFailure::closed);
    EXPECT_EQ(client.state, PopState::closed);
    popClientEnqueue(client, popCommand("noop"));
    EXPECT_FALSE(popClientSend(client));
    bool answered = true;
    EXPECT_FALSE(static_cast<bool>(popClientQuit(client, answered)));
    EXPECT_FALSE(answered);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "   \a\aConnection reset during popGetLine\n");
    EXPECT_EQ(stream.sent, "stat\r\nuidl\r\n");
}

// The capabilities set the window: PIPELINING lets the whole window go, none one command; an
// account held to one at a time stays so.
TEST_F(PopClientTest, CapabilitiesSetTheWindow) {
    PopCapabilities caps;
    caps.answered = true;
    popClientLearnCapa(client, caps);
    EXPECT_EQ(client.window, 1);
    EXPECT_TRUE(client.capaAsked);
    caps.pipelining = true;
    popClientLearnCapa(client, caps);
    EXPECT_EQ(client.window, kPopWindow);
    popClientOneAtATime(client);
    EXPECT_EQ(client.window, 1);
    EXPECT_TRUE(client.capa.pipelining);
}

} // namespace
