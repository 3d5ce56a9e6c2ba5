// tests/app/popline_test.cpp — the line transport over a scripted byte stream.
#include "app/exitof.h"
#include "net/lineconnection.h"
#include "report/failure.h"
#include "tests/net/scriptedstream.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Each test gets its own connection and its own trace file, switched on.
class PopLineTest : public ::testing::Test {
  protected:
    // Names of table tests contain slashes, as in "Wire/LineTable", which would make nested
    // directories; turned into underscores they give one flat name per case. The trace file name
    // and switch are globals of the whole process, so they have to be set anew for each test
    // before any line is read or sent.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir = makeTestDir(name);
        tracePath = traceFilePath(dir);
        traceOn(dir);
        std::strcpy(dbgFileName, tracePath.c_str());
        dbgEnabled = 1;
        attachScriptedStream(*conn, stream);
    }

    // The trace as lines ended by LF (the trace file stores CR LF).
    std::string trace() const {
        std::string text = readFile(tracePath);
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Only a CR directly before an LF is dropped. A lone CR stays in the text, so a stray
            // one in the trace still makes a comparison fail.
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                out += text[i];
            }
        }
        return out;
    }

    std::string dir;
    std::string tracePath;
    // Declared before the connection attached to it, and so destroyed after it.
    ScriptedStream stream;
    std::unique_ptr<LineConnection> conn = std::make_unique<LineConnection>();
};

// Cases print as their names in test listings.
struct LineCase {
    // Also part of the test's name, so it may hold only letters, digits and underscores and must
    // be unique in its table.
    const char* name;
    std::string wire;
    std::vector<std::string> lines; // what lineRead returns, call by call
};
// GoogleTest finds this overload through the type's namespace. Without it a case would be printed
// as a dump of its raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// The lengths lie just below, at and above the 1023 characters that a reply keeps. Each has its
// own letter, so bytes left over from another line would show.
const std::string k1022(1022, 'a');
const std::string k1023(1023, 'b');
const std::string k1024(1024, 'c');
const std::string kLong(5000, 'd');

// A reply loses every CR that stands right before its LF, keeps one in the middle, and is cut to
// 1023 characters with the rest of the line thrown away, so that "next" is still read as a line of
// its own. In the row with 1022 letters, a CR and an X, the X falls beyond the limit and the CR,
// now last, is not returned either.
const LineCase kLineCases[] = {
    {"CrLf", "+OK ready\r\n", {"+OK ready"}},
    {"LfAlone", "+OK ready\n", {"+OK ready"}},
    {"CrCrLf", "+OK\r\r\n", {"+OK"}},
    {"CrInsideStays", "a\rb\r\n", {"a\rb"}},
    {"EmptyLine", "\r\n", {""}},
    {"OnlyLineEnds", "\r\r\n\n", {"", ""}},
    {"SeveralLinesInOneReceive",
     "+OK 2 320\r\nsecond\nthird\r\n",
     {"+OK 2 320", "second", "third"}},
    {"Exactly1023", k1023 + "\r\nnext\r\n", {k1023, "next"}},
    {"Exactly1023LfOnly", k1023 + "\nnext\n", {k1023, "next"}},
    {"1024CutTo1023", k1024 + "\r\nnext\r\n", {k1024.substr(0, 1023), "next"}},
    {"1022AndCrCrLf", k1022 + "\r\r\nnext\r\n", {k1022, "next"}},
    {"1022AndCrInsideKeptAtTheLimit", k1022 + "\rX\r\n", {k1022}},
    {"MuchLongerLineThenAnother", kLong + "\r\nafter\r\n", {kLong.substr(0, 1023), "after"}},
};

// Every case is read with the bytes arriving all at once, in odd pieces and one at a time:
// the lines must not depend on how the stream is cut.
class LineTable : public PopLineTest,
                  public ::testing::WithParamInterface<std::tuple<LineCase, std::size_t>> {};

