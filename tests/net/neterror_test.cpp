// tests/net/neterror_test.cpp — the words of the line connection's failures: for the bare
// form, the URL forms and a scripted stream, for each way a receive or send can fail.
#include "net/neterror.h"
#include "net/tcpip.h"

#include <gtest/gtest.h>

namespace {

// Checks what netReceiveError and netSendError make of a failed receive or send: its kind, its
// words and its traced line. Each table row gives one result and the peer it happened with; the
// test puts them into a NetScene and compares the whole NetError. The peer decides how the words
// name the server, while the traced line stays the same for every peer. A last test covers the
// overlong reply, the empty error and the text for failures that go unreported.
const ServerPeer kNoHost{};
const ServerPeer kBare{"pop.example.org", 110, true, ""};
const ServerPeer kUrl{"pop.example.org", 110, false, "pop3s"};
// The colons in this address would run into a port number, so the words show it in brackets:
// [2001:db8::1].
const ServerPeer kUrlV6{"2001:db8::1", 995, false, ""};

struct Case {
    const char* name;
    const ServerPeer* peer;
    // Whether the server had sent anything before the failure. With kUrl and error 60, false adds
    // the hint about pop3s and true leaves it out.
    bool heard;
    bool send;
    // What the receive or send returned: -1 goes with an error number, -2 is a TLS failure
    // described by its own text. 0 depends on the direction: closed for a receive, shortSend for a
    // send.
    long count;
    // In the suite's own numbering, not the host's: 54 is a connection reset and 60 a timeout
    // here, where Linux has 104 and 110.
    int number;
    NetFailure kind;
    // Stays empty when SIGTERM ended the wait; such a row has a traced line only.
    std::string words;
    std::string traced;
};

const Case kCases[] = {
    {"ClosedScripted", &kNoHost, true, false, 0, 0, NetFailure::closed,
     "   \a\aConnection reset during popGetLine\n", "Error: Connection reset during popGetLine\n"},
    {"ClosedBare", &kBare, true, false, 0, 0, NetFailure::closed,
     "   \a\aConnection reset during popGetLine\n", "Error: Connection reset during popGetLine\n"},
    {"ClosedUrl", &kUrl, true, false, 0, 0, NetFailure::closed,
     "   \a\aThe server pop.example.org port 110 closed the connection while a reply was "
     "awaited\n",
     "Error: Connection reset during popGetLine\n"},
    {"ResetBare", &kBare, true, false, -1, 54, NetFailure::receive,
     "   \a\aError 54 receiving from POP socket : : Connection reset by peer \n"
     "   Receiving from pop.example.org port 110: Connection reset by peer\n",
     "Error: Errno 54 receiving from POP socket\n"},
    {"ResetUrlV6", &kUrlV6, true, false, -1, 54, NetFailure::receive,
     "   \a\aError 54 receiving from the server [2001:db8::1] port 995: Connection reset by "
     "peer\n",
     "Error: Errno 54 receiving from POP socket\n"},
    // Nothing at all from a plain-text form: perhaps a TLS port.
    {"SilentUrlHintsTls", &kUrl, false, false, -1, 60, NetFailure::receive,
     "   \a\aError 60 receiving from the server pop.example.org port 110: Connection timed out "
     "(nothing came for 30 seconds)\n"
     "   The server sent no greeting: if it speaks TLS from the first byte on port 110, give "
     "the server as pop3s://pop.example.org:110\n",
     "Error: Errno 60 receiving from POP socket\n"},
    {"TimedOutAfterTheGreeting", &kUrl, true, false, -1, 60, NetFailure::receive,
     "   \a\aError 60 receiving from the server pop.example.org port 110: Connection timed out "
     "(nothing came for 30 seconds)\n",
     "Error: Errno 60 receiving from POP socket\n"},
    {"ClassicErrorScripted", &kNoHost, true, false, -1, 9, NetFailure::receive,
     "   \a\aError 9 receiving from POP socket : Bad file number\n",
     "Error: Errno 9 receiving from POP socket\n"},
    {"TlsReceive", &kUrl, true, false, -2, 0, NetFailure::tlsSession,
     "   \a\aTLS failure receiving from server : bad record mac\n",
     "Error: TLS failure receiving from server: bad record mac\n"},
    // SIGTERM ended the wait: traced only, the run that ends says so.
    {"StoppedReceive", &kUrl, true, false, -1, tcpip::kErrorInterrupted, NetFailure::receive, "",
     "Stopped by SIGTERM while waiting for the server\n"},
    {"StoppedSend", &kBare, true, true, -1, tcpip::kErrorInterrupted, NetFailure::send, "",
     "Stopped by SIGTERM while waiting for the server\n"},
    {"NothingTakenBare", &kBare, true, true, 0, 0, NetFailure::shortSend,
     "   \a\aError - wrote 3 of 12 bytes to POP socket\n",
     "Error: Only wrote 3 of 12 bytes to POP socket\n"},
    {"NothingTakenUrl", &kUrl, true, true, 0, 0, NetFailure::shortSend,
     "   \a\aError - wrote 3 of 12 bytes to the server\n",
     "Error: Only wrote 3 of 12 bytes to POP socket\n"},
    {"BrokenPipeScripted", &kNoHost, true, true, -1, 32, NetFailure::send,
     "   \a\aError 32 sending to POP socket : \n", "Error: Errno 32 sending to POP socket\n"},
    {"ResetSendUrl", &kUrl, true, true, -1, 54, NetFailure::send,
     "   \a\aError 54 sending to the server pop.example.org port 110: Connection reset by peer\n",
     "Error: Errno 54 sending to POP socket\n"},
    {"TlsSend", &kBare, true, true, -2, 0, NetFailure::tlsSession,
     "   \a\aTLS failure sending to server : bad record mac\n",
     "Error: TLS failure sending to server: bad record mac\n"},
};

TEST(NetError, EachFailureHasItsKindAndWords) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The timeout is in milliseconds: 30000 becomes "nothing came for 30 seconds" in the rows
        // with error 60.
        NetScene scene{c.peer, 30000, c.heard};
        // 3 and 12 are the bytes already sent and the bytes asked for, seen as "wrote 3 of 12
        // bytes". The TLS text is passed for every row but may appear only where the count is -2.
        NetError e = c.send ? netSendError(scene, c.count, c.number, 3, 12, "bad record mac")
                            : netReceiveError(scene, c.count, c.number, "bad record mac");
        EXPECT_EQ(e.kind, c.kind);
        // Holds for the stopped rows too: an error without words is still an error, so callers
        // cannot test the words instead.
        EXPECT_TRUE(static_cast<bool>(e));
        EXPECT_EQ(e.words, c.words);
        EXPECT_EQ(e.traced, c.traced);
        EXPECT_EQ(netStopped(e), c.number == tcpip::kErrorInterrupted);
        // A timeout is expected of receives only; a send must answer false whatever its number.
        EXPECT_EQ(netTimedOut(e), !c.send && c.number == tcpip::kErrorTimedOut);
    }
}

TEST(NetError, ReplyTooLongAndWhatIsTracedUnreported) {
    NetError e = netReplyTooLong(8192);
    EXPECT_EQ(e.kind, NetFailure::lineTooLong);
    EXPECT_EQ(e.words, "   \a\aThe server sent a reply line of more than 8192 bytes: it does not "
                       "answer as a POP server (check the server name and port)\n");
    EXPECT_EQ(e.traced, "Error: Reply line longer than 8192 bytes\n");
    // A default NetError stands for no failure.
    EXPECT_FALSE(static_cast<bool>(NetError{}));
    NetScene scene{&kUrl, 1000, true};
    // The unreported text keeps just the raw count and number, in the same form for both
    // directions, without the peer or the words.
    EXPECT_EQ(netUnreportedText(netReceiveError(scene, 0, 0, "")),
              "Error (not reported): count 0, errno 0\n");
    EXPECT_EQ(netUnreportedText(netSendError(scene, -1, 32, 0, 6, "")),
              "Error (not reported): count -1, errno 32\n");
}

} // namespace
