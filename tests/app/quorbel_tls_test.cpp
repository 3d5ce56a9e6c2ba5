// tests/app/quorbel_tls_test.cpp — quorbel -r with pop3s:// and pop3:// against the scripted
// server speaking TLS: each certificate and STLS failure ends with its own code, having filed
// and deleted nothing, and no user name or password ever crosses the connection in clear.
#include "report/exitcodes.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <cctype>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Put into drop/01.txt by the tests that run the maildrop server, so one successful pass has one
// message to fetch, file and delete.
const std::string kMessage = "From: Night Desk <desk@harbour.example>\n"
                             "Subject: Over TLS\n"
                             "\n"
                             "Only the two ends read this.\n";

// Filled once by SetUpTestSuite, before the first test runs, and then read by the tests and by
// expand(). A Row refers into it by pointer to member.
TestCerts certs;
std::string certsDir;

// The certificates are made once for the suite, since the tests just read them. Folders that a run
// writes to are made inside the tests instead.
class QuorbelTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("qtlscerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
        ASSERT_EQ(::mkfifo((certsDir + "/fifo.pem").c_str(), 0600), 0); // opened, it blocks
    }
    static void TearDownTestSuite() { removeTree(certsDir); }
};

// "{ca}", "{other-ca}", "{self-fp}", "{server-fp}" in a word become the test certificates'.
std::string expand(const std::string& word) {
    // The certificate words go first, then "{certs}", which stands for the folder itself:
    // "--ca-file={certs}/fifo.pem" becomes the path of the FIFO that SetUpTestSuite made.
    std::string expanded = testCertsExpand(certs, word);
    // The loop condition sets `at` before the body uses it, and 7 is the length of "{certs}". The
    // search restarts from the front after a replacement, so it ends because certsDir does not
    // contain that word itself.
    for (std::size_t at; (at = expanded.find("{certs}")) != std::string::npos;) {
        expanded.replace(at, 7, certsDir);
    }
    return expanded;
}

// One server set-up, one quorbel run and what must come of it. Placeholders are expanded in
// options, env and errPart; server, script and dialogue are used as written.
struct Row {
    const char* name;
    const char* server;               // the server word
    std::vector<std::string> options; // before -r
    // A pointer to member, resolved as certs.*row.cert. With nullptr the server gets neither
    // --cert nor --key, and so has no STLS to offer.
    TestCert TestCerts::*cert;        // the server's certificate; nullptr: it has none
    std::vector<std::string> script;  // script steps; empty: the maildrop server
    std::vector<std::string> env;     // more environment for quorbel
    // Also chooses the checks: kExitOk wants the message filed and deleted, any other code wants
    // nothing filed and no login, and kExitCaFile means the server is stopped rather than waited
    // for.
    QuorbelExit exit;
    // The successful rows give "", which HasSubstr finds in any text, so their standard error is
    // not checked.
    const char* errPart;            // part of the message on standard error
    const char* dialogue = nullptr; // all the server received (in lower case), when given
};

// The dialogue of the script rows up to the answer to STLS (the commands in any case).
const std::vector<std::string> kUpToStls = {
    "send +OK ready", "expect-any", "send +OK capability list follows", "send USER", "send STLS",
    "send .",         "expect-any"};

// Works on a copy, so the shared steps stay as they are for the next row. The first expect-any
// takes CAPA and the second STLS, which leaves `after` to begin with the answer to STLS.
std::vector<std::string> upToStls(const std::vector<std::string>& after) {
    std::vector<std::string> steps = kUpToStls;
    steps.insert(steps.end(), after.begin(), after.end());
    return steps;
}

// Names with a leading dot are skipped because quorbel keeps its lock, .quorbel.lock, in the mail
// directory; counting it would make a run that filed nothing look as if it had filed one message.
int filedMessages(const std::string& mailDir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(mailDir)) {
        n += e.path().filename().string()[0] != '.';
    }
    return n;
}

