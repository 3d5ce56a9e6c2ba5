// tests/msgindex/tracelog_test.cpp — where the trace file lies, and when a trace text reaches it.
#include "msgindex/tracelog.h"
#include "tests/support/process.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Checks how the trace file's path is formed and when text reaches that file. The path tests call
// dbgFormFileName and read dbgFileName and dbgEnabled; the TraceWrite tests form one path in a
// directory of their own, then watch what dbgPrintf leaves on disk. The environment variable and
// both globals outlast a single test, so each test sets dbgEnabled to 1 and forms its path before
// relying on them.
TEST(TracePath, FormedFromQuorbelOrTheProgramsFolder) {
    struct Case {
        const char* quorbel; // nullptr: not set
        const char* program;
        const char* expected;
    };
    // A folder ending in either slash is used as it is, any other gets "/". Without QUORBEL, what
    // follows the program's last slash of either kind is replaced: "bin\\sub/quorbel" keeps
    // "bin\\sub/".
    const Case cases[] = {
        {"/var/trace", "quorbel", "/var/trace/quorbel.dbg"},
        {"/var/trace/", "quorbel", "/var/trace/quorbel.dbg"},
        {"C:\\TRACE\\", "quorbel", "C:\\TRACE\\quorbel.dbg"},
        {"C:\\TRACE", "quorbel", "C:\\TRACE/quorbel.dbg"},
        {"C:/TRACE/", "quorbel", "C:/TRACE/quorbel.dbg"},
        {"/", "quorbel", "/quorbel.dbg"},
        {"", "/opt/mail/quorbel", "/opt/mail/quorbel.dbg"}, // empty counts as not set
        {nullptr, "/opt/mail/quorbel", "/opt/mail/quorbel.dbg"},
        {nullptr, "quorbel", "quorbel.dbg"},
        {nullptr, "C:\\TOOLS\\QUORBEL.EXE", "C:\\TOOLS\\quorbel.dbg"},
        {nullptr, "/quorbel", "/quorbel.dbg"},
        {nullptr, "bin\\sub/quorbel", "bin\\sub/quorbel.dbg"},
        {nullptr, "/opt/mail/", "/opt/mail/quorbel.dbg"},
        {nullptr, "", "quorbel.dbg"},
        {nullptr, nullptr, "quorbel.dbg"},
    };
    for (const Case& c : cases) {
        if (c.quorbel != nullptr) {
            ::setenv("QUORBEL", c.quorbel, 1);
        } else {
            ::unsetenv("QUORBEL");
        }
        dbgEnabled = 1;
        dbgFormFileName(c.program);
        EXPECT_STREQ(dbgFileName, c.expected) << "QUORBEL " << (c.quorbel ? c.quorbel : "(not set)")
                                              << ", program " << (c.program ? c.program : "(none)");
        EXPECT_EQ(dbgEnabled, 1);
    }
    ::unsetenv("QUORBEL");
}

TEST(TracePath, PathThatDoesNotFitTurnsTracingOff) {
    // The value, the added "/" and "quorbel.dbg" must fit 1023 characters.
    std::string fits(kTracePathSize - 1 - 1 - std::strlen(kTraceFileName), 'd');
    ::setenv("QUORBEL", fits.c_str(), 1);
    dbgEnabled = 1;
    dbgFormFileName("quorbel");
    EXPECT_EQ(std::string(dbgFileName), fits + "/quorbel.dbg");
    EXPECT_EQ(dbgEnabled, 1);

    // 1011 + 1 + 11 characters just fit; a 1012th "d" makes 1024 and leaves no room for the
    // terminating zero.
    std::string tooLong = fits + "d";
    ::setenv("QUORBEL", tooLong.c_str(), 1);
    dbgFormFileName("quorbel");
    EXPECT_STREQ(dbgFileName, "");
    EXPECT_EQ(dbgEnabled, 0);

    ::unsetenv("QUORBEL");
    // The failed call above left 0, so without this the last check would pass whatever the next
    // call did.
    dbgEnabled = 1;
    dbgFormFileName((std::string(kTracePathSize, 'p') + "/quorbel").c_str());
    EXPECT_EQ(dbgEnabled, 0);
}

class TraceWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = makeTestDir(std::string("trace-") + info->name());
        ::setenv("QUORBEL", dir.c_str(), 1);
        dbgEnabled = 1;
        // The path is fixed here, while QUORBEL is set; later writes use the formed name. The file
        // itself is not created, since its absence is what some tests are about.
        dbgFormFileName("quorbel");
        ::unsetenv("QUORBEL");
        trace = dir + "/quorbel.dbg";
    }
    std::string dir;
    std::string trace;
};

TEST_F(TraceWrite, EmptyFileReceivesEveryTextAsStored) {
    writeFile(trace, "");
    dbgPrintf("Connecting to %s port %d\n", "pop.example", 110);
    dbgPrintf("part of a line, ");
    dbgPrintf("%s\n", "the rest");
    // Longer than any fixed buffer: still whole, in order.
    std::string longText(5000, 'x');
    dbgPrintf("%s|%d\n", longText.c_str(), 7);
    // Each "\n" reaches the file as CR LF, and a text without one leaves the line open for the
    // next call.
    EXPECT_EQ(readFile(trace),
              "Connecting to pop.example port 110\r\npart of a line, the rest\r\n" + longText +
                  "|7\r\n");
    EXPECT_EQ(dbgEnabled, 1);
}

TEST_F(TraceWrite, EndOfFileByteIsWrittenAsABlank) {
    writeFile(trace, "");
    // The literal is split because "\x1ab" would be read as one longer hex escape.
    dbgPrintf("Received: \"a\x1a"
              "b\"\n");
    std::string longText(3000, 'x');
    dbgPrintf("%s\x1a%s\n", longText.c_str(), "end");
    EXPECT_EQ(readFile(trace), "Received: \"a b\"\r\n" + longText + " end\r\n");
}

TEST_F(TraceWrite, MissingFileIsNeverCreatedAndStaysOffOnceCreated) {
    dbgPrintf("first\n");
    EXPECT_FALSE(fileExists(trace));
    EXPECT_EQ(dbgEnabled, 0);
    writeFile(trace, "");
    dbgPrintf("second\n");
    EXPECT_EQ(readFile(trace), "");
}

TEST_F(TraceWrite, DeletedDuringRunEndsTracing) {
    writeFile(trace, "");
    dbgPrintf("before\n");
    ASSERT_EQ(std::remove(trace.c_str()), 0);
    // This write finds the file gone and switches tracing off, so the file made afterwards stays
    // empty.
    dbgPrintf("while missing\n");
    EXPECT_FALSE(fileExists(trace));
    writeFile(trace, "");
    dbgPrintf("after\n");
    EXPECT_EQ(readFile(trace), "");
    EXPECT_EQ(dbgEnabled, 0);
}

TEST_F(TraceWrite, ReadOnlyFileTurnsTracingOffSilentlyForRootToo) {
    writeFile(trace, "kept\r\n");
    // Root may open a file for writing despite mode 0444, so a failed open alone would not give
    // this result for root.
    ASSERT_EQ(::chmod(trace.c_str(), 0444), 0);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    dbgPrintf("refused\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dbgEnabled, 0);
    // Made writable again, it still gets nothing in this run.
    ASSERT_EQ(::chmod(trace.c_str(), 0644), 0);
    dbgPrintf("later\n");
    EXPECT_EQ(readFile(trace), "kept\r\n");
}

TEST_F(TraceWrite, TraceMacroIsLeftOutOnlyWithoutTracing) {
    writeFile(trace, "");
    dbgTrace("library line %d\n", 1);
    dbgPrintf("program line\n");
    // dbgPrintf writes in either build; only the dbgTrace line depends on dbgBuiltIn.
    EXPECT_EQ(readFile(trace),
              std::string(dbgBuiltIn ? "library line 1\r\n" : "") + "program line\r\n");
}

} // namespace
