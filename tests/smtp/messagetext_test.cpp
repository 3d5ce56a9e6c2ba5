// tests/smtp/messagetext_test.cpp — the outgoing message read in pieces and handed on
// dot-stuffed in pieces: however the pieces fall, the same header, body and bytes.
#include "net/dotfilter.h"
#include "smtp/messagetext.h"
#include "suitelimits.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds the same texts to TextReader and DotStuffer cut at many places and holds each result to
// one expected answer. For the reader, a table of cases goes through readInPieces, which takes the
// pieces and then ends the reader, and expectRead, which judges the text or the refusal. Two
// further tests feed the reader directly, to watch its block storage and its eight-bit flag. For
// the stuffer, the expected bytes are first confirmed by stuffedWhole, a second way of getting
// them, and then asked of every pair of cuts. The cut tests make the end call after the last
// piece, because a CR at the very end can only be judged there.
struct ReadCase {
    const char* what;
    std::string input;
    std::string header; // what the reader keeps (when not refused)
    std::string body;   // its blocks joined
    TextRefusal refusal;
    long line; // the refused line
};

std::string joined(const std::vector<std::string>& blocks) {
    std::string text;
    for (const std::string& block : blocks) {
        text += block;
    }
    return text;
}

// The input fed as the pieces that `cuts` (ascending offsets) make of it.
TextReader readInPieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    TextReader reader;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // The result is ignored on purpose of the loop: pieces after a refusal are still fed, so
        // the first refusal and its line number must survive them.
        textReaderTake(reader, input.substr(at, cut - at));
        at = cut;
    }
    // With no cuts this is the whole input; with a cut at the input's size it is an empty piece,
    // which must change nothing.
    textReaderTake(reader, input.substr(at));
    textReaderEnd(reader);
    return reader;
}

void expectRead(const ReadCase& c, const TextReader& reader) {
    EXPECT_EQ(reader.refusal, c.refusal);
    // A refused case compares only the refusal and its line, so its header and body stay empty in
    // the table; an accepted one leaves its line at 0 unchecked.
    if (c.refusal == TextRefusal::none) {
        EXPECT_EQ(reader.text.header, c.header);
        EXPECT_EQ(joined(reader.text.body), c.body);
    } else {
        EXPECT_EQ(reader.lineNumber, c.line);
    }
}

// Exactly at the limit without a line end, so the accepted case shows that CR LF is not counted.
// It must stay above kReadCases, whose initializers use it.
const std::string kLong(kSubmitLineLimit, 'k');

// Lines count from 1 across header and body: after "To: b\n\n" the next line is 3. The NUL case
// gives its length, 7, since a plain literal would stop at the NUL.
const ReadCase kReadCases[] = {
    {"LF and CR LF ends made LF, the header up to its empty line",
     "From: a@x.org\r\nTo: b@y.org\n\r\n.dot\r\nlast", "From: a@x.org\nTo: b@y.org\n\n",
     ".dot\nlast", TextRefusal::none, 0},
    {"no empty line: all of it is header", "From: a@x.org\nTo: b@y.org",
     "From: a@x.org\nTo: b@y.org", "", TextRefusal::none, 0},
    {"an empty first line ends an empty header", "\nbody\n\nmore\n", "\n", "body\n\nmore\n",
     TextRefusal::none, 0},
    {"a Ctrl+Z is data", "To: b\n\nx\x1ay\n", "To: b\n\n", "x\x1ay\n", TextRefusal::none, 0},
    {"the longest line SMTP carries", "To: b\n\n" + kLong + "\r\n", "To: b\n\n", kLong + "\n",
     TextRefusal::none, 0},
    {"one byte longer", "To: b\n\n" + kLong + "l\r\nnext\n", "", "", TextRefusal::longLine, 3},
    {"a last line without its end, too long", "To: b\n\nx\n" + kLong + "l", "", "",
     TextRefusal::longLine, 4},
    {"a NUL in a long line wins", "To: b\n\n" + kLong + "l" + std::string(1, '\0') + "\n", "", "",
     TextRefusal::nulByte, 3},
    {"NUL in the header", std::string("To: b\0\n", 7), "", "", TextRefusal::nulByte, 1},
    {"bare CR: the smuggling form", "To: b\n\nx\r.\rMAIL FROM:<e@v>\n", "", "", TextRefusal::bareCr,
     3},
    {"CR before a CR LF", "To: b\n\nx\r\r\n", "", "", TextRefusal::bareCr, 3},
    {"CR at the very end", "To: b\n\nx\r", "", "", TextRefusal::bareCr, 3},
};

