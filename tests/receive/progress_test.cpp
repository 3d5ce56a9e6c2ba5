// tests/receive/progress_test.cpp — the progress line of a slow message: drawn on a terminal's
// standard error and erased before the summary line, never when standard error is no terminal,
// never in the trace; and the order of a pass's lines: its date line first, also under --quiet
// and before a failure, and the summaries of the messages before a slow one before its line.
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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

// How quorbel's output is taken: on a terminal (through script(1), whose pseudo-terminal
// takes standard output and standard error alike), in two pipes, or both in one pipe in the
// order they were written.
enum class Output { terminal, pipes, onePipe };

// quorbel -r (`options` before the mode word) against `script`.
SlowRun receiveSlowly(const std::string& name, Output output,
                      const std::string& script = slowScript(),
                      const std::vector<std::string>& options = {}) {
    SlowRun r;
    r.dir = makeTestDir(name);
    fs::create_directories(r.dir + "/mail");
    writeFile(r.dir + "/quorbel.dbg", "");
    writeFile(r.dir + "/script.txt", script);
    pid_t server = startPopServer(r.dir, {"--script", r.dir + "/script.txt"});
    EXPECT_GT(server, 0);
    std::vector<std::string> quorbel = {suiteProgram("quorbel")};
    quorbel.insert(quorbel.end(), options.begin(), options.end());
    quorbel.insert(quorbel.end(),
                   {"-r", "localhost", "alice", "secret", r.dir + "/mail", r.dir + "/index.idx"});
    ProcessRun run;
    run.env = popserverEnv(r.dir);
    if (output != Output::pipes) {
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
        if (output == Output::terminal) {
            run.argv = {"/usr/bin/script", "-qefc", command, "/dev/null"};
        } else {
            run.argv = {"/bin/sh", "-c", command + " 2>&1"};
        }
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
    SlowRun r = receiveSlowly("progress-tty", Output::terminal);
    ASSERT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
    const std::string& screen = r.result.out;
    std::size_t drawn = screen.find("\r   Message 1 of 1: ");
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
    EXPECT_EQ(readFile(r.dir + "/quorbel.dbg").find("Message 1 of 1: "), std::string::npos);
}

TEST(Progress, NoProgressWhenStandardErrorIsNoTerminal) {
    SlowRun r = receiveSlowly("progress-pipe", Output::pipes);
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    EXPECT_NE(r.result.out.find("   [33020E14.pop]"), std::string::npos) << r.result.out;
}

// The date line that heads a pass, as ctime gives it.
const std::regex
    kDateLine("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r?\n");

std::size_t dateLines(const std::string& text) {
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), kDateLine), std::sregex_iterator()));
}

// Three messages pipelined, the third slow enough for its progress line: the first two,
// received before it, are filed and show their summaries before that line is drawn (they
// used to wait for the third's text, a group at a time); the third's summary follows the
// line's erasure. With --quiet the date line comes first all the same, once.
TEST(OutputOrder, SummariesOfTheMessagesBeforeASlowOneComeBeforeItsProgressLine) {
    auto message = [](const std::string& time, const std::string& subject) {
        return "send-raw Date: Tue, 2 Mar 93 " + time +
               " +0100\\r\\nFrom: desk@harbour.example"
               "\\r\\nSubject: " +
               subject + "\\r\\n\\r\\nbody\\r\\n.\\r\\n\n";
    };
    std::string third = std::string(600, 'a') + "\\r\\n";
    const std::string script =
        "send +OK ready\nexpect user alice\\r\nsend +OK\nexpect pass secret\\r\nsend +OK\n"
        "expect stat\\r\nsend +OK 3 2300\nexpect uidl\\r\nsend -ERR\n"
        "expect CAPA\\r\nsend +OK\nsend PIPELINING\nsend .\n"
        "expect retr 1\\r\nexpect retr 2\\r\nexpect retr 3\\r\n"
        "send +OK\n" +
        message("14:05:10", "One") + "send +OK\n" + message("14:06:10", "Two") +
        "send +OK\nsend-raw " +
        std::string("Date: Tue, 2 Mar 93 14:07:10 +0100\\r\\nSubject: Slow\\r\\n\\r\\n") +
        kPadding + third + "\nwait 1200\nsend-raw " + third + "\nwait 600\nsend-raw " + third +
        ".\\r\\n\nexpect dele 1\\r\nexpect dele 2\\r\nexpect dele 3\\r\nexpect quit\\r\n"
        "send +OK\nsend +OK\nsend +OK\nsend +OK bye\nexpect-close\n";
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        std::vector<std::string> options;
        if (quiet) {
            options.push_back("--quiet");
        }
        SlowRun r = receiveSlowly("order-slow", Output::terminal, script, options);
        ASSERT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
        const std::string& screen = r.result.out;
        std::smatch date;
        ASSERT_TRUE(std::regex_search(screen, date, kDateLine)) << screen;
        EXPECT_EQ(dateLines(screen), 1u) << screen;
        if (quiet) {
            EXPECT_EQ(date.position(0), 0) << screen;
        }
        auto at = static_cast<std::size_t>(date.position(0));
        std::size_t one = screen.find("   [33020E14.pop]");
        std::size_t two = screen.find("   [33020E18.pop]");
        std::size_t drawn = screen.find("\r   Message 3 of 3: ");
        std::size_t slow = screen.find("   [33020E1C.pop]");
        ASSERT_NE(one, std::string::npos) << screen;
        ASSERT_NE(two, std::string::npos) << screen;
        ASSERT_NE(drawn, std::string::npos) << screen;
        ASSERT_NE(slow, std::string::npos) << screen;
        EXPECT_LT(at, one) << screen;
        EXPECT_LT(one, two) << screen;
        EXPECT_LT(two, drawn) << screen;
        EXPECT_LT(drawn, slow) << screen;
        if (!HasFailure()) {
            removeTree(r.dir);
        }
    }
}

