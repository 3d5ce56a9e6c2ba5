// tests/msgindex/indexentry_test.cpp — the index line's bytes, and how it reaches the index file.
#include "msgindex/indexentry.h"
#include "tests/msgindex/workedexample.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Checks the index line twice over: as the string formatIndexLine returns for an entry, and as the
// bytes writeIndexEntry leaves in a file, with the trace text beside it. The expected line and
// trace are spelled out once and reused, with single fields altered where a test needs it. The
// IndexWrite fixture points tracing at the test's own folder, so the trace file tells whether an
// entry got as far as being written, and how often. The last tests name an entry after a filed
// message and read that name back out of the finished line.
const std::string kSep = "\x01";

// Fixed columns come first, then texts divided by kSep. Counted from 0, the user starts at 9, the
// node at 18, the file name at 27 and its type at 36; the size ends at 50, the date starts at 53,
// the time at 62, the status is at 79 and the name starts at 83. Tests below index 79 and 83
// directly, so a changed width must be carried over to them. The two separators in a row enclose
// the empty reference.
const std::string kWorkedLine =
    "         user     node     430F0A50 pop         812  94/03/15 10:20"
    "            0   Night Desk" +
    kSep + "Meeting notes" + kSep + kSep + "user@node\n";

// The same entry's trace, as stored in the trace file.
const std::string kWorkedTrace = "Writing Message (type = 0):\r\n"
                                 "  Filename  = \"430F0A50\"\r\n"
                                 "  Filetype  = \"pop\"\r\n"
                                 "  Size      = 812\r\n"
                                 "  From User = \"user\"\r\n"
                                 "  From Node = \"node\"\r\n"
                                 "  To User   = \"\"\r\n"
                                 "  To Node   = \"\"\r\n"
                                 "  Date      = 03/15/94\r\n"
                                 "  Time      = 10:20\r\n"
                                 "  Subject   = \"Meeting notes\"\r\n"
                                 "  Reference = \"\"\r\n"
                                 "  From Name = \"Night Desk\"\r\n"
                                 "  To Name   = \"\"\r\n"
                                 "  From Addr = \"user@node\"\r\n"
                                 "  To Addr   = \"\"\r\n";

// Wraps the output parameter so that converted lines can be joined with +. kWorkedTrace is already
// written in stored form and is compared as it is.
std::string stored(const std::string& text) {
    std::string out;
    textToStored(text, out);
    return out;
}

TEST(IndexLine, WorkedExampleByteForByte) {
    IndexEntry* e = workedExample();
    EXPECT_EQ(formatIndexLine(*e, 0), kWorkedLine);
    freeIndexEntry(e);
}

TEST(IndexLine, ZeroEntryAsNewIndexEntryGivesIt) {
    IndexEntry* e = newIndexEntry();
    ASSERT_NE(e, nullptr);
    // The 50 blanks put the size 0 in column 50, where 812 ends in the worked line: unset texts
    // still take up their full columns.
    EXPECT_EQ(formatIndexLine(*e, 0), std::string(50, ' ') + "0  00/00/00 00:00" +
                                          std::string(12, ' ') + "0   " + kSep + kSep + kSep +
                                          "\n");
    freeIndexEntry(e);
}

