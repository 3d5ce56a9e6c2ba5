// tests/servers/maildrop_test.cpp — the maildrop server's capability list, unique ids, TOP and
// its record of pipelined commands, driven by a raw client that sends every command at once.
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The probe's output is compared byte for byte, so each constant holds complete reply lines with
// their CRLF. kLoggedIn is the pair of answers to kLogin, and its "2 messages" matches the two
// files that the table-driven test writes; a third file there would break the rows that log in.
const std::string kGreeting = "+OK POP3 server ready\r\n";
const std::string kLogin = "USER alice\r\nPASS secret\r\n";
const std::string kLoggedIn = "+OK user accepted\r\n+OK maildrop has 2 messages\r\n";
const std::string kBye = "+OK bye\r\n";

// One server run. `inputs` and `expected` are read with the same index, so they need the same
// length, and a row with two sessions also passes "--sessions 2" in `args`.
struct MaildropCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inputs;   // one per session
    std::vector<std::string> expected; // what the client receives in that session
};

const std::vector<MaildropCase>& cases() {
    static const std::vector<MaildropCase> table = {
        {"capa before login lists every capability",
         {},
         {"CAPA\r\nQUIT\r\n"},
         {kGreeting + "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n" +
          kBye}},
        {"capa after login, a bare LF ending",
         {},
         {kLogin + "capa\nQUIT\r\n"},
         {kGreeting + kLoggedIn +
          "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n" + kBye}},
        {"left out of capa and refused as commands",
         {"--no-pipelining", "--no-uidl", "--no-top"},
         {kLogin + "CAPA\r\nUIDL\r\nTOP 1 0\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn + "+OK capability list follows\r\nUSER\r\n.\r\n" +
          "-ERR uidl refused\r\n-ERR top refused\r\n" + kBye}},
        {"capa refused",
         {"--refuse-capa"},
         {"CAPA\r\nQUIT\r\n"},
         {kGreeting + "-ERR capa refused\r\n" + kBye}},
        {"unique ids are the file names; a deleted message is left out",
         {},
         {kLogin + "UIDL\r\nUIDL 2\r\nDELE 1\r\nUIDL\r\nUIDL 1\r\nUIDL 3\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn +
          "+OK unique-id listing follows\r\n1 01.txt\r\n2 02.txt\r\n.\r\n+OK 2 02.txt\r\n"
          "+OK message 1 deleted\r\n+OK unique-id listing follows\r\n2 02.txt\r\n.\r\n"
          "-ERR uidl refused\r\n-ERR uidl refused\r\n+OK bye\r\n"}},
        {"unique ids before login are refused",
         {},
         {"UIDL\r\nQUIT\r\n"},
         {kGreeting + "-ERR uidl refused\r\n" + kBye}},
        {"a repeated id",
         {"--repeat-uid", "2"},
         {kLogin + "UIDL\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn + "+OK unique-id listing follows\r\n1 01.txt\r\n2 01.txt\r\n.\r\n" +
          kBye}},
        {"an id one character too long",
         {"--long-uid", "1"},
         {kLogin + "UIDL 1\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn + "+OK 1 " + std::string(71, 'u') + "\r\n" + kBye}},
        {"uidl refused in the first session only",
         {"--refuse-uidl", "--faults-once", "--sessions", "2"},
         {kLogin + "UIDL 1\r\nQUIT\r\n", kLogin + "UIDL 1\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn + "-ERR uidl refused\r\n" + kBye,
          kGreeting + kLoggedIn + "+OK 1 01.txt\r\n" + kBye}},
        {"salted ids change from one session to the next",
         {"--uid-salt", "--sessions", "2"},
         {kLogin + "UIDL 2\r\nQUIT\r\n", kLogin + "UIDL 2\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn + "+OK 2 s1-02.txt\r\n" + kBye,
          kGreeting + kLoggedIn + "+OK 2 s2-02.txt\r\n" + kBye}},
        {"top sends the header, the blank line and the lines asked for, stuffed",
         {},
         {kLogin + "TOP 2 1\r\nTOP 1 0\r\nTOP 1 9\r\nTOP 1\r\nTOP 3 0\r\nQUIT\r\n"},
         {kGreeting + kLoggedIn +
          "+OK top of message follows\r\nSubject: two\r\nX: y\r\n\r\n..dot line\r\n.\r\n"
          "+OK top of message follows\r\nSubject: one\r\n\r\n.\r\n"
          "+OK top of message follows\r\nSubject: one\r\n\r\nbody one\r\n.\r\n"
          "-ERR top refused\r\n-ERR top refused\r\n" +
          kBye}},
    };
    return table;
}

TEST(MaildropServer, AnswersCapaUidlAndTopAsConfigured) {
    for (const MaildropCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh directory and its own server, so a message marked deleted or a
        // fault switched on in one row can't reach the next.
        std::string dir = makeTestDir("maildrop");
        fs::create_directories(dir + "/drop");
        // The files end their lines with LF, while the expected text has CRLF, because the server
        // splits the files into lines and adds the line ends itself.
        writeFile(dir + "/drop/01.txt", "Subject: one\n\nbody one\n");
        // The first body line begins with a dot: "TOP 2 1" must show it as "..dot line" and must
        // leave "second" out, which checks the stuffing and the line count together.
        writeFile(dir + "/drop/02.txt", "Subject: two\nX: y\n\n.dot line\nsecond\n");
        std::vector<std::string> args = {"--maildrop", dir + "/drop"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t server = startPopServer(dir, args);
        ASSERT_GT(server, 0);
        // The probes run one after another against the same server, so input i is served as
        // session i + 1. The salted ids ("s1-", "s2-") and the --faults-once row depend on that
        // order.
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            ProcessRun run;
            run.argv = {POPPROBE_PROGRAM};
            run.env = popserverEnv(dir);
            run.input = c.inputs[i];
            run.timeoutSeconds = 20;
            ProcessResult probe = runProcess(run);
            // These are EXPECT checks, so after a mismatch the loop goes on and still reaches
            // stopPopServer.
            EXPECT_EQ(probe.exitCode, 0) << probe.err;
            EXPECT_EQ(probe.out, c.expected[i]) << "session " << i + 1;
        }
        stopPopServer(server);
    }
}

// Commands sent in one write are all in flight when the first is answered; a client that waits
// for every answer has one at a time.
TEST(MaildropServer, RecordsTheMostCommandsInFlightPerSession) {
    std::string dir = makeTestDir("maildrop-inflight");
    fs::create_directories(dir + "/drop");
    writeFile(dir + "/drop/01.txt", "Subject: one\n\nbody one\n");
    pid_t server = startPopServer(dir, {"--maildrop", dir + "/drop", "--sessions", "2"});
    ASSERT_GT(server, 0);
    ProcessRun run;
    run.argv = {POPPROBE_PROGRAM};
    run.env = popserverEnv(dir);
    // Six lines go out in one write: USER, PASS, RETR, DELE, NOOP and QUIT. When the server has
    // read USER the other five are waiting, hence "session 1: 6" below.
    run.input = kLogin + "RETR 1\r\nDELE 1\r\nNOOP\r\nQUIT\r\n";
    run.timeoutSeconds = 20;
    EXPECT_EQ(runProcess(run).exitCode, 0);
    // The second session answers the greeting and a cut: no command at all.
    run.input = "";
    EXPECT_EQ(runProcess(run).exitCode, 0);
    // The server is waited for before its records are read, since it appends a session's in-flight
    // line after that session has ended.
    ProcessResult result = waitPopServer(server, 20);
    EXPECT_EQ(result.exitCode, 0);
    // The count is taken after a command line has been read. Session 2 sends none, so it stays at
    // 0.
    EXPECT_EQ(popserverInFlight(dir), "session 1: 6\nsession 2: 0\n");
    // The empty second input makes the server meet the end of the connection where it wants a
    // command, which it reports as "dropped". Session 1 got as far as QUIT, so its DELE counts.
    EXPECT_EQ(popserverSessions(dir), "session 1: quit, deleted 1\nsession 2: dropped\n");
}

} // namespace