TEST_P(LineTable, ReturnsTheLinesAndReadsNoFurther) {
    const auto& [c, pieceSize] = GetParam();
    // A piece size of 0 delivers the wire in one piece. With 1, each CR and its LF arrive in
    // separate receives, the hardest cut for finding the line end.
    stream.chunks = chunked(c.wire, pieceSize);
    for (const std::string& expected : c.lines) {
        const char* line = lineRead(*conn);
        // This must stop the test, as building a std::string from a null pointer is undefined.
        ASSERT_NE(line, nullptr);
        ASSERT_EQ(std::string(line), expected);
        // The result is the connection's own reply buffer, not a copy, so the next lineRead writes
        // over it. Whoever needs a reply for longer has to copy it first.
        EXPECT_EQ(line, conn->reply);
    }
    // The stream is closed after the last line: no further receive was needed.
    EXPECT_EQ(stream.nextChunk, stream.chunks.size());
}

INSTANTIATE_TEST_SUITE_P(Wire, LineTable,
                         ::testing::Combine(::testing::ValuesIn(kLineCases),
                                            ::testing::Values(0u, 7u, 1u)),
                         [](const auto& p) {
                             // The piece size has to be in the name because every case runs once
                             // for each size, and GoogleTest refuses two tests of the same name:
                             // "CrLf_pieces0", "CrLf_pieces7", "CrLf_pieces1".
                             return std::string(std::get<0>(p.param).name) + "_pieces" +
                                    std::to_string(std::get<1>(p.param));
                         });

// Kept apart from LineCase because message text follows other rules than replies: it is not cut,
// and the expected lines may contain a NUL byte.
struct TextCase {
    const char* name;
    std::string wire;
    std::vector<std::string> lines; // what lineReadWhole gives, call by call
};
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the one CR that belongs to the line end goes: "body\r\r\n" gives "body\r", where lineRead
// would give "body". The row with a NUL passes the lengths 5 and 3, since a string built from the
// bare literal would end at the NUL. Leading dots are left alone; telling a stuffed dot from the
// end line is up to the caller.
const TextCase kTextCases[] = {
    {"CrLf", "body\r\n", {"body"}},
    {"LfAlone", "body\n", {"body"}},
    {"OnlyOneCrRemoved", "body\r\r\n", {"body\r"}},
    {"CrInsideStays", "a\rb\r\n", {"a\rb"}},
    {"EmptyLine", "\r\n\n", {"", ""}},
    {"NulKept", std::string("x\0y\r\n", 5), {std::string("x\0y", 3)}},
    {"DotsLeftAsSent", "..x\r\n.\r\n", {"..x", "."}},
    {"TrailingBlanksKept", "a  \r\n", {"a  "}},
    {"LongLineWhole", kLong + "\r\n" + k1024 + "\n", {kLong, k1024}},
    {"LineLongerThanTheBufferWhole",
     std::string(200000, 'e') + "\r\nx\r\n",
     {std::string(200000, 'e'), "x"}},
    {"CrJustBeforeAPieceEndIsTheLineEnd",
     "ab\r"
     "\nc\r\n",
     {"ab", "c"}},
};

// Pieces of a line as the receiver stores them: the first one tells the end line and a
// stuffed dot, however the stream is cut.
TEST_F(PopLineTest, FirstPieceOfALineHoldsTwoBytesOrTheWholeLine) {
    // A lone "." may be the end line or the start of a stuffed line, so the reader has to wait for
    // more bytes before it hands it out. The first three chunks give "." as a complete line; the
    // next two give ".." with the line still open, and "x" follows once the LF shows that the CR
    // before it was part of the line end.
    stream.chunks = {".", "\r", "\n", ".", ".", "x\r", "\n"};
    std::string_view piece;
    bool ended = false;
    ASSERT_TRUE(lineReadPiece(*conn, piece, ended));
    EXPECT_EQ(piece, ".");
    EXPECT_TRUE(ended);
    ASSERT_TRUE(lineReadPiece(*conn, piece, ended));
    EXPECT_EQ(piece, "..");
    EXPECT_FALSE(ended);
    // The rest of the line, in whatever pieces: the CR before the LF is never part of one.
    std::string rest;
    while (!ended) {
        ASSERT_TRUE(lineReadPiece(*conn, piece, ended));
        // Copied at once, because a piece is only a view and the next call may replace what it
        // looks at.
        rest.append(piece);
    }
    EXPECT_EQ(rest, "x");
}