TEST(IndexLine, TypeChoosesParty) {
    IndexEntry* e = newIndexEntry();
    std::strcpy(e->touser, "tou");
    std::strcpy(e->tonode, "ton");
    std::strcpy(e->fromuser, "fru");
    std::strcpy(e->fromnode, "frn");
    // Unlike the arrays above, these members are pointers to heap text, so a literal would not do:
    // freeIndexEntry has to be able to release them.
    e->toname = strdup("To Name");
    e->toaddr = strdup("tou@ton");
    e->fromname = strdup("From Name");
    e->fromaddr = strdup("fru@frn");
    e->subject = strdup("S");
    e->reference = strdup("R");
    struct Case {
        std::int16_t type;
        std::string user, node, name, addr;
        char status;
    };
    // Only type 1 takes the receiver's fields. The status is not the type itself: 1 gives '2' and
    // 2 gives '1', while -1 and 3 are treated as 0.
    const Case cases[] = {
        {0, "fru", "frn", "From Name", "fru@frn", '0'},
        {1, "tou", "ton", "To Name", "tou@ton", '2'},
        {2, "fru", "frn", "From Name", "fru@frn", '1'},
        {-1, "fru", "frn", "From Name", "fru@frn", '0'},
        {3, "fru", "frn", "From Name", "fru@frn", '0'},
    };
    for (const Case& c : cases) {
        std::string pad(5, ' ');
        // Users and nodes have three letters here, so five blanks fill them to 8. With unset file
        // name fields the size lands at 9 + 8 + 1 + 8 + 24 = 50.
        std::string expected = std::string(9, ' ') + c.user + pad + " " + c.node + pad +
                               std::string(24, ' ') + "0  00/00/00 00:00" + std::string(12, ' ') +
                               c.status + "   " + c.name + kSep + "S" + kSep + "R" + kSep + c.addr +
                               "\n";
        EXPECT_EQ(formatIndexLine(*e, c.type), expected) << "type " << c.type;
    }
    freeIndexEntry(e);
}

TEST(IndexLine, WideValuesPushTheRestRight) {
    IndexEntry* e = workedExample();
    e->size = 1234567;
    e->year = 101;
    // Nothing is cut. Seven digits overrun the six-column size by one and the year 101 overruns
    // its two digits by one, so the status moves from column 79 to 81.
    EXPECT_EQ(formatIndexLine(*e, 0),
              "         user     node     430F0A50 pop      1234567  101/03/15 10:20"
              "            0   Night Desk" +
                  kSep + "Meeting notes" + kSep + kSep + "user@node\n");
    freeIndexEntry(e);
}

TEST(IndexLine, NoneAndEmptyTextsBothWriteNothing) {
    IndexEntry* none = workedExample();
    IndexEntry* empty = workedExample();
    empty->reference = strdup("");
    // The old copy came from strdup and must be freed before its pointer is replaced. The
    // reference above needs no such step, because workedExample leaves it unset.
    std::free(empty->fromname);
    empty->fromname = strdup("");
    std::free(none->fromname);
    none->fromname = nullptr;
    EXPECT_EQ(formatIndexLine(*empty, 0), formatIndexLine(*none, 0));
    std::string line = formatIndexLine(*none, 0);
    // The comparison above would also pass if both lines were wrong in the same way, so this pins
    // the text: the separators stay even when the name is missing.
    EXPECT_EQ(line.substr(83), kSep + "Meeting notes" + kSep + kSep + "user@node\n");
    freeIndexEntry(none);
    freeIndexEntry(empty);
}

TEST(IndexLine, SeparatorAndEndOfFileBytesBecomeBlanks) {
    IndexEntry* e = workedExample();
    std::free(e->subject);
    std::free(e->fromname);
    std::free(e->fromaddr);
    // The literal is split because a hex escape takes in every hex digit after it: "\x01b" would
    // be the single byte 0x1b.
    e->subject = strdup("a\x01"
                        "b\x1a"
                        "c");
    e->fromname = strdup("\x01"
                         "Desk\x1a");
    e->reference = strdup("<r\x01@x>");
    e->fromaddr = strdup("u\x1a@n");
    std::strcpy(e->fromuser, "us\x1a"
                             "er");
    std::string line = formatIndexLine(*e, 0);
    // Each replaced byte becomes exactly one blank, so "us er" still counts five characters and is
    // padded to 8 like any other user.
    EXPECT_EQ(line.substr(0, 17), "         us er   ");
    EXPECT_EQ(line.substr(83), " Desk " + kSep + "a b c" + kSep + "<r @x>" + kSep + "u @n\n");
    freeIndexEntry(e);
}