TEST_F(QuorbelTls, UrlFormsOverTls) {
    // OpenSSL takes its default CA file from SSL_CERT_FILE, so the test CA can play the system
    // store without touching the machine's own. The placeholder is filled in when the row's
    // environment is built.
    const std::string trustCa = "SSL_CERT_FILE={ca}";
    // In the "STLS refused" row the server's text carries an escape sequence. The expected message
    // has "?" in place of the \x1b and \x07 bytes, so a server's answer cannot drive the terminal
    // it is shown on. Rows that stop before `dialogue` leave it null and skip that comparison.
    const Row rows[] = {
        {"pop3s, trusted by the system store",
         "pop3s://localhost",
         {},
         &TestCerts::server,
         {},
         {trustCa},
         kExitOk,
         ""},
        {"pop3s, trusted by --ca-file",
         "pop3s://localhost",
         {"--ca-file={ca}"},
         &TestCerts::server,
         {},
         {},
         kExitOk,
         ""},
        {"pop3s, pinned self-signed",
         "pop3s://localhost",
         {"--fingerprint={self-fp}"},
         &TestCerts::selfSigned,
         {},
         {},
         kExitOk,
         ""},
        {"pop3s, by address",
         "pop3s://127.0.0.1",
         {},
         &TestCerts::server,
         {},
         {trustCa},
         kExitOk,
         ""},
        {"pop3 with STLS", "pop3://localhost", {}, &TestCerts::server, {}, {trustCa}, kExitOk, ""},
        {"unknown CA",
         "pop3s://localhost",
         {},
         &TestCerts::server,
         {},
         {"SSL_CERT_FILE={other-ca}"},
         kExitCertUntrusted,
         "is not trusted (unable to get local issuer certificate; the server's certificate "
         "has the SHA-256 fingerprint {server-fp})"},
        {"self-signed",
         "pop3s://localhost",
         {},
         &TestCerts::selfSigned,
         {},
         {trustCa},
         kExitCertUntrusted,
         "is not trusted (self-signed certificate; the server's certificate has the SHA-256 "
         "fingerprint {self-fp})"},
        {"wrong name",
         "pop3s://localhost",
         {},
         &TestCerts::wrongName,
         {},
         {trustCa},
         kExitCertName,
         "(hostname mismatch)"},
        {"expired",
         "pop3s://localhost",
         {},
         &TestCerts::expired,
         {},
         {trustCa},
         kExitCertExpired,
         "(certificate has expired)"},
        {"pin of another certificate",
         "pop3s://localhost",
         {"--fingerprint={server-fp}"},
         &TestCerts::selfSigned,
         {},
         {},
         kExitCertUntrusted,
         "not the one given"},
        // --ca-file is judged at start-up, before any connection, and never blocks.
        {"CA file missing",
         "pop3s://localhost",
         {"--ca-file=/nonexistent/ca.pem"},
         &TestCerts::server,
         {},
         {},
         kExitCaFile,
         "Unable to use the certificates of --ca-file=/nonexistent/ca.pem : No such file or "
         "directory"},
        {"CA file a FIFO",
         "pop3s://localhost",
         {"--ca-file={certs}/fifo.pem"},
         &TestCerts::server,
         {},
         {},
         kExitCaFile,
         "fifo.pem : not a regular file"},
        {"CA file a folder",
         "pop3://localhost",
         {"--ca-file={certs}"},
         &TestCerts::server,
         {},
         {},
         kExitCaFile,
         " : not a regular file"},
        // Without STLS nothing follows CAPA: no user name goes out in clear.
        {"STLS not offered",
         "pop3://localhost",
         {},
         nullptr,
         {},
         {trustCa},
         kExitTlsNotOffered,
         "does not offer STLS",
         "capa\r\n"},
        {"STLS refused",
         "pop3://localhost",
         {},
         &TestCerts::server,
         upToStls({"send -ERR not now\x1b]0;owned\x07", "expect-close"}),
         {trustCa},
         kExitTlsNotOffered,
         "refused STLS (-ERR not now?]0;owned?)",
         "capa\r\nstls\r\n"},
        // A line slipped in behind the STLS answer would be read as if TLS protected it.
        {"bytes behind the STLS answer",
         "pop3://localhost",
         {},
         &TestCerts::server,
         upToStls({"send-raw +OK begin\\r\\n+OK injected\\r\\n", "expect-close"}),
         {trustCa},
         kExitTlsInjection,
         "before TLS started",
         "capa\r\nstls\r\n"},
        {"handshake cut",
         "pop3s://localhost",
         {},
         &TestCerts::server,
         {"tls-cut"},
         {trustCa},
         kExitTlsHandshake,
         "TLS handshake with localhost failed"},
        {"TLS broken mid-session",
         "pop3s://localhost",
         {},
         &TestCerts::server,
         {"tls-start", "send +OK ready", "expect-any",
          "send-wire \\x17\\x03\\x03\\x00\\x20" + std::string(32, 'x'), "expect-close"},
         {trustCa},
         kExitTlsSession,
         "TLS failure receiving from server : "},
        {"silent after the handshake",
         "pop3s://localhost",
         {"--timeout=1"},
         &TestCerts::server,
         {"tls-start", "silent"},
         {trustCa},
         kExitReceiveError,
         "Connection timed out"},
    };
    // Numbers the folders (qtls0, qtls1, ...), so no row sees the mail, index or trace of an
    // earlier one.
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("qtls" + std::to_string(number++));
        fs::create_directories(dir + "/mail");
        fs::create_directories(dir + "/drop");
        writeFile(dir + "/drop/01.txt", kMessage);
        traceOn(dir);
        bool implicit = std::string(row.server).rfind("pop3s:", 0) == 0;
        std::vector<std::string> args{"--port", implicit ? "995" : "110", "--sessions", "1"};
        if (row.cert != nullptr) {
            args.insert(args.end(),
                        {"--cert", (certs.*row.cert).cert, "--key", (certs.*row.cert).key});
        }
        // The maildrop server must be told to speak TLS from the first byte. A script says so
        // itself with a tls-start or tls-cut step, so --tls-implicit is not passed for it, even on
        // port 995.
        if (row.script.empty()) {
            args.insert(args.end(), {"--maildrop", dir + "/drop"});
            if (implicit) {
                args.push_back("--tls-implicit");
            }
        } else {
            std::string script;
            for (const std::string& step : row.script) {
                script += step + "\n";
            }
            writeFile(dir + "/script.txt", script);
            args.insert(args.end(), {"--script", dir + "/script.txt", "--timeout", "20"});
        }
        pid_t server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");

        std::vector<std::string> argv{suiteProgram("quorbel")};
        for (const std::string& option : row.options) {
            argv.push_back(expand(option));
        }
        argv.insert(argv.end(),
                    {"-r", row.server, "alice", "secret", dir + "/mail", dir + "/index.idx"});
        // quorbel puts lock files in XDG_RUNTIME_DIR. With the row's own folder there, the run
        // cannot be held up by another quorbel of the same user.
        std::vector<std::string> env{"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir};
        for (const std::string& e : row.env) {
            env.push_back(expand(e));
        }
        ProcessResult r = runPopClient(dir, argv, env, 60);
        // Either way the server has ended before its records (received text, wire bytes, script
        // result) are read below; reading them earlier could miss the end of the session.
        if (row.exit == kExitCaFile) {
            stopPopServer(server); // refused before any connection: the server waits in vain
        } else {
            waitPopServer(server, 30);
        }

        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        EXPECT_THAT(r.err, HasSubstr(expand(row.errPart)));
        std::string trace = traceText(dir);
        std::string dialogue = popserverReceived(dir);
        // Commands may come in any case, so the expected texts are in lower case. The cast to
        // unsigned char is needed because tolower is undefined for negative values, which a plain
        // char can hold.
        for (char& c : dialogue) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (row.exit == kExitOk) {
            EXPECT_EQ(filedMessages(dir + "/mail"), 1);
            EXPECT_FALSE(fileExists(dir + "/drop/01.txt")) << "the message was not deleted";
            // What the trace says is checked just in builds that have tracing; the exit code and
            // the mail folder are checked in all of them.
            if (dbgBuiltIn) {
                EXPECT_THAT(trace, HasSubstr("TLS: TLSv1.3, cipher TLS_"));
            }
            // This is the text as the server read it, after decryption. Finding the password here
            // and not in the wire bytes below shows that the login was sent, and sent inside TLS.
            EXPECT_THAT(dialogue, HasSubstr("pass secret\r\n"));
        } else {
            EXPECT_EQ(filedMessages(dir + "/mail"), 0);
            EXPECT_EQ(readFile(dir + "/index.idx"), "");
            EXPECT_TRUE(fileExists(dir + "/drop/01.txt")) << "the message was deleted";
            // Each failing row breaks off before the login: at start-up, in the handshake, at
            // STLS, or while the greeting or the first answer is awaited.
            EXPECT_THAT(dialogue, Not(HasSubstr("user")));
        }
        if (row.dialogue != nullptr) {
            EXPECT_EQ(dialogue, row.dialogue);
        }
        // "met" says that the script's steps were all fulfilled, including a final expect-close,
        // which the exit code alone would not show.
        if (!row.script.empty()) {
            EXPECT_EQ(popserverResult(dir), "met\n");
        }
        EXPECT_THAT(trace, Not(HasSubstr("secret")));
        // What crossed the connection: the login only ever inside TLS.
        std::string wire = popserverWire(dir);
        EXPECT_THAT(wire, Not(HasSubstr("secret")));
        EXPECT_THAT(wire, Not(HasSubstr("alice")));
        // HasFailure covers the whole test so far, so after one failing row the folders of the
        // later rows are kept too.
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// A server whose CAPA at login lists PIPELINING gets STAT and the listings the pass needs in
// one send: the script answers STAT only once it has read them all, which a client waiting
// for each answer would never reach.
TEST_F(QuorbelTls, PipeliningServerGetsStatWithTheListings) {
    // In the --check case the script reads STAT, LIST and UIDL before it sends "+OK 1 120". The
    // other two show that a listing already asked for must have its answer read, though the
    // maildrop is empty or UIDL was refused; otherwise that answer would be taken for the reply to
    // QUIT.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> steps; // after PASS: the commands and their answers
        QuorbelExit exit;
    } cases[] = {
        {"--check: LIST, then UIDL",
         {"--check"},
         {"expect stat\\r", "expect list\\r", "expect uidl\\r", "send +OK 1 120", "send +OK",
          "send 1 120", "send .", "send +OK", "send 1 a", "send .", "expect quit\\r", "send +OK",
          "expect-close"},
         kExitOk},
        {"an empty maildrop: UIDL still read",
         {},
         {"expect stat\\r", "expect uidl\\r", "send +OK 0 0", "send +OK", "send .",
          "expect quit\\r", "send +OK", "expect-close"},
         kExitOk},
        {"--max-size, UIDL refused: LIST read before QUIT",
         {"--max-size=10", "--keep"},
         {"expect stat\\r", "expect uidl\\r", "expect list\\r", "send +OK 1 120",
          "send -ERR no ids here", "send +OK", "send 1 120", "send .", "expect quit\\r", "send +OK",
          "expect-close"},
         kExitUidListing},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTestDir("qtlsahead" + std::to_string(number++));
        fs::create_directories(dir + "/mail");
        traceOn(dir);
        // The part common to the cases: TLS at once, a CAPA answer listing PIPELINING, then USER
        // and PASS, answered one by one. "\\r" reaches the script file as a backslash and an r,
        // not as a carriage return.
        std::string script = "tls-start\nsend +OK ready\nexpect CAPA\\r\nsend +OK\nsend USER\n"
                             "send PIPELINING\nsend .\nexpect user alice\\r\nsend +OK\n"
                             "expect pass secret\\r\nsend +OK\n";
        for (const std::string& step : c.steps) {
            script += step + "\n";
        }
        writeFile(dir + "/script.txt", script);
        // The short --timeout bounds the wait for a command that a client sending one at a time
        // would hold back, well within the 30 given to waitPopServer.
        pid_t server = startPopServer(dir, {"--port", "995", "--sessions", "1", "--cert",
                                            certs.server.cert, "--key", certs.server.key,
                                            "--script", dir + "/script.txt", "--timeout", "5"});
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
        std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-r", "pop3s://localhost", "alice", "secret", dir + "/mail",
                                 dir + "/index.idx"});
        ProcessResult r = runPopClient(dir, argv, {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir}, 60);
        waitPopServer(server, 30);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        // The exit code cannot tell whether the commands came together; the fulfilled script can,
        // as it withholds the answer to STAT until the listings are in.
        EXPECT_EQ(popserverResult(dir), "met\n");
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// pop3s://[::1]:PORT reaches a server on the IPv6 loopback, its certificate checked against
// the address: a real socket on a port the test finds free.
TEST_F(QuorbelTls, Ipv6AddressInBrackets) {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then writes
    // the chosen port back into the same structure.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    // The && chain stops at the first failure, so bind is not tried on a bad descriptor. Any
    // failure skips the test, since a machine without IPv6 says nothing about quorbel.
    bool bound = probe >= 0 &&
                 ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (probe >= 0) {
        ::close(probe); // its port is free again for the server
    }
    if (!bound) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::string port = std::to_string(ntohs(address.sin6_port));
    std::string dir = makeTestDir("qtls6");
    fs::create_directories(dir + "/mail");
    fs::create_directories(dir + "/drop");
    writeFile(dir + "/drop/01.txt", kMessage);
    traceOn(dir);
    ProcessRun server;
    server.argv = {popserverProgram(),
                   "--dir",
                   dir,
                   "--maildrop",
                   dir + "/drop",
                   "--sessions",
                   "1",
                   "--listen",
                   "::1",
                   "--port",
                   port,
                   "--cert",
                   certs.server.cert,
                   "--key",
                   certs.server.key,
                   "--tls-implicit"};
    // Returns once the process is started, which may be before it listens; the retry loop below
    // makes up for that.
    pid_t pid = startProcess(server, dir + "/popserver.out", dir + "/popserver.err");
    ASSERT_GT(pid, 0);
    ProcessRun client;
    client.argv = {suiteProgram("quorbel"),
                   "--ca-file=" + certs.caFile,
                   "-r",
                   "pop3s://[::1]:" + port,
                   "alice",
                   "secret",
                   dir + "/mail",
                   dir + "/index.idx"};
    client.env = {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir};
    // The server may still be starting: a refused first try is run again.
    ProcessResult r;
    // Just kExitConnect is tried again; any other result, good or bad, ends the loop. With pauses
    // of 0.1 s, 50 attempts allow about 5 s for the start, and if all fail the last result goes to
    // the checks below.
    for (int attempt = 0; attempt < 50; ++attempt) {
        r = runProcess(client);
        if (r.exitCode != kExitConnect) {
            break;
        }
        usleep(100 * 1000);
    }
    waitProcess(pid, 30);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(filedMessages(dir + "/mail"), 1);
    if (dbgBuiltIn) {
        EXPECT_THAT(traceText(dir), HasSubstr("Connected to [::1]:" + port));
    }
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// After QUIT is answered, quorbel ends TLS with close_notify before it closes the socket.
TEST_F(QuorbelTls, EndsTheSessionWithCloseNotify) {
    std::string dir = makeTestDir("qtlsend");
    fs::create_directories(dir + "/mail");
    // The five expect-any steps take CAPA, USER, PASS, STAT and QUIT. As CAPA is refused, no
    // PIPELINING is known and no listing is sent ahead, so after "+OK 0 0" the next command is
    // QUIT.
    writeFile(dir + "/script.txt", "tls-start\nsend +OK ready\nexpect-any\nsend -ERR no CAPA\n"
                                   "expect-any\nsend +OK\nexpect-any\nsend +OK\nexpect-any\n"
                                   "send +OK 0 0\nexpect-any\nsend +OK bye\nexpect-close\n");
    pid_t server = startPopServer(dir, {"--port", "995", "--script", dir + "/script.txt", "--cert",
                                        certs.server.cert, "--key", certs.server.key});
    ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
    ProcessResult r =
        runPopClient(dir,
                     {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "-r",
                      "pop3s://localhost", "alice", "secret", dir + "/mail", dir + "/index.idx"},
                     {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir});
    waitPopServer(server, 30);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(popserverResult(dir), "met\n");
    // Compared whole: the client named the host of the URL in its handshake, and its close_notify
    // came after that. Without close_notify the other end could not tell a finished session from a
    // connection cut short.
    EXPECT_EQ(readFile(dir + "/tls.txt"), "sni localhost\nclose_notify\n");
    if (!HasFailure()) {
        removeTree(dir);
    }
}

} // namespace
