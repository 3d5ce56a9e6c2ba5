// tests/receive/progress_test.cpp — the progress line of a slow message: drawn on a terminal's
// standard error and erased before the summary line, never when standard error is no terminal,
// never in the trace.
#include "tests/popserver/popserver_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "Date: Tue, 2 Mar 93 14:05:10 +0100\\r\\nFrom: desk@harbour.example"
                            "\\r\\nSubject: Slow\\r\\n\\r\\n";

// One message of 2000 octets whose text comes in three parts: the second after 1.2 s,
// when the line is due, the third 0.6 s later.
// Brings the text to the 2000 octets its RETR answer announces.
const std::string kPadding = "X-Pad: " + std::string(104, 'p') + "\\r\\n";

std::string slowScript() {
    std::string third = std::string(600, 'a') + "\\r\\n";
    return "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\nsend +OK\n"
           "expect stat\\r\nsend +OK 1 2000\nexpect uidl\\r\nsend -ERR\n"
           "expect retr 1\\r\nsend +OK 2000 octets\nsend-raw " +
           kHeader + kPadding + third + "\nwait 1200\nsend-raw " + third + "\nwait 600\nsend-raw " +
           third + ".\\r\\n\nexpect dele 1\\r\nsend +OK\nexpect quit\\r\nsend +OK\nexpect-close\n";
}

struct SlowRun {
    std::string dir;
    ProcessResult result;
};

// quorbel -r against the slow script; on a terminal (through script(1), whose pseudo-terminal
// takes standard output and standard error alike) or with its output in pipes.
SlowRun receiveSlowly(const std::string& name, bool terminal) {
    SlowRun r;
    r.dir = makeTestDir(name);
    fs::create_directories(r.dir + "/mail");
    writeFile(r.dir + "/quorbel.dbg", "");
    writeFile(r.dir + "/script.txt", slowScript());
    pid_t server = startPopServer(r.dir, {"--script", r.dir + "/script.txt"});
    EXPECT_GT(server, 0);
    std::vector<std::string> quorbel = {
        suiteProgram("quorbel"), "-r", "localhost", "alice", "secret", r.dir + "/mail",
        r.dir + "/index.idx"};
    ProcessRun run;
    run.env = popserverEnv(r.dir);
    if (terminal) {
        // The preloads are for quorbel alone: script(1) itself must not run under them (the
        // sanitizer's leak check would judge it).
        std::string command = "exec env";
        for (auto e = run.env.begin(); e != run.env.end();) {
            if (e->rfind("LD_PRELOAD=", 0) == 0) {
                command += " '" + *e + "'";
                e = run.env.erase(e);
            } else {
                ++e;
            }
        }
        for (const std::string& word : quorbel) {
            command += " '" + word + "'";
        }
        run.argv = {"/usr/bin/script", "-qefc", command, "/dev/null"};
        run.unsetEnv = {"LD_PRELOAD"};
    } else {
        run.argv = quorbel;
    }
    run.env.push_back("QUORBEL=" + r.dir);
    run.env.push_back("XDG_RUNTIME_DIR=" + r.dir);
    run.timeoutSeconds = 30;
    r.result = runProcess(run);
    waitPopServer(server, 30);
    EXPECT_EQ(popserverResult(r.dir), "met\n");
    return r;
}

TEST(Progress, SlowMessageShowsItsProgressOnATerminalAndErasesItBeforeTheSummary) {
    SlowRun r = receiveSlowly("progress-tty", true);
    ASSERT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    const std::string& screen = r.result.out;
    std::size_t drawn = screen.find("\r   Message 1: ");
    ASSERT_NE(drawn, std::string::npos) << screen;
    // The size the server announced, and a share of it below the whole.
    EXPECT_NE(screen.find(" of 2.0 KB (", drawn), std::string::npos) << screen;
    EXPECT_NE(screen.find(" of 2.0 KB (", drawn), screen.find(" of 2.0 KB (100%)", drawn))
        << screen;
    std::size_t erased = screen.find("\r" + std::string(20, ' '), drawn);
    std::size_t summary = screen.find("   [33020E14.pop]");
    ASSERT_NE(erased, std::string::npos) << screen;
    ASSERT_NE(summary, std::string::npos) << screen;
    EXPECT_LT(erased, summary);
    EXPECT_EQ(readFile(r.dir + "/quorbel.dbg").find("Message 1: "), std::string::npos);
}

TEST(Progress, NoProgressWhenStandardErrorIsNoTerminal) {
    SlowRun r = receiveSlowly("progress-pipe", false);
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    EXPECT_NE(r.result.out.find("   [33020E14.pop]"), std::string::npos) << r.result.out;
}

} // namespace
