// tests/msgindex/builds_test.cpp — the index writer and the trace log as whole programs see
// them: the retries on an index file that cannot be opened, the same console output and index
// lines with and without trace lines, and trace texts of several processes at once.
#include "tests/support/process.h"
#include "trace/tracelog.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

// The clock runs five times faster under the fake, so three 1500 ms pauses take under a second.
constexpr const char* kFastClock = "+0 x5";

ProcessResult runDriver(const std::string& program, const std::vector<std::string>& args,
                        const std::string& traceDir, bool fastClock, const std::string& cwd = "") {
    ProcessRun run;
    run.cwd = cwd;
    run.argv.push_back(program);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env.push_back("QUORBEL=" + traceDir);
    if (fastClock) {
        run.env.push_back(preloadEntry({fakeTimeLibrary()}));
        run.env.push_back(std::string("FAKETIME=") + kFastClock);
    }
    return runProcess(run);
}

std::string testDir(const std::string& suffix = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return makeTestDir(std::string("drv-") + info->name() + suffix);
}

TEST(IndexFileUnusable, ThreeAttemptsThenMessageAndResultOne) {
    struct Case {
        const char* name;
        bool readOnly; // else the index file's folder is missing
        const char* errorText;
    };
    const Case cases[] = {
        {"missing folder", false, "No such file or directory"},
        {"no write bit", true, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = testDir(c.readOnly ? "-ro" : "-nodir");
        traceOn(dir);
        std::string index = dir + (c.readOnly ? "/index.idx" : "/missing/index.idx");
        if (c.readOnly) {
            writeFile(index, "kept\r\n");
            EXPECT_EQ(::chmod(index.c_str(), 0444), 0);
        }
        ProcessResult r = runDriver(INDEX_DRIVER, {"timed", "path", index}, dir, true);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "   Unable to append to index file " + index + " : " + c.errorText + "\n");

        // Three pauses of 1500 ms on the faked clock: not two, not four.
        long elapsed = -1;
        EXPECT_EQ(std::sscanf(r.out.c_str(), "result 1\nelapsed %ld", &elapsed), 1) << r.out;
        EXPECT_GE(elapsed, 4500);
        EXPECT_LT(elapsed, 6000);

        EXPECT_EQ(traceText(dir), "") << "no trace before the file is open";
        if (c.readOnly) {
            EXPECT_EQ(readFile(index), "kept\r\n");
        } else {
            EXPECT_FALSE(fileExists(dir + "/missing"));
        }
    }
}

// What one driver run left behind.
struct RunOutcome {
    ProcessResult result;
    std::string index;
    std::string trace;
};

RunOutcome runScenario(const std::string& program, const std::string& mode, bool usable,
                       const std::string& dir) {
    // A name relative to the run's own folder, so both builds print the same message.
    traceOn(dir);
    std::string index = usable ? "index.idx" : "missing/index.idx";
    std::vector<std::string> args{mode};
    if (mode != "none") {
        args.push_back(index);
    }
    RunOutcome o;
    o.result = runDriver(program, args, dir, !usable, dir);
    o.index = fileExists(dir + "/" + index) ? readFile(dir + "/" + index) : "(none)";
    o.trace = traceText(dir);
    return o;
}

TEST(TwoBuilds, SameIndexLinesAndConsoleOutputOnlyTheTraceDiffers) {
    struct Case {
        const char* mode;
        bool usable;
        int traceEntries; // entries traced by the build with trace lines
    };
    const Case cases[] = {
        {"path", true, 1},
        {"stream", true, 2},
        {"none", true, 0},
        {"path", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.usable ? "" : " unusable"));
        std::string suffix = "-" + std::to_string(n++);
        RunOutcome traced = runScenario(INDEX_DRIVER, c.mode, c.usable, testDir(suffix + "t"));
        RunOutcome plain =
            runScenario(INDEX_DRIVER_NOTRACE, c.mode, c.usable, testDir(suffix + "n"));

        EXPECT_EQ(traced.result.exitCode, 0);
        EXPECT_EQ(plain.result.exitCode, traced.result.exitCode);
        EXPECT_EQ(plain.result.out, traced.result.out);
        EXPECT_EQ(plain.result.err, traced.result.err);
        EXPECT_EQ(traced.result.err.empty(), c.usable) << traced.result.err;
        EXPECT_EQ(plain.index, traced.index);
        if (c.usable && std::string(c.mode) != "none") {
            EXPECT_NE(traced.index.find("Night Desk\x01Meeting notes\x01\x01user@node\r\n"),
                      std::string::npos);
        }

        EXPECT_EQ(plain.trace, "");
        // This preset's own build traces unless the whole preset is built without tracing.
        std::size_t entries = 0;
        for (std::size_t at = traced.trace.find("Writing Message"); at != std::string::npos;
             at = traced.trace.find("Writing Message", at + 1)) {
            ++entries;
        }
        EXPECT_EQ(entries, dbgBuiltIn ? static_cast<std::size_t>(c.traceEntries) : 0u);
    }
}

TEST(TraceFromSeveralProcesses, TextsInterleaveOnlyBetweenCalls) {
    std::string dir = testDir();
    std::string trace = traceFilePath(dir);
    traceOn(dir);
    const std::string tags = "ABCD";
    constexpr int kLinesEach = 40;
    std::vector<pid_t> pids;
    for (char tag : tags) {
        ProcessRun run;
        run.argv = {INDEX_DRIVER, "trace", std::string(1, tag), std::to_string(kLinesEach)};
        run.env = {"QUORBEL=" + dir};
        pid_t pid = startProcess(run, "", "");
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        EXPECT_EQ(waitProcess(pid, 60).exitCode, 0);
    }

    std::string text = readFile(trace);
    std::map<char, int> next;
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "unfinished line at " << start;
        std::string line = text.substr(start, end - start);
        char tag = line[0];
        std::string expected = std::string(3000, tag) + " " + std::to_string(next[tag]++);
        ASSERT_EQ(line, expected) << "line " << lines << " was split or mixed";
        ++lines;
        start = end + 2;
    }
    for (char tag : tags) {
        EXPECT_EQ(next[tag], kLinesEach) << tag;
    }
}

} // namespace
