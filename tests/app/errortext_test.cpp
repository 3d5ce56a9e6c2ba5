// tests/app/errortext_test.cpp — what quorbel says when it cannot reach its server, for
// each server form: a port where nothing listens (refused), a host it has no route to
// (unreachable), and a server that says nothing, as a TLS port does to a plain-text client
// (time-out). Each line names the host, the port and the cause, and says what to do; the bare
// form keeps its own first line.
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs quorbel once for each row of a table and compares its exit status and everything it wrote
// to standard error with what the row expects. The row's Situation decides what is set up
// beforehand: a bound socket that does not listen, a server running a silent script, or nothing
// for the unreachable case. Each row has a test directory of its own, which also serves as the
// network that quorbel and its server share. The set-up must stand before quorbel starts, and is
// taken down once it has ended.
enum class Situation { refused, unreachable, silent };

const char* const kMessage = "From: ann@x.org\nTo: bob@y.org\nSubject: hi\n\nbody\n";

// A socket file of socket_wrapper's network for `port` that is bound but does not listen: a
// connection to it is refused, as on a real host whose server is down.
int bindWithoutListening(const std::string& net, int port) {
    // The descriptor belongs to the caller on success. Closing it later does not remove the socket
    // file, which stays in the row's directory.
    int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = popserverSocketFile(net, port);
    // The + 1 takes the terminating NUL along, and the min keeps a long path from being written
    // past the end of sun_path.
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    if (::bind(gone, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(gone);
        // The caller's ASSERT_GE turns this into a test failure, so a row never runs without its
        // refusing socket.
        return -1;
    }
    return gone;
}

TEST(ErrorText, ConnectAndReadFailuresNameHostPortAndCause) {
    const std::string refused = "Connection refused - nothing listens there: is the server "
                                "running, and is this its port?\n";
    const std::string unreachable =
        "No route to host - check this machine's network connection and the host name\n";
    struct Case {
        const char* name;
        std::string server; // the server word
        bool sending;
        int port;
        Situation situation;
        int exitCode;
        // Compared whole, so the bell characters, the indentation and the final newline count too.
        std::string err;
    };
    // The "1 second" in the silent rows comes from the --timeout=1 given below, so the two must
    // change together.
    const Case cases[] = {
        {"bare, refused", "localhost", false, 110, Situation::refused, 14,
         "Error 61 connecting to remote server\n   Cannot connect to localhost port 110: " +
             refused},
        {"bare, unreachable", "localhost", false, 110, Situation::unreachable, 14,
         "Error 65 connecting to remote server\n   Cannot connect to localhost port 110: " +
             unreachable},
        {"bare, silent", "localhost", false, 110, Situation::silent, 200,
         "   \a\aError 60 receiving from POP socket : : Connection timed out \n"
         "   Receiving from localhost port 110: Connection timed out (nothing came for 1 "
         "second)\n"},
        {"bare send, refused", "localhost", true, 110, Situation::refused, 14,
         "Error 61 connecting to remote server\n   Cannot connect to localhost port 110: " +
             refused},
        {"pop3, refused", "pop3://localhost", false, 110, Situation::refused, 14,
         "   Cannot connect to localhost port 110: " + refused},
        {"pop3, unreachable", "pop3://localhost:1100", false, 1100, Situation::unreachable, 14,
         "   Cannot connect to localhost port 1100: " + unreachable},
        {"pop3 on a TLS port", "pop3://localhost:995", false, 995, Situation::silent, 200,
         "   \a\aError 60 receiving from the server localhost port 995: Connection timed out "
         "(nothing came for 1 second)\n"
         "   The server sent no greeting: if it speaks TLS from the first byte on port 995, "
         "give the server as pop3s://localhost:995\n"},
        {"pop3s, refused", "pop3s://localhost", false, 995, Situation::refused, 14,
         "   Cannot connect to localhost port 995: " + refused},
        {"smtp, refused", "smtp://localhost", true, 587, Situation::refused, 14,
         "   Cannot connect to localhost port 587: " + refused},
        {"smtp on a TLS port", "smtp://localhost:465", true, 465, Situation::silent, 200,
         "   \a\aError 60 receiving from the server localhost port 465: Connection timed out "
         "(nothing came for 1 second)\n"
         "   The server sent no greeting: if it speaks TLS from the first byte on port 465, "
         "give the server as smtps://localhost:465\n"},
        {"smtps, unreachable", "smtps://localhost", true, 465, Situation::unreachable, 14,
         "   Cannot connect to localhost port 465: " + unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeTestDir("errtext");
        ::mkdir((dir + "/mail").c_str(), 0700);
        // Both stay at -1 unless the row sets them, which is how the clean-up after the run knows
        // what there is to undo.
        int bound = -1;
        pid_t server = -1;
        if (c.situation == Situation::refused) {
            bound = bindWithoutListening(dir, c.port);
            // A failed ASSERT returns from the whole test, so the rows after this one are not run.
            ASSERT_GE(bound, 0);
        } else if (c.situation == Situation::silent) {
            writeFile(dir + "/script.txt", "silent\n");
            server = startPopServer(dir, {"--port", std::to_string(c.port), "--script",
                                          dir + "/script.txt", "--timeout", "20"});
            ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
        }
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--timeout=1"};
        bool bare = c.server.find("://") == std::string::npos;
        if (!bare) {
            run.argv.push_back("--password-command=echo secret");
        }
        std::string password = bare ? "secret" : "-";
        if (c.sending) {
            run.argv.insert(run.argv.end(), {"-s", c.server, "alice", password});
            run.input = kMessage;
        } else {
            run.argv.insert(run.argv.end(),
                            {"-r", c.server, "alice", password, dir + "/mail", dir + "/index"});
        }
        run.env = popserverEnv(dir);
        run.env.push_back("XDG_RUNTIME_DIR=" + dir);
        // Far above quorbel's own one-second time-out, so a silent row can end by itself first.
        run.timeoutSeconds = 30;
        ProcessResult r = runProcess(run);
        if (bound >= 0) {
            ::close(bound);
        }
        if (server > 0) {
            stopPopServer(server);
        }
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // HasFailure looks at the whole test: after one failed row the directories of later rows
        // are kept as well, even where those rows pass.
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

} // namespace
