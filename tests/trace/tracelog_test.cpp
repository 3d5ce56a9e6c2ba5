// tests/trace/tracelog_test.cpp — where the trace file lies, and when a trace text reaches it.
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each row forms the name from QUORBEL when it is set and not empty, otherwise from the program's
// path. A folder that already ends in a slash or backslash gets no further separator. Of a
// program's path, what follows the last separator of either kind is replaced, so "bin\sub/quorbel"
// keeps "bin\sub/".
TEST(TracePath, FormedFromQuorbelOrTheProgramsFolder) {
    struct Case {
        const char* quorbel; // nullptr: not set
        const char* program;
        const char* expected;
    };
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
        // Switched on before each call, so the check below shows that a name that fits leaves
        // tracing as it was.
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
    // The longest value that fits: 1011 characters, 1 for the added slash and 11 for "quorbel.dbg"
    // make 1023, which leaves one byte of the buffer for the terminating null.
    EXPECT_EQ(std::string(dbgFileName), fits + "/quorbel.dbg");
    EXPECT_EQ(dbgEnabled, 1);

    // One character more makes 1024 without the null. The name must then be empty rather than cut
    // short, since a cut path would name some other file.
    std::string tooLong = fits + "d";
    ::setenv("QUORBEL", tooLong.c_str(), 1);
    dbgFormFileName("quorbel");
    EXPECT_STREQ(dbgFileName, "");
    EXPECT_EQ(dbgEnabled, 0);

    ::unsetenv("QUORBEL");
    // The call before turned tracing off, so it is switched on again to show that this one turns
    // it off too. With QUORBEL unset, the program's path alone is now what does not fit.
    dbgEnabled = 1;
    dbgFormFileName((std::string(kTracePathSize, 'p') + "/quorbel").c_str());
    EXPECT_EQ(dbgEnabled, 0);
}

// What the trace log handed its sayer, as a program's sayer would write it.
std::string refusalsSaid;

// Appends instead of assigning, so a refusal said twice shows up as doubled text in the
// comparisons.
void collectRefusal(std::string_view words) {
    refusalsSaid += words;
}

// Each test starts with tracing on and the name formed in a directory of its own, but with no
// trace file: a test that wants one calls traceOn or makes it itself. QUORBEL can be unset again
// during the set-up because the formed name stays in dbgFileName.
class TraceWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = makeTestDir(std::string("trace-") + info->name());
        ::setenv("QUORBEL", dir.c_str(), 1);
        dbgEnabled = 1;
        dbgFormFileName("quorbel");
        ::unsetenv("QUORBEL");
        trace = traceFilePath(dir);
        refusalsSaid.clear();
        dbgSayRefusalWith(collectRefusal);
    }
    // Takes collectRefusal out again, so that a test outside this fixture does not add to
    // refusalsSaid.
    void TearDown() override { dbgSayRefusalWith(nullptr); }
    std::string dir;
    std::string trace;
};

// Each LF reaches the file as CR LF, and a text without one gets no line end, so the next text
// continues its line.
TEST_F(TraceWrite, EmptyFileReceivesEveryTextAsStored) {
    traceOn(dir);
    dbgPrintf("Connecting to %s port %d\n", "pop.example", 110);
    dbgPrintf("part of a line, ");
    dbgPrintf("%s\n", "the rest");
    // Longer than any fixed buffer: still whole, in order.
    std::string longText(5000, 'x');
    dbgPrintf("%s|%d\n", longText.c_str(), 7);
    EXPECT_EQ(readFile(trace),
              "Connecting to pop.example port 110\r\npart of a line, the rest\r\n" + longText +
                  "|7\r\n");
    EXPECT_EQ(dbgEnabled, 1);
}

TEST_F(TraceWrite, EndOfFileByteIsWrittenAsABlank) {
    traceOn(dir);
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the "b"
    // would become part of the escape.
    dbgPrintf("Received: \"a\x1a"
              "b\"\n");
    // The same byte behind 3000 others: the replacement has to reach the whole of a long text, not
    // just its start.
    std::string longText(3000, 'x');
    dbgPrintf("%s\x1a%s\n", longText.c_str(), "end");
    EXPECT_EQ(readFile(trace), "Received: \"a b\"\r\n" + longText + " end\r\n");
}

TEST_F(TraceWrite, MissingFileIsNeverCreatedAndStaysOffOnceCreated) {
    dbgPrintf("first\n");
    EXPECT_FALSE(fileExists(trace));
    // The first text that finds no file switches tracing off for the run, which is why the file
    // made next stays empty.
    EXPECT_EQ(dbgEnabled, 0);
    traceOn(dir);
    dbgPrintf("second\n");
    EXPECT_EQ(readFile(trace), "");
}

