// brundel as a process: usage, the index file, argument expansion, reports and a shared index.
#include "platform/textfile.h"
#include "suitelimits.h"
#include "tests/support/firstcore.h"
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kUsage =
    "Brundel: Vorlane Index Builder v1.0 Beta, by the Vorlane POP team\n"
    "Usage: brundel index_filename message_filename[s]\n"
    "\n"
    "Warning: Using this utility to rebuild an existing index may result in the\n"
    "loss of index file information, such as marked or read status of messages.\n";

const std::string kTooLong = "   Can't process message: Header line exceeded 512 characters\n";

std::string message(const std::string& subject) {
    return "From: Sender <sender@node>\r\nDate: 15 Mar 94 10:20\r\nSubject: " + subject +
           "\r\n\r\nBody text\r\n";
}

// A message that the header scanner rejects: its first header line is too long.
std::string rejectedMessage() {
    return "Subject: " + std::string(600, 'x') + "\r\n\r\n";
}

// The subjects of the index lines in file order; each stored line must end in CR LF.
std::vector<std::string> subjectsOf(const std::string& index) {
    std::vector<std::string> subjects;
    std::size_t start = 0;
    while (start < index.size()) {
        std::size_t end = index.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        if (end == std::string::npos) {
            break;
        }
        std::string line = index.substr(start, end - start);
        std::size_t first = line.find('\x01');
        std::size_t second = line.find('\x01', first + 1);
        subjects.push_back(first == std::string::npos ? "<" + line + ">"
                                                      : line.substr(first + 1, second - first - 1));
        start = end + 2;
    }
    return subjects;
}

class BrundelTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("brundel"); }
    void TearDown() override { removeTree(dir); }

    // Runs brundel in the test directory; the trace file goes there too, when it exists.
    ProcessResult brundel(const std::vector<std::string>& args) {
        ProcessRun run;
        run.argv = {suiteProgram("brundel")};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.env = {"QUORBEL=" + dir};
        run.cwd = dir;
        return runProcess(run);
    }

    void put(const std::string& name, const std::string& content) {
        writeFile(dir + "/" + name, content);
    }
    void makeDir(const std::string& name) {
        ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0755), 0);
    }
    std::string index() { return readFile(dir + "/index.idx"); }
    void traceOn() { ::traceOn(dir); }
    std::string trace() { return traceText(dir); }

    std::string dir;
};

TEST_F(BrundelTest, UsageTouchesNoFile) {
    traceOn();
    put("index.idx", "kept\r\n");
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"index.idx"}, {"new.idx"}}) {
        ProcessResult r = brundel(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "brundel: give the index file and at least one message file pattern\n");
    }
    EXPECT_EQ(index(), "kept\r\n");
    EXPECT_FALSE(fileExists(dir + "/new.idx"));
    EXPECT_EQ(trace(), "");
}