TEST(IndexEntryLife, FreeAcceptsNoneAndEntriesWithoutTexts) {
    freeIndexEntry(nullptr);
    freeIndexEntry(newIndexEntry()); // the leak checker of the sanitizer build watches this
}

class IndexWrite : public ::testing::Test {
  protected:
    // The trace file must exist beforehand, since tracing does not create it. dbgFileName is set
    // directly, which keeps QUORBEL out of these tests, and dbgEnabled is set again because a
    // refused trace in an earlier test would have left it at 0.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = makeTestDir(std::string("indexwrite-") + info->name());
        trace = traceFilePath(dir);
        traceOn(dir);
        std::strcpy(dbgFileName, trace.c_str());
        dbgEnabled = 1;
    }
    // A build without tracing writes no entry trace, so the expected text becomes empty and the
    // same comparison holds in both builds.
    std::string expectedTrace(const std::string& whenBuiltIn) const {
        return dbgBuiltIn ? whenBuiltIn : "";
    }
    std::string dir;
    std::string trace;
};

TEST_F(IndexWrite, ByPathCreatesMissingFileAndAppends) {
    IndexEntry* e = workedExample();
    std::string index = dir + "/index.idx";
    mode_t mask = ::umask(022);
    EXPECT_FALSE(writeIndexEntry(index.c_str(), nullptr, e, 0));
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(writeIndexEntry(index.c_str(), nullptr, e, 2));

    std::string second = kWorkedLine;
    second[79] = '1';
    EXPECT_EQ(readFile(index), stored(kWorkedLine) + stored(second));
    std::string secondTrace = kWorkedTrace;
    secondTrace.replace(secondTrace.find("type = 0"), 8, "type = 2");
    EXPECT_EQ(readFile(trace), expectedTrace(kWorkedTrace + secondTrace));
    freeIndexEntry(e);
}

TEST_F(IndexWrite, StreamWithoutPathIsWrittenAndLeftOpen) {
    IndexEntry* e = workedExample();
    std::string index = dir + "/index.idx";
    writeFile(index, "old\r\n");
    TextOut out;
    ASSERT_TRUE(textOpenOut(out, index.c_str(), false, 0666));
    EXPECT_FALSE(writeIndexEntry(nullptr, &out, e, 0));
    // A path beside a stream is not used.
    std::string unused = dir + "/unused.idx";
    EXPECT_FALSE(writeIndexEntry(unused.c_str(), &out, e, 0));
    EXPECT_FALSE(fileExists(unused));
    EXPECT_EQ(textWrite(out, "after\n"), 0) << "the stream must stay open";
    EXPECT_EQ(textCloseOut(out), 0);
    EXPECT_EQ(readFile(index), "old\r\n" + stored(kWorkedLine) + stored(kWorkedLine) + "after\r\n");
    EXPECT_EQ(readFile(trace), expectedTrace(kWorkedTrace + kWorkedTrace));
    freeIndexEntry(e);
}

// The writer says nothing itself: what failed comes back with its words, for the caller to say.
TEST_F(IndexWrite, FailedWriteIsReportedOnceAndNotRetried) {
    // A file size limit stands in for a full disk: the line goes in only in part, then the
    // rest fails with EFBIG. The part is taken back, so the index is left as it was.
    IndexEntry* e = workedExample();
    std::string index = dir + "/index.idx";
    // Longer than the failure's words, which the limit must not cut where they are written.
    const std::string earlier = std::string(400, 'x') + "\r\n";
    writeFile(index, earlier);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = earlier.size() + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    IndexError lost = writeIndexEntry(index.c_str(), nullptr, e, 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lost.kind, IndexFailure::write);
    EXPECT_EQ(lost.number, EFBIG);
    EXPECT_EQ(lost.words, "   Unable to append to index file " + index + " : File too large\n");
    EXPECT_EQ(readFile(index), earlier);
    // The file was open, so the entry was traced, and only once: no second attempt.
    EXPECT_EQ(readFile(trace), expectedTrace(kWorkedTrace));

    // A device is not an index file: refused at once, without a pause, and never traced.
    lost = writeIndexEntry("/dev/full", nullptr, e, 0);
    EXPECT_EQ(lost.kind, IndexFailure::open);
    EXPECT_EQ(lost.words, "   Unable to append to index file /dev/full : No such device or address\n");
    EXPECT_EQ(readFile(trace), expectedTrace(kWorkedTrace));

    TextOut out;
    ASSERT_TRUE(textOpenOut(out, "/dev/full", true, 0666));
    lost = writeIndexEntry(nullptr, &out, e, 0);
    EXPECT_EQ(lost.kind, IndexFailure::write);
    EXPECT_EQ(lost.number, ENOSPC);
    EXPECT_EQ(lost.words, "");
    textCloseOut(out);
    freeIndexEntry(e);
}

