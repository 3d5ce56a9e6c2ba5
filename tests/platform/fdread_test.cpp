// tests/platform/fdread_test.cpp — a descriptor read to its end within a bound, in pieces.
#include "platform/fdread.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Writes a file of a chosen length, reads it with readAll behind whatever the text already holds,
// and checks how the read ended: whole, too large or failed. The limit bounds the whole text, not
// just the bytes added.
struct ReadCase {
    const char* name;
    std::string before; // what the text holds already: it counts toward the limit
    std::size_t size;   // the file's length
    std::size_t limit;
    ReadAllEnd end;
};

TEST(ReadAll, TakesTheWholeFileOrStopsAtTheLimit) {
    std::string dir = makeTestDir("fdread");
    const std::size_t pieces = 2 * kReadAllPieceBytes + 5; // three reads
    // The limit itself is still allowed. With "ab" held and 10 bytes in the file the text comes to
    // 12, which fits a limit of 12 and is too large for 11.
    const ReadCase cases[] = {
        {"an empty file", "", 0, 0, ReadAllEnd::whole},
        {"exactly the limit", "", 10, 10, ReadAllEnd::whole},
        {"one byte past it", "", 10, 9, ReadAllEnd::tooLarge},
        {"many pieces to the limit", "", pieces, pieces, ReadAllEnd::whole},
        {"the last piece past it", "", pieces, pieces - 1, ReadAllEnd::tooLarge},
        {"appended after what is held", "ab", 10, 12, ReadAllEnd::whole},
        {"what is held counts", "ab", 10, 11, ReadAllEnd::tooLarge},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (std::size_t i = 0; i < c.size; ++i) {
            content.push_back(static_cast<char>('a' + i % 26));
        }
        writeFile(dir + "/f", content);
        int fd = ::open((dir + "/f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string text = c.before;
        EXPECT_EQ(readAll(fd, text, c.limit), c.end);
        // After a read that was too large the text is not compared, so callers should not count on
        // what it holds then.
        if (c.end == ReadAllEnd::whole) {
            EXPECT_EQ(text, c.before + content);
        }
        ::close(fd);
    }
    removeTree(dir);
}

TEST(ReadAll, AFailedReadSaysSoWithItsErrno) {
    std::string dir = makeTestDir("fdread");
    writeFile(dir + "/f", "text");
    // A descriptor open for writing only makes the read itself fail, whatever rights the user has.
    int fd = ::open((dir + "/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string text;
    EXPECT_EQ(readAll(fd, text, 100), ReadAllEnd::failed);
    // Checked before the close, which may set errno anew.
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
    removeTree(dir);
}

} // namespace