// The file's absence has to be noticed at the next text: a trace log that went on writing to the
// deleted file would leave dbgEnabled at 1, and "after" could still reach the new one.
TEST_F(TraceWrite, DeletedDuringRunEndsTracing) {
    traceOn(dir);
    dbgPrintf("before\n");
    ASSERT_EQ(std::remove(trace.c_str()), 0);
    dbgPrintf("while missing\n");
    EXPECT_FALSE(fileExists(trace));
    traceOn(dir);
    dbgPrintf("after\n");
    EXPECT_EQ(readFile(trace), "");
    EXPECT_EQ(dbgEnabled, 0);
}

TEST_F(TraceWrite, ReadOnlyFileTurnsTracingOffSilentlyForRootToo) {
    writeFile(trace, "kept\r\n");
    // Root may open a file for writing whatever its mode, so for root the refusal cannot come from
    // a failed open and has to rest on the mode bits.
    ASSERT_EQ(::chmod(trace.c_str(), 0444), 0);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    dbgPrintf("refused\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Unlike the files in the next test, a read-only one is not reported: the sayer gets nothing
    // either.
    EXPECT_EQ(refusalsSaid, "");
    EXPECT_EQ(dbgEnabled, 0);
    // Made writable again, it still gets nothing in this run.
    ASSERT_EQ(::chmod(trace.c_str(), 0644), 0);
    dbgPrintf("later\n");
    EXPECT_EQ(readFile(trace), "kept\r\n");
}

// A trace file that someone else could have planted, or that would hand the trace to someone
// else, takes nothing: tracing is off for the run and one line, handed to the program's sayer,
// says why. The trace log itself writes nothing to standard error.
TEST_F(TraceWrite, UnsafeFileTakesNothingAndSaysWhy) {
    struct Case {
        const char* name;
        bool rootOnly;
        // Makes the trace file; returns a descriptor the case holds open, or -1.
        int (*plant)(const std::string& trace, const std::string& victim);
        // The middle part of the expected line, between the file's path and the advice that
        // follows it.
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link to another file", false,
         [](const std::string& path, const std::string& victim) {
             EXPECT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
             return -1;
         },
         "is a symbolic link"},
        {"FIFO nobody reads", false,
         [](const std::string& path, const std::string&) {
             // Opening a FIFO for writing normally blocks until a reader comes, so a plain open
             // here would hang the test.
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return -1;
         },
         "is not a regular file"},
        {"FIFO with a reader", false,
         [](const std::string& path, const std::string&) {
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             // O_NONBLOCK lets the reading end open without a writer. With a reader present an
             // open for writing succeeds, so the refusal must come from the file's type and not
             // from a failed open.
             return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "is not a regular file"},
        {"directory", false,
         [](const std::string& path, const std::string&) {
             EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
             return -1;
         },
         "is not a regular file"},
        {"writable by everyone", false,
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             // Set by chmod because the umask may take bits away from the mode a file is created
             // with.
             EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
             return -1;
         },
         "may be written by other users"},
        {"writable by the group", false,
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             EXPECT_EQ(::chmod(path.c_str(), 0620), 0);
             return -1;
         },
         "may be written by other users"},
        {"hard link to another file of the user's", false,
         [](const std::string& path, const std::string& victim) {
             // The victim is a regular file of the user's own with mode 0600, so only its link
             // count of 2 gives this case away.
             EXPECT_EQ(::link(victim.c_str(), path.c_str()), 0);
             return -1;
         },
         "is a hard link to another file"},
        {"another user's file", true,
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
             // The mode is already 0600, so the refusal must come from the owner. Giving a file
             // away takes root, hence rootOnly.
             EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             return -1;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a file to another user\n", c.name);
            continue;
        }
        // The row's index names the folder ("0" for the symbolic link), so no case meets the files
        // of another.
        std::string caseDir = dir + "/" + std::to_string(&c - cases);
        EXPECT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
        std::string victim = caseDir + "/victim.txt";
        writeFile(victim, "victim's own\n");
        EXPECT_EQ(::chmod(victim.c_str(), 0600), 0);
        // Set directly, past dbgFormFileName, to move the trace file into the case's folder.
        std::strcpy(dbgFileName, (caseDir + "/quorbel.dbg").c_str());
        dbgEnabled = 1;
        int held = c.plant(dbgFileName, victim);

        refusalsSaid.clear();
        ::testing::internal::CaptureStderr();
        dbgPrintf("USER alice\n");
        // A second text after the refusal: the comparison below expects the line exactly once, so
        // this one must be dropped without a word.
        dbgPrintf("second line\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(refusalsSaid,
                  std::string("Tracing is off: the trace file ") + dbgFileName + " " + c.reason +
                      "; make it a regular file of your own that only you may write\n");
        EXPECT_EQ(dbgEnabled, 0);
        EXPECT_EQ(readFile(victim), "victim's own\n");
        struct stat st {};
        // lstat looks at the planted entry itself. Only a regular file with a single link is read
        // back: reading a FIFO could block, and either kind of link would show the victim's text,
        // which is not empty.
        if (::lstat(dbgFileName, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            EXPECT_EQ(readFile(dbgFileName), "");
        }
        if (held >= 0) {
            char byte = 0;
            // With nothing in the FIFO, read gives 0 when no writer has it open and -1 when one
            // does. Only a positive count means that a text got through.
            EXPECT_LE(::read(held, &byte, 1), 0) << "the FIFO got a trace text";
            ::close(held);
        }
    }
}