TEST_F(IndexWrite, NeitherStreamNorPathFailsSilently) {
    IndexEntry* e = workedExample();
    IndexError lost = writeIndexEntry(nullptr, nullptr, e, 0);
    EXPECT_EQ(lost.kind, IndexFailure::unnamed);
    EXPECT_EQ(lost.words, "");
    EXPECT_EQ(readFile(trace), "");
    EXPECT_EQ(dbgEnabled, 1);
    freeIndexEntry(e);
}

} // namespace

// The line of a filed message: its file name fields from the name it was filed as, cut to their
// widths, and the host's first eight characters as a node the message left empty. The name
// field reads back from the line as the writer put it, which is how recovery finds the line.
TEST(FiledIndexLine, NamesTheFileAndReadsItBack) {
    struct Case {
        const char* name;
        const char* fromnode; // before: "" is a sender without a node
        const char* filename;
        const char* filetype;
        const char* node;
        const char* readBack; // the name field as indexLineFileName reads it
    } cases[] = {
        {"33020E14.pop", "", "33020E14", "pop", "mailhost", "33020E14.pop"},
        {"33020E14.pop", "there", "33020E14", "pop", "there", "33020E14.pop"},
        {"ABC.pop", "", "ABC", "pop", "mailhost", "ABC.pop"},
        {"ABCDEFGHIJ.popmail", "", "ABCDEFGH", "pop", "mailhost", "ABCDEFGH.pop"},
        {"NOTYPE", "", "NOTYPE", "", "mailhost", "NOTYPE"},
        {"a.b.c", "", "a", "b.c", "mailhost", "a.b.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexEntryPtr e(workedExample());
        std::strcpy(e->fromnode, c.fromnode);
        e->tonode[0] = '\0';
        // The name is split at its first dot and each part is then cut: "ABCDEFGHIJ.popmail"
        // becomes "ABCDEFGH" and "pop", while "a.b.c" becomes "a" and "b.c". What was cut off
        // cannot be read back.
        nameFiledEntry(*e, c.name, "mailhost.example.org");
        EXPECT_STREQ(e->filename, c.filename);
        EXPECT_STREQ(e->filetype, c.filetype);
        EXPECT_STREQ(e->fromnode, c.node);
        EXPECT_STREQ(e->tonode, "mailhost");
        EXPECT_EQ(indexLineFileName(formatIndexLine(*e, 0)), c.readBack);
        // Type 1 swaps the party but leaves the name columns where they are, so the reader needs
        // no knowledge of the type.
        EXPECT_EQ(indexLineFileName(formatIndexLine(*e, 1)), c.readBack);
    }
}

TEST(FiledIndexLine, NameFieldOfTheWorkedLineAndOfLinesTooShort) {
    EXPECT_EQ(indexLineFileName(kWorkedLine), "430F0A50.pop");
    // A damaged line, cut before its name fields end, names no file.
    EXPECT_EQ(indexLineFileName(kWorkedLine.substr(0, 44)), "");
    EXPECT_EQ(indexLineFileName(""), "");
}