TEST_F(PopLineTest, LongLineIsHandedOutInPiecesNeverWhole) {
    // Three times the read buffer, so the line cannot be handed out in one piece of the permitted
    // size.
    std::string wire(3 * kPopReadBufferSize, 'p');
    stream.chunks = chunked(wire + "\r\n", 4096);
    std::size_t total = 0;
    std::size_t largest = 0;
    bool ended = false;
    while (!ended) {
        std::string_view piece;
        ASSERT_TRUE(lineReadPiece(*conn, piece, ended));
        // Only the number of bytes is added up. The CR LF must not be counted, so the sum has to
        // be exactly the length of the line without it.
        total += piece.size();
        largest = std::max(largest, piece.size());
    }
    EXPECT_EQ(total, wire.size());
    EXPECT_LE(largest, kPopReadBufferSize);
}

class TextTable : public PopLineTest,
                  public ::testing::WithParamInterface<std::tuple<TextCase, std::size_t>> {};

TEST_P(TextTable, KeepsEveryByteButTheLineEnd) {
    const auto& [c, pieceSize] = GetParam();
    stream.chunks = chunked(c.wire, pieceSize);
    // The old content must be replaced, not added to, even when the line read is empty.
    std::string line = "left over";
    for (const std::string& expected : c.lines) {
        ASSERT_TRUE(lineReadWhole(*conn, line));
        ASSERT_EQ(line, expected);
    }
    // As with replies, the last line must be complete without one more receive; on a live
    // connection that receive could block for want of data.
    EXPECT_EQ(stream.nextChunk, stream.chunks.size());
}

INSTANTIATE_TEST_SUITE_P(Wire, TextTable,
                         ::testing::Combine(::testing::ValuesIn(kTextCases),
                                            ::testing::Values(0u, 5u, 1u)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_pieces" +
                                    std::to_string(std::get<1>(p.param));
                         });