// Both programs that trace, run from a folder where someone planted the trace file: a FIFO
// would have stopped them before their first step, a file others may write would have taken
// their dialogue.
TEST(TraceFile, ProgramsRunPastAPlantedTraceFileAndSayWhy) {
    struct Program {
        const char* name;
        std::vector<std::string> words;
        int exitCode;
        bool traces; // quorbel's own lines are left out of a build without tracing
    };
    const Program programs[] = {
        {"brundel", {"index.idx", "none.pop"}, 1, true}, // no file matches: index left alone
        {"quorbel", {}, 1, dbgBuiltIn},
    };
    const struct {
        const char* name;
        bool fifo;
        const char* reason;
    } plants[] = {{"FIFO", true, "is not a regular file"},
                  {"file everyone may write", false, "may be written by other users"}};
    for (const auto& program : programs) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(program.name) + ", " + plant.name);
            std::string dir = makeTestDir("planted");
            std::string trace = traceFilePath(dir);
            if (plant.fifo) {
                EXPECT_EQ(::mkfifo(trace.c_str(), 0666), 0);
            } else {
                writeFile(trace, "");
                EXPECT_EQ(::chmod(trace.c_str(), 0666), 0);
            }
            ProcessRun run;
            run.argv = {suiteProgram(program.name)};
            run.argv.insert(run.argv.end(), program.words.begin(), program.words.end());
            run.cwd = dir;
            run.env = {"QUORBEL=" + dir};
            // A program stuck on opening the FIFO is killed after 20 seconds and shows as
            // timedOut, instead of hanging the suite.
            run.timeoutSeconds = 20;
            ProcessResult r = runProcess(run);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, program.exitCode);
            std::string line = "Tracing is off: the trace file " + trace + " " + plant.reason +
                               "; make it a regular file of your own that only you may write\n";
            // Compares both ways: a program that traces must say the line, and quorbel built
            // without tracing must not.
            EXPECT_EQ(r.err.find(line) != std::string::npos, program.traces) << r.err;
            // The FIFO is not read back, since opening it with no writer would block.
            if (!plant.fifo) {
                EXPECT_EQ(readFile(trace), "");
            }
            removeTree(dir);
        }
    }
}

// Others may read the file (0644), and the user need not be able to (0200): what counts is that
// nobody else may write it.
TEST_F(TraceWrite, OwnFileOnlyTheUserMayWriteTakesTheTrace) {
    for (mode_t mode : {0600, 0644, 0200}) {
        SCOPED_TRACE(mode);
        // Removes the file of the mode before, so each round starts from a new one.
        std::remove(trace.c_str());
        traceOn(dir);
        EXPECT_EQ(::chmod(trace.c_str(), mode), 0);
        dbgEnabled = 1;
        dbgPrintf("line\n");
        EXPECT_EQ(refusalsSaid, "");
        // A file of mode 0200 cannot be read back by an ordinary user, so reading is allowed
        // before the check.
        ASSERT_EQ(::chmod(trace.c_str(), 0600), 0);
        EXPECT_EQ(readFile(trace), "line\r\n");
        EXPECT_EQ(dbgEnabled, 1);
    }
}

// dbgTrace writes only in a build with dbgBuiltIn, while dbgPrintf writes in both, so the expected
// text always ends with the program's line.
TEST_F(TraceWrite, TraceMacroIsLeftOutOnlyWithoutTracing) {
    traceOn(dir);
    dbgTrace("library line %d\n", 1);
    dbgPrintf("program line\n");
    EXPECT_EQ(readFile(trace),
              std::string(dbgBuiltIn ? "library line 1\r\n" : "") + "program line\r\n");
}

} // namespace