TEST_F(BrundelTest, IndexInAMissingDirectory) {
    traceOn();
    put("a.pop", message("a"));
    ProcessResult r = brundel({"missing/index.idx", "a.pop"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to open index file missing/index.idx : No such file or directory\n");
    std::string t = trace();
    EXPECT_NE(t.find("Unable to open index file missing/index.idx\r\n"), std::string::npos) << t;
    // The message was never looked at.
    EXPECT_EQ(t.find("Checking line"), std::string::npos) << t;
}

TEST_F(BrundelTest, ReadOnlyIndexIsNeitherEmptiedNorWritten) {
    // No write bit makes the index read-only for root too: the run stops before any message.
    put("index.idx", "kept\r\n");
    ASSERT_EQ(::chmod((dir + "/index.idx").c_str(), 0444), 0);
    put("a.pop", message("a"));
    ProcessResult r = brundel({"index.idx", "a.pop"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to open index file index.idx : Permission denied\n");
    EXPECT_EQ(index(), "kept\r\n");
}

TEST_F(BrundelTest, IndexThatCannotTakeItsLinesFailsAfterIndexingTheRest) {
    // A full disk: every file is still looked at, then the run says the index is incomplete.
    traceOn();
    put("a.pop", message("a"));
    put("b.pop", rejectedMessage());
    ProcessResult r = brundel({"/dev/full", "a.pop", "b.pop"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Unable to process file b.pop\n");
    EXPECT_EQ(r.err, "   Can't process message: Header line exceeded 512 characters\n"
                     "Unable to write index file /dev/full : No space left on device\n");
    EXPECT_NE(trace().find("Unable to write index file /dev/full\r\n"), std::string::npos);
}

TEST_F(BrundelTest, IndexLineBytesAndTraceStart) {
    traceOn();
    std::string content = "From: Night Desk <user@node>\r\nTo: Reader <reader@desk>\r\n"
                          "Date: Tue, 15 Mar 94 10:20:30 -0500\r\nSubject: Meeting notes\r\n"
                          "\r\nBody\r\n";
    ASSERT_EQ(content.size(), 125u);
    put("430F0A50.pop", content);
    ProcessResult r = brundel({"index.idx", "430F0A50.pop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Indexed 1 file into index.idx\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(index(), std::string(9, ' ') + "user     node     430F0A50 pop         125  94/03/15 "
                                             "10:20            0   Night Desk\x01Meeting notes"
                                             "\x01\x01user@node\r\n");

    std::string t = trace();
    std::string start = "BRUNDEL: Starting as command:\r\n   " + suiteProgram("brundel") +
                        " index.idx 430F0A50.pop \r\n";
    EXPECT_EQ(t.substr(0, start.size()), start);
    // The scanner's own lines are left out of the build without trace lines.
    EXPECT_EQ(t.find("Checking line: Subject: Meeting notes\r\n") != std::string::npos, dbgBuiltIn)
        << t;
}

TEST_F(BrundelTest, ArgumentsExpandInOrder) {
    put("a.pop", message("a"));
    put("b.pop", message("b"));
    put("c.msg", message("c"));
    makeDir("sub");
    put("sub/x.pop", message("x"));

    // A pattern that finds nothing refuses the run and leaves the index as it was: here the
    // index of the case before it.
    struct OrderCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> subjects;
        const char* unmatched; // the pattern named in the refusal, or nullptr
    } const cases[] = {
        {"one file matched twice", {"a.pop", "a.p?p", "b.pop"}, {"a", "a", "b"}, nullptr},
        {"empty pattern between two", {"c.msg", "*.none", "a.pop"}, {"a", "a", "b"}, "*.none"},
        {"directory part", {"sub/*.pop", "c.*"}, {"x", "c"}, nullptr},
        {"absolute directory part", {dir + "/sub/x.pop"}, {"x"}, nullptr},
        {"current directory spelled out", {"./c.msg"}, {"c"}, nullptr},
        {"case counts", {"c.msg", "C.msg"}, {"c"}, "C.msg"},
        {"missing directory", {"nowhere/*.pop", "c.msg"}, {"c"}, "nowhere/*.pop"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"index.idx"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = brundel(args);
        if (c.unmatched == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << c.name;
            EXPECT_EQ(r.out, "Indexed " + std::to_string(c.subjects.size()) + " file" +
                                 (c.subjects.size() == 1 ? "" : "s") + " into index.idx\n")
                << c.name;
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_EQ(r.exitCode, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "brundel: no file matches " + std::string(c.unmatched) +
                                 " - the index file index.idx is left as it was; check the "
                                 "pattern (quote it, as in \"$HOME/Mail/*.pop\")\n")
                << c.name;
        }
        EXPECT_EQ(subjectsOf(index()), c.subjects) << c.name;
    }
}

TEST_F(BrundelTest, DirectoryPartsLongerThanAnyFixedBufferWork) {
    std::string deep;
    while (deep.size() < 1200) {
        deep += (deep.empty() ? "" : "/") + std::string(100, 'd');
        makeDir(deep);
    }
    put(deep + "/m.pop", message("deep"));
    put(deep + "/bad.pop", rejectedMessage());
    ProcessResult r = brundel({"index.idx", deep + "/*.pop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "Unable to process file " + deep + "/bad.pop\nIndexed 1 file into index.idx\n");
    EXPECT_EQ(subjectsOf(index()), std::vector<std::string>{"deep"});
}

// A mistyped pattern used to empty the index and end with 0, silently.
TEST_F(BrundelTest, NoMatchLeavesTheIndexAsItWas) {
    traceOn();
    put("index.idx", std::string(500, 'o') + "\r\n");
    put("a.pop", message("a"));
    ProcessResult r = brundel({"index.idx", "*.none", "sub/*.pop"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brundel: no file matches *.none - the index file index.idx is left as it "
                     "was; check the pattern (quote it, as in \"$HOME/Mail/*.pop\")\n");
    EXPECT_EQ(index(), std::string(500, 'o') + "\r\n");
    EXPECT_NE(trace().find("No file matches *.none - index file index.idx left as it was\r\n"),
              std::string::npos);
    // Nor is a missing index made.
    r = brundel({"new.idx", "*.none"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fileExists(dir + "/new.idx"));
}

TEST_F(BrundelTest, SubdirectoriesHiddenAndSpecialFilesAreNotFound) {
    put("a.pop", message("a"));
    put(".hidden.pop", message("hidden"));
    makeDir("sub.pop");
    ASSERT_EQ(::mkfifo((dir + "/fifo.pop").c_str(), 0644), 0);
    ProcessResult r = brundel({"index.idx", "*.pop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Indexed 1 file into index.idx\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(subjectsOf(index()), std::vector<std::string>{"a"});
    // Named on its own, a hidden file is still not found: the pattern matches nothing.
    r = brundel({"index.idx", ".hidden.pop"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(subjectsOf(index()), std::vector<std::string>{"a"});
}

TEST_F(BrundelTest, RejectedFileIsReportedAndLaterFilesIndexed) {
    traceOn();
    makeDir("sub");
    put("sub/bad.pop", rejectedMessage());
    put("good.pop", message("good"));
    ProcessResult r = brundel({"index.idx", "sub/bad.pop", "good.pop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Unable to process file sub/bad.pop\nIndexed 1 file into index.idx\n");
    EXPECT_EQ(r.err, kTooLong);
    EXPECT_EQ(subjectsOf(index()), std::vector<std::string>{"good"});
    // brundel's own trace line is there in both builds.
    EXPECT_NE(trace().find("Unable to process file sub/bad.pop\r\n"), std::string::npos);
}

TEST_F(BrundelTest, LinesAppendedByAnotherProgramDuringTheRunSurvive) {
    // brundel is stopped once its first lines are in and goes on after the other program's
    // appends, so they land in the middle of its run however fast it scans.
    constexpr int kMessages = 6000;
    constexpr int kAppended = 100;
    for (int i = 0; i < kMessages; ++i) {
        put("m" + std::to_string(10000 + i) + ".pop", message("m" + std::to_string(i)));
    }
    std::string indexPath = dir + "/index.idx";
    ProcessRun run;
    run.argv = {suiteProgram("brundel"), "index.idx", "*.pop"};
    run.env = {"QUORBEL=" + dir};
    run.cwd = dir;
    pid_t pid = startProcess(run, dir + "/out.txt", dir + "/err.txt");
    ASSERT_GT(pid, 0);

    // Stop it once it has emptied the index and written its first lines (the index was not
    // there before).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while ((::stat(indexPath.c_str(), &st) != 0 || st.st_size == 0) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (int i = 0; i < kAppended; ++i) {
        // As a receiving quorbel appends its lines: one append of one whole line.
        EXPECT_EQ(textAppend(indexPath.c_str(), "appended " + std::to_string(i) + "\n", false, 0),
                  0);
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ProcessResult r = waitProcess(pid, 120);
    ASSERT_EQ(r.exitCode, 0);

    std::string text = readFile(indexPath);
    int brundelLines = 0;
    std::vector<bool> seen(kAppended, false);
    std::string last;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        last = text.substr(start, end - start);
        if (last.starts_with("appended ")) {
            int n = std::stoi(last.substr(9));
            EXPECT_FALSE(seen.at(n)) << last;
            seen.at(n) = true;
        } else {
            EXPECT_NE(last.find("\x01m"), std::string::npos) << last;
            ++brundelLines;
        }
    }
    EXPECT_EQ(start, text.size()) << "torn last line";
    EXPECT_EQ(brundelLines, kMessages);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kAppended);
    // brundel went on writing after the appends, which is what could have overwritten them.
    EXPECT_FALSE(last.starts_with("appended ")) << "the run ended before the appends";
}

// On all cores the index holds the very bytes, in the very order, that one core gives, and
// standard output and error say the same in the same order: over more files than one batch of
// scans, of every kind the scanner treats apart (rejected, empty, Ctrl+Z, long texts, folded
// lines, a header that never ends, CR LF or bare LF).
TEST_F(BrundelTest, AllCoresGiveTheIndexOfOneCore) {
    makeDir("mail");
    const int files = static_cast<int>(kRebuildBatch) + 1000;
    int rejected = 0;
    std::string endless; // 100 KB of header lines with no end of the header
    for (int line = 0; line < 1250; ++line) {
        endless += std::string(78, 'b') + "\r\n";
    }
    for (int i = 0; i < files; ++i) {
        std::string n = std::to_string(i);
        std::string text;
        switch (i % 9) {
        case 0:
            text = message("plain " + n);
            break;
        case 1:
            text = "From: \"Last, First\" <p" + n + "@host.example>\r\nTo: t@x\r\nSubject: " +
                   std::string(static_cast<std::size_t>(i % 90), 's') + "\r\n\r\n";
            break;
        case 2:
            text = i % 45 == 2 ? rejectedMessage() : message("second " + n);
            rejected += i % 45 == 2 ? 1 : 0;
            break;
        case 3:
            text = i % 300 == 3 ? std::string()
                                : "Date: Tue, " + std::to_string(i % 31) + " Jan 2026 1" +
                                      std::to_string(i % 10) + ":0" + std::to_string(i % 7) +
                                      ":00 +0000\nSubject: lf " + n + "\n\nbody\n";
            break;
        case 4:
            text = "Subject: z " + n +
                   "\r\n\x1a"
                   "From: hidden@x\r\n";
            break;
        case 5:
            text = "Received: from a\r\n  by b\r\nIn-Reply-To: <r" + n +
                   "@x>\r\nSubject: folded\r\n second\r\n\r\n";
            break;
        case 6:
            text = i % 900 == 6 ? "Subject: endless " + n + "\r\n" + endless : message("six " + n);
            break;
        case 7:
            text = "From: " + std::string(static_cast<std::size_t>(100 + i % 300), 'f') +
                   "@n\r\nSubject: wide\r\n\r\n";
            break;
        default:
            text = message(std::string(1, static_cast<char>('a' + i % 26)) + n);
            break;
        }
        char name[32];
        std::snprintf(name, sizeof name, "mail/%08X.pop", static_cast<unsigned>(i * 7919));
        put(name, text);
    }

    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one = firstCoreOf(all);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0); // the child inherits one core
    ProcessResult single = brundel({"single.idx", "mail/*.pop"});
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ProcessResult many = brundel({"many.idx", "mail/*.pop"});

    ASSERT_EQ(single.exitCode, 0) << single.err;
    ASSERT_EQ(many.exitCode, 0) << many.err;
    std::string singleIndex = readFile(dir + "/single.idx");
    EXPECT_EQ(subjectsOf(singleIndex).size(), static_cast<std::size_t>(files - rejected));
    // Each output ends with the count line, which names the run's own index.
    const std::string counted = "Indexed " + std::to_string(files - rejected) + " files into ";
    std::string singleReports = static_cast<std::size_t>(rejected) * 41 <= single.out.size()
                                    ? single.out.substr(0, static_cast<std::size_t>(rejected) * 41)
                                    : single.out;
    EXPECT_EQ(single.out, singleReports + counted + "single.idx\n");
    EXPECT_TRUE(readFile(dir + "/many.idx") == singleIndex) << "index lines differ";
    EXPECT_EQ(many.out, singleReports + counted + "many.idx\n");
    EXPECT_EQ(many.err, single.err);
}

} // namespace
