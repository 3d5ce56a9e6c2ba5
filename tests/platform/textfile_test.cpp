// Text-mode files: CR LF stored on output; CR before LF dropped and Ctrl+Z honoured on input.
#include "platform/textfile.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

// One stored file and what reading it must give: stored is the raw bytes on disk, lines the text
// without line ends, and lastHadNewline the flag that came with the last line, which alone tells
// "a\nb" from "a\nb\n".
struct LineCase {
    const char* name;
    std::string stored;
    std::vector<std::string> lines;
    bool lastHadNewline;
};

// Each test gets a directory of its own, removed afterwards, so fixed names such as index.txt can
// be used by several tests.
class TextFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("textfile"); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST(TextToStored, EveryLineFeedBecomesCrLf) {
    // The text already in out must survive: textToStored appends to it and does not replace it.
    std::string out = "head:";
    textToStored("a\nb\n\nc", out);
    EXPECT_EQ(out, "head:a\r\nb\r\n\r\nc");
}

// Each line keeps its LF (and a CR before it); the last may have none; nothing is left out.
TEST(TextLines, EachLineWithItsEnd) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {"\n"}},
        {"a\nb", {"a\n", "b"}},
        {"a\r\n\nb\n", {"a\r\n", "\n", "b\n"}},
        {"no end", {"no end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        for (std::string_view line : textLines(c.text)) {
            // Each line is a view into the text it was cut from, not a copy, so it is usable only
            // while that text lives.
            EXPECT_TRUE(line.data() >= c.text.data() &&
                        line.data() + line.size() <= c.text.data() + c.text.size());
            got.emplace_back(line);
        }
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(TextFileTest, ReadsLinesInTextMode) {
    // Lengths are given where a NUL is inside, since a plain literal would end there. The Ctrl+Z
    // literal is split because a "c" straight after \x1a would be read as another hex digit.
    const LineCase cases[] = {
        {"crlf", "one\r\ntwo\r\n", {"one", "two"}, true},
        {"lf alone", "one\ntwo\n", {"one", "two"}, true},
        {"cr inside kept", "a\rb\r\n", {"a\rb"}, true},
        {"cr cr lf keeps one cr", "a\r\r\n", {"a\r"}, true},
        {"last line without end", "a\nb", {"a", "b"}, false},
        {"ctrl-z ends input",
         "a\nb\x1a"
         "c\nd\n",
         {"a", "b"},
         false},
        {"nul bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, true},
        {"trailing cr at end of file", "a\r", {"a\r"}, false},
        {"empty lines", "\r\n\n", {"", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/in.txt";
        writeFile(path, c.stored);
        TextIn in;
        // A file that cannot be opened fails its own case only; an ASSERT here would leave the
        // test and skip the remaining cases.
        if (!textOpenIn(in, path.c_str())) {
            ADD_FAILURE() << "cannot open " << path;
            continue;
        }
        std::vector<std::string> got;
        std::string line;
        bool nl = false, lastNl = false;
        while (textGetLine(in, line, nl)) {
            got.push_back(line);
            // Copied only after a successful read, so the call that reports the end of the file
            // has no say in the flag compared below.
            lastNl = nl;
        }
        textCloseIn(in);
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(lastNl, c.lastHadNewline) << c.name;
    }
}

TEST_F(TextFileTest, CrLfSplitAcrossReadBlocks) {
    // The CR is the last byte of the first block, its LF the first of the next.
    std::string first(sizeof(TextIn::buf) - 1, 'x');
    std::string path = dir + "/split.txt";
    writeFile(path, first + "\r\nnext\r\n");
    TextIn in;
    ASSERT_TRUE(textOpenIn(in, path.c_str()));
    std::string line;
    bool nl = false;
    ASSERT_TRUE(textGetLine(in, line, nl));
    // No CR may be left at the end: whether to drop it can only be decided once the next block has
    // shown the LF.
    EXPECT_EQ(line, first);
    ASSERT_TRUE(textGetLine(in, line, nl));
    EXPECT_EQ(line, "next");
    EXPECT_FALSE(textGetLine(in, line, nl));
    textCloseIn(in);
}

TEST_F(TextFileTest, GetsStopsAtNewlineOrBufferSize) {
    std::string path = dir + "/gets.txt";
    writeFile(path, "abcdef\r\nxy");
    TextIn in;
    ASSERT_TRUE(textOpenIn(in, path.c_str()));
    char buf[5];
    // A buffer of 5 holds 4 characters and the closing NUL, so "abcdef" comes in two pieces, the
    // second being "ef" with its LF but without the CR.
    EXPECT_EQ(textGets(in, buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(textGets(in, buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "ef\n");
    EXPECT_EQ(textGets(in, buf, sizeof buf), 2u);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(textGets(in, buf, sizeof buf), 0u);
    // The size counts stored bytes, CR included: 6 + 2 + 2 = 10, while the pieces read add up to 4
    // + 3 + 2 = 9.
    EXPECT_EQ(textInSize(in), 10);
    textCloseIn(in);
}

TEST_F(TextFileTest, AppendStoresCrLfAndHonoursCreateFlag) {
    std::string path = dir + "/log.txt";
    // Without the create flag a missing file is an error and must not appear; the same flag is
    // enough further down, once the file exists.
    EXPECT_NE(textAppend(path.c_str(), "x\n", false, 0600), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(textAppend(path.c_str(), "one\n", true, 0600), 0);
    EXPECT_EQ(textAppend(path.c_str(), "two\n", false, 0600), 0);
    EXPECT_EQ(readFile(path), "one\r\ntwo\r\n");
}

TEST_F(TextFileTest, FileWithoutWriteBitIsReadOnlyForRootToo) {
    std::string path = dir + "/ro.txt";
    writeFile(path, "keep");
    ::chmod(path.c_str(), 0444);
    // Root may open a file for writing whatever its mode, so a trial open would not do: the answer
    // has to come from the mode bits.
    EXPECT_TRUE(textIsReadOnly(path.c_str()));
    EXPECT_NE(textAppend(path.c_str(), "x\n", true, 0600), 0);
    EXPECT_EQ(readFile(path), "keep");
    // A missing file does not count as read-only.
    EXPECT_FALSE(textIsReadOnly((dir + "/missing").c_str()));
}

TEST_F(TextFileTest, OutputStreamRefusesAFileWithoutWriteBitAndKeepsIt) {
    std::string path = dir + "/index.txt";
    writeFile(path, "kept\r\n");
    ::chmod(path.c_str(), 0444);
    // With truncate set, the refusal must come before the file is emptied, or its contents would
    // be lost although the open failed.
    for (bool truncate : {true, false}) {
        TextOut out;
        // Cleared so that EACCES can only come from this round's call.
        errno = 0;
        EXPECT_FALSE(textOpenOut(out, path.c_str(), truncate, 0644)) << truncate;
        EXPECT_EQ(errno, EACCES) << truncate;
        EXPECT_EQ(out.fd, -1) << truncate;
    }
    EXPECT_EQ(readFile(path), "kept\r\n");
}

TEST_F(TextFileTest, OutputStreamWritesAtTheEndAfterOthersAppend) {
    std::string path = dir + "/index.txt";
    writeFile(path, "old contents\r\n");
    TextOut out;
    ASSERT_TRUE(textOpenOut(out, path.c_str(), true, 0644));
    EXPECT_EQ(textWrite(out, "a\n"), 0);
    EXPECT_EQ(textAppend(path.c_str(), "other\n", false, 0644), 0);
    // Had the stream kept its own offset, 3 after "a\r\n", this write would land on the start of
    // the other line and leave "a\r\nb\r\ner\r\n".
    EXPECT_EQ(textWrite(out, "b\n"), 0);
    EXPECT_EQ(textCloseOut(out), 0);
    EXPECT_EQ(readFile(path), "a\r\nother\r\nb\r\n");
}

// The text-mode rules one character at a time: a CR right before an LF is dropped, Ctrl+Z ends
// the input. textGets copies runs of ordinary bytes in one step and must give the same pieces.
std::vector<std::string> getsPiecesByTheRules(const std::string& stored, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < stored.size() && stored[i] != '\x1A'; ++i) {
        // Only the CR directly before the LF goes: "\r\r\n" becomes "\r\n".
        if (!(stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')) {
            text.push_back(stored[i]);
        }
    }
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One place is kept for the closing NUL, so size must be at least 2; with 1, take would be
        // 0 and the loop would never end.
        std::size_t take = std::min(size - 1, text.size() - pos);
        std::size_t lineFeed = text.find('\n', pos);
        // A line feed within reach ends the piece and belongs to it. With size 5, "abcdef\nxy"
        // gives "abcd", "ef\n" and "xy".
        if (lineFeed != std::string::npos && lineFeed - pos + 1 <= take) {
            take = lineFeed - pos + 1;
        }
        pieces.push_back(text.substr(pos, take));
        pos += take;
    }
    return pieces;
}

TEST_F(TextFileTest, GetsGivesThePiecesOfTheTextModeRules) {
    // Inputs built from the block size put a CR on the last byte of a block, with and without an
    // LF after it, and Ctrl+Z on the first byte of the next.
    const std::size_t block = sizeof(TextIn::buf);
    const std::vector<std::string> inputs = {
        "plain line\r\nnext\r\n",
        "cr\rinside\r\n\r\r\nend",
        "lone cr at the end\r",
        std::string("nul\0byte\r\n", 11),
        "before\x1A after the end of file\r\n",
        std::string(block - 1, 'a') + "\r\n" + std::string(30, 'b') + "\n",
        std::string(block - 1, 'a') + "\rb\r\n",
        std::string(block, 'c') + "\x1A" + "hidden\n",
        std::string(3 * block + 17, 'd'),
    };
    // Size 2 gives one character per call; block + 9 makes a single call go on past the end of a
    // block.
    for (std::size_t size : {std::size_t{2}, std::size_t{5}, std::size_t{512}, block + 9}) {
        for (std::size_t n = 0; n < inputs.size(); ++n) {
            std::string path = dir + "/gets" + std::to_string(n) + ".txt";
            writeFile(path, inputs[n]);
            TextIn in;
            if (!textOpenIn(in, path.c_str())) {
                ADD_FAILURE() << "cannot open " << path;
                continue;
            }
            std::vector<char> buf(size);
            std::vector<std::string> got;
            for (std::size_t count; (count = textGets(in, buf.data(), size)) != 0;) {
                // Built from the count, since a NUL in the data would cut the piece short.
                got.emplace_back(buf.data(), count);
                EXPECT_EQ(buf[count], '\0') << "input " << n << " size " << size;
            }
            textCloseIn(in);
            EXPECT_EQ(got, getsPiecesByTheRules(inputs[n], size))
                << "input " << n << " size " << size;
        }
    }
}

TEST_F(TextFileTest, BatchedStreamWritesWholeBatchesAtTheEnd) {
    std::string path = dir + "/index.txt";
    TextOut out;
    ASSERT_TRUE(textOpenOut(out, path.c_str(), true, 0644));
    out.batched = true;
    const std::string line(99, 'x');
    std::string mine;
    EXPECT_EQ(textWrite(out, line + "\n"), 0);
    mine += line + "\r\n";
    EXPECT_EQ(readFile(path), "") << "a line short of a batch is held";
    // Another program appends meanwhile: its line stays, after or before whole batches only.
    EXPECT_EQ(textAppend(path.c_str(), "other\n", false, 0644), 0);
    // mine counts bytes as stored, 101 for each line of 99 characters, so the loop stops at the
    // write that fills the batch.
    while (mine.size() < kTextOutBatchSize) {
        EXPECT_EQ(textWrite(out, line + "\n"), 0);
        mine += line + "\r\n";
    }
    // The other program's line comes first because the stream's first line was still held when it
    // was appended.
    EXPECT_EQ(readFile(path), "other\r\n" + mine) << "a full batch goes out at once";
    EXPECT_EQ(textWrite(out, "last\n"), 0);
    EXPECT_EQ(textCloseOut(out), 0);
    EXPECT_EQ(readFile(path), "other\r\n" + mine + "last\r\n");
    EXPECT_EQ(textCloseOut(out), 0) << "a closed stream is accepted";
}

TEST_F(TextFileTest, BatchedStreamReportsAFailedBatchOnceAndDropsIt) {
    // /dev/full takes no byte: every write fails with ENOSPC.
    TextOut out;
    ASSERT_TRUE(textOpenOut(out, "/dev/full", false, 0644));
    out.batched = true;
    // Success here means only that the line was taken into the batch; nothing has reached the
    // device yet.
    EXPECT_EQ(textWrite(out, "held\n"), 0);
    std::string big(kTextOutBatchSize, 'y');
    EXPECT_EQ(textWrite(out, big + "\n"), ENOSPC) << "the batch that fills up is written";
    EXPECT_TRUE(out.pending.empty()) << "a failed batch is never written a second time";
    EXPECT_EQ(textWrite(out, "later\n"), 0);
    // The close has to be checked too: for lines still held, it is the only call that can report
    // their loss.
    EXPECT_EQ(textCloseOut(out), ENOSPC) << "what is left goes out at close";
}

} // namespace