TEST_F(PopLineTest, ReplyAndTextLinesShareOneStream) {
    // All five lines arrive in a single chunk, so whatever one reader takes in beyond its own line
    // must be there for the other. The "." comes back as an ordinary line, since this layer does
    // not look for the end of a message.
    stream.chunks = {"+OK 12 octets\r\nSubject: a\r\n\r\n.\r\n+OK deleted\r\n"};
    std::string line;
    EXPECT_STREQ(lineRead(*conn), "+OK 12 octets");
    EXPECT_TRUE(lineReadWhole(*conn, line));
    EXPECT_EQ(line, "Subject: a");
    EXPECT_TRUE(lineReadWhole(*conn, line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(lineReadWhole(*conn, line));
    EXPECT_EQ(line, ".");
    EXPECT_STREQ(lineRead(*conn), "+OK deleted");
}

TEST_F(PopLineTest, ReceivedLinesAreTraced) {
    stream.chunks = {"+OK ready\r\n" + kLong + "\r\n"};
    lineRead(*conn);
    std::string line;
    lineReadWhole(*conn, line);
    // A build without tracing leaves nothing in the file, so both outcomes have to be spelled out
    // here and in the tests below.
    if (dbgBuiltIn) {
        // The trace copy of a long message line is cut; the line itself is not.
        EXPECT_EQ(trace(),
                  "Received: \"+OK ready\"\nReceived: \"" + kLong.substr(0, 1023) + "\"\n");
    } else {
        EXPECT_EQ(trace(), "");
    }
    EXPECT_EQ(line, kLong);
}

struct ReceiveFailure {
    const char* name;
    std::vector<std::string> chunks;
    // What the stream does once the chunks are used up: 0 closes the connection in good order,
    // another value is the error number that the receive fails with.
    int endError;
    bool textLine; // read through lineReadWhole instead of lineRead
    int exitCode;
    std::string err;
    std::string trace;
};
void PrintTo(const ReceiveFailure& c, std::ostream* os) {
    *os << c.name;
}

// The codes tell the causes apart: 201 for a connection closed before the line was whole, 200 for
// a failed receive, 205 for a reply that passes the bound of 8192 bytes without an end. The 3000
// bytes cut off by a close are therefore a 201, not a 205. A half-read text line still appears in
// the trace before the error, a half-read reply does not.
const ReceiveFailure kReceiveFailures[] = {
    {"ClosedBeforeAnyByte",
     {},
     0,
     false,
     201,
     "   \a\aConnection reset during popGetLine\n",
     "Error: Connection reset during popGetLine\n"},
    {"ClosedMidLine",
     {"+OK par"},
     0,
     false,
     201,
     "   \a\aConnection reset during popGetLine\n",
     "Error: Connection reset during popGetLine\n"},
    {"ClosedMidTextLine",
     {"Subject: par"},
     0,
     true,
     201,
     "   \a\aConnection reset during popGetLine\n",
     "Received: \"Subject: par\"\nError: Connection reset during popGetLine\n"},
    {"ClosedMidOverlongLine",
     {std::string(3000, 'x')},
     0,
     false,
     201,
     "   \a\aConnection reset during popGetLine\n",
     "Error: Connection reset during popGetLine\n"},
    {"Reset",
     {"+OK"},
     54,
     false,
     200,
     "   \a\aError 54 receiving from POP socket : : Connection reset by peer \n",
     "Error: Errno 54 receiving from POP socket\n"},
    {"TimedOut",
     {},
     60,
     true,
     200,
     "   \a\aError 60 receiving from POP socket : : Connection timed out \n",
     "Error: Errno 60 receiving from POP socket\n"},
    {"ErrorWithClassicText",
     {},
     9,
     false,
     200,
     "   \a\aError 9 receiving from POP socket : Bad file number\n",
     "Error: Errno 9 receiving from POP socket\n"},
    {"ReplyThatNeverEnds",
     {std::string(kPopReplyLineBound + 1, 'r')},
     0,
     false,
     205,
     "   \a\aThe server sent a reply line of more than 8192 bytes: it does not answer as a POP "
     "server (check the server name and port)\n",
     "Error: Reply line longer than 8192 bytes\n"},
};

class ReceiveFailureTable : public PopLineTest,
                            public ::testing::WithParamInterface<ReceiveFailure> {};

TEST_P(ReceiveFailureTable, ReportsTheFailureAndReturnsItsCode) {
    const ReceiveFailure& c = GetParam();
    stream.chunks = c.chunks;
    stream.endError = c.endError;
    std::string line;
    ::testing::internal::CaptureStderr();
    // The two readers signal failure differently, one by false and the other by a null pointer;
    // both are brought to one bool here.
    bool read = c.textLine ? lineReadWhole(*conn, line) : lineRead(*conn) != nullptr;
    reportWords(conn->failure.traced, conn->failure.words); // as its caller has it said
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read);
    // The connection only records what went wrong. The exit code is worked out from that record by
    // exitOf, and nothing here ends the process.
    EXPECT_EQ(exitOf(conn->failure), c.exitCode);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(trace(), dbgBuiltIn ? c.trace : "");
}

INSTANTIATE_TEST_SUITE_P(Stream, ReceiveFailureTable, ::testing::ValuesIn(kReceiveFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// RFC 1939 ends every command with CR LF; some servers refuse a bare LF.
TEST_F(PopLineTest, CommandGoesOutEndedByCrLf) {
    EXPECT_TRUE(lineSend(*conn, "user %s", "alice"));
    EXPECT_EQ(stream.sent, "user alice\r\n");
    // The line end has to travel in the same send as the text, not in a second one.
    EXPECT_EQ(stream.sendCalls, 1);
    EXPECT_EQ(trace(), dbgBuiltIn ? "Sending: \"user alice\"\n" : "");
}

TEST_F(PopLineTest, MessageLineAndCommandShareTheLineEnd) {
    // The extra dot comes from the caller's format, "." before ".hidden"; lineSend itself adds
    // nothing but CR LF.
    lineSend(*conn, "%s%s", ".", ".hidden");
    lineSend(*conn, "retr %d", 12);
    EXPECT_EQ(stream.sent, "..hidden\r\nretr 12\r\n");
}

// A secret goes out whole and never reaches the trace, whatever the command looks like.
TEST_F(PopLineTest, SecretIsMaskedInTheTraceOnly) {
    // The command word and the secret are separate arguments, which is how the trace can show the
    // one and mask the other. The mask is eight asterisks for a secret of 7 characters as well as
    // for one of 20, so it does not give away the length.
    EXPECT_TRUE(lineSendSecret(*conn, "pass ", "hunter2"));
    EXPECT_TRUE(lineSendSecret(*conn, "AUTH PLAIN ", "AGKgbZRrMNJfE9JjkQ=="));
    EXPECT_EQ(stream.sent, "pass hunter2\r\nAUTH PLAIN AGKgbZRrMNJfE9JjkQ==\r\n");
    EXPECT_EQ(trace(), dbgBuiltIn ? "Sending: \"pass ********\"\nSending: \"AUTH PLAIN "
                                    "********\"\n"
                                  : "");
}

// Text of every length around the 1024-byte buffer goes out whole, in one send.
class SendLength : public PopLineTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SendLength, IsSentWholeWithOneSend) {
    std::string text(GetParam(), 'm');
    // Marked ends reveal a line that lost its first or last byte, which a run of equal letters
    // would show only by its length. For length 1 the second mark overwrites the first and the
    // text is "Z".
    text[0] = 'A';
    text.back() = 'Z';
    lineSend(*conn, "%s", text.c_str());
    EXPECT_EQ(stream.sent, text + "\r\n");
    EXPECT_EQ(stream.sendCalls, 1);
}

// A send the stream takes in part is continued until the whole line is out.
TEST_F(PopLineTest, PartialSendsAreContinued) {
    // The line has 12 bytes with its CR LF, so a limit of 4 takes three sends: "user", " ali" and
    // "ce" with the line end.
    stream.sendLimit = 4;
    EXPECT_TRUE(lineSend(*conn, "user %s", "alice"));
    EXPECT_EQ(stream.sent, "user alice\r\n");
    EXPECT_EQ(stream.sendCalls, 3);
}

// With CR LF added, 1022 characters make exactly 1024 bytes, so the values step across that edge
// one by one; 70000 lies far beyond it.
INSTANTIATE_TEST_SUITE_P(AroundTheBuffer, SendLength,
                         ::testing::Values(1u, 1020u, 1021u, 1022u, 1023u, 1024u, 70000u));

struct SendFailure {
    const char* name;
    // 0 makes the stream take nothing without an error, and -1 makes the send fail with sendError.
    long sendLimit;
    int sendError;
    int exitCode;
    std::string err;
    std::string trace;
};
void PrintTo(const SendFailure& c, std::ostream* os) {
    *os << c.name;
}

// A send that takes 0 bytes is a failure of its own, 203, and not a partial send to be continued,
// which might otherwise repeat without end. An error number gives 202. Its message ends after the
// colon when there is no text for the number, as with 32.
const SendFailure kSendFailures[] = {
    {"NothingTaken", 0, 0, 203, "   \a\aError - wrote 0 of 12 bytes to POP socket\n",
     "Error: Only wrote 0 of 12 bytes to POP socket\n"},
    {"BrokenPipeHasNoText", -1, 32, 202, "   \a\aError 32 sending to POP socket : \n",
     "Error: Errno 32 sending to POP socket\n"},
    {"ResetByPeer", -1, 54, 202,
     "   \a\aError 54 sending to POP socket : : Connection reset by peer \n",
     "Error: Errno 54 sending to POP socket\n"},
};

class SendFailureTable : public PopLineTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SendFailureTable, ReportsTheFailureAndReturnsItsCode) {
    const SendFailure& c = GetParam();
    stream.sendLimit = c.sendLimit;
    stream.sendError = c.sendError;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lineSend(*conn, "user %s", "alice"));
    reportWords(conn->failure.traced, conn->failure.words); // as its caller has it said
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(exitOf(conn->failure), c.exitCode);
    // The command is traced before it is sent, so the trace of a failed send shows the line first
    // and the error after it.
    std::string sending = dbgBuiltIn ? "Sending: \"user alice\"\n" : "";
    EXPECT_EQ(trace(), dbgBuiltIn ? sending + c.trace : "");
}

INSTANTIATE_TEST_SUITE_P(Stream, SendFailureTable, ::testing::ValuesIn(kSendFailures),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