// Under --quiet a pass that fails shows its date line first, then the failure, whatever
// reports it: a refused command, a transport failure, a header that cannot be scanned (its
// message kept on the server), a TOP answer out of step. Without --quiet the date line is
// the first line after the banner. Standard output and standard error in one pipe, in the
// order written.
TEST(OutputOrder, DateLineComesBeforeAnyFailureOfThePass) {
    const std::string login = "send +OK ready\nexpect user alice\\r\nsend +OK\n"
                              "expect pass secret\\r\n";
    struct Case {
        const char* name;
        std::string script; // after USER
        std::vector<std::string> options;
        int exitCode;
        std::string failure; // the pass's first line after its date line
    } cases[] = {
        {"PASS refused", login + "send -ERR no\nexpect-close\n", {}, 102, "   PASS failed.\n"},
        {"STAT refused",
         login + "send +OK\nexpect stat\\r\nsend -ERR no\nexpect-close\n",
         {},
         108,
         "   STAT failed.\n"},
        {"connection cut in a text",
         login + "send +OK\nexpect stat\\r\nsend +OK 1 40\nexpect uidl\\r\nsend -ERR\n"
                 "expect retr 1\\r\nsend +OK\nsend Subject: cut\nclose\n",
         {},
         201,
         "   \a\aConnection reset during popGetLine\n"},
        {"header that cannot be scanned",
         login +
             "send +OK\nexpect stat\\r\nsend +OK 1 40\nexpect uidl\\r\nsend -ERR\n"
             "expect retr 1\\r\nsend +OK\nsend X-Long: " +
             std::string(600, 'h') + "\nsend \nsend .\nexpect quit\\r\nsend +OK\nexpect-close\n",
         {},
         0,
         "   Can't process message: Header line exceeded 512 characters\n"},
        {"TOP answer out of step",
         login + "send +OK\nexpect stat\\r\nsend +OK 1 4000\nexpect uidl\\r\nsend -ERR\n"
                 "expect list\\r\nsend +OK\nsend 1 4000\nsend .\nexpect top 1 0\\r\n"
                 "send +OK\nsend From: a@b.example\nsend .\nexpect quit\\r\nsend +OK\n"
                 "expect-close\n",
         {"--max-size=100"},
         209,
         "   The server's answer to TOP 1 0 ended inside"},
    };
    for (const Case& c : cases)
        for (bool quiet : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", --quiet" : ""));
            std::vector<std::string> options = c.options;
            if (quiet) {
                options.push_back("--quiet");
            }
            SlowRun r = receiveSlowly("order-fail", Output::onePipe, c.script, options);
            EXPECT_EQ(r.result.exitCode, c.exitCode) << r.result.out;
            const std::string& text = r.result.out;
            std::smatch date;
            ASSERT_TRUE(std::regex_search(text, date, kDateLine)) << text;
            EXPECT_EQ(dateLines(text), 1u) << text;
            auto after = static_cast<std::size_t>(date.position(0) + date.length(0));
            EXPECT_EQ(text.substr(after, c.failure.size()), c.failure) << text;
            EXPECT_EQ(date.position(0) == 0, quiet) << text;
            if (!HasFailure()) {
                removeTree(r.dir);
            }
        }
}

} // namespace