TEST(MessageTextReader, EveryCutOfThePiecesGivesTheSameText) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.what);
        expectRead(c, readInPieces(c.input, {}));
        // HasFailure stays true for the rest of the test, so after one failure the later cases
        // skip this loop and run only whole and bytewise.
        for (std::size_t cut = 0; cut <= c.input.size() && !testing::Test::HasFailure(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            expectRead(c, readInPieces(c.input, {cut}));
        }
        std::vector<std::size_t> bytes;
        for (std::size_t at = 1; at < c.input.size(); ++at) {
            bytes.push_back(at);
        }
        SCOPED_TRACE("a byte at a time");
        expectRead(c, readInPieces(c.input, bytes));
    }
}

// The body goes into blocks reserved once: a block never moves while the message grows, so the
// message is never copied while it is read.
TEST(MessageTextReader, TheBodyFillsBlocksThatNeverMove) {
    std::string line = ".line of the body\r\n";
    TextReader reader;
    ASSERT_TRUE(textReaderTake(reader, "From: a@x.org\nTo: b@y.org\n\n"));
    std::string expected;
    const char* first = nullptr;
    // Each 19-byte line is kept as 18, its CR dropped; going 5000 bytes past two blocks forces a
    // third.
    while (expected.size() < 2 * kSubmitBlockBytes + 5000) {
        ASSERT_TRUE(textReaderTake(reader, line));
        expected += ".line of the body\n";
        // The address is taken after the first body line, since front() needs a block to exist.
        if (first == nullptr) {
            first = reader.text.body.front().data();
        }
    }
    ASSERT_TRUE(textReaderEnd(reader));
    ASSERT_EQ(reader.text.body.size(), 3u);
    EXPECT_EQ(reader.text.body.front().data(), first);
    EXPECT_EQ(reader.text.body[0].size(), kSubmitBlockBytes);
    EXPECT_EQ(reader.text.body[1].size(), kSubmitBlockBytes);
    EXPECT_EQ(joined(reader.text.body), expected);
    EXPECT_FALSE(reader.text.bodyEightBit);
}

TEST(MessageTextReader, TellsAnEightBitBodyFromAnEightBitHeader) {
    TextReader header;
    textReaderTake(header, "Subject: caf\xc3\xa9\n\nplain\n");
    EXPECT_FALSE(header.text.bodyEightBit);
    TextReader body;
    textReaderTake(body, "Subject: x\n\ncaf\xc3\xa9\n");
    EXPECT_TRUE(body.text.bodyEightBit);
}

// The dot filter, written apart from the code under test.
std::string stuffedWhole(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Without a further LF, find gives npos and min turns it into the text's end; pos then
        // passes the size and the loop stops.
        std::size_t end = std::min(text.find('\n', pos), text.size());
        out += text[pos] == '.' ? "." : "";
        out.append(text.substr(pos, end - pos));
        out += "\r\n";
        pos = end + 1;
    }
    return out;
}

TEST(DotStuffer, EveryCutOfThePiecesGivesTheSameBytes) {
    const struct {
        const char* what;
        std::string text;
        std::string sent;
    } cases[] = {
        {"dots at line starts, a lone dot, a last line without its end", ".a\nb.\n.\n..\n\nend",
         "..a\r\nb.\r\n..\r\n...\r\n\r\nend\r\n"},
        {"a text that begins with a dot and ends with its LF", ".\n", "..\r\n"},
        {"nothing", "", ""},
        {"empty lines only", "\n\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(stuffedWhole(c.text), c.sent);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            // Starting at `cut` includes an empty middle piece: "\n\n" gives six pairs, from 0,0
            // to 2,2.
            for (std::size_t second = cut; second <= c.text.size(); ++second) {
                DotStuffer stuffer;
                std::string out;
                std::string_view text = c.text;
                dotStuffAppend(stuffer, text.substr(0, cut), out);
                dotStuffAppend(stuffer, text.substr(cut, second - cut), out);
                dotStuffAppend(stuffer, text.substr(second), out);
                // Only an unfinished last line gains a CR LF here: "end" does, while ".\n" and the
                // empty text do not.
                dotStuffEnd(stuffer, out);
                EXPECT_EQ(out, c.sent) << "cuts at " << cut << " and " << second;
            }
        }
    }
}

} // namespace
