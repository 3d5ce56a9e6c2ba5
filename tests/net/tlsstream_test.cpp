// tests/net/tlsstream_test.cpp — TLS client sessions against the scripted server: certificate
// checks and their failure kinds, the stream's ends and time-outs, fingerprints as users type them.
#include "net/tlsstream.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TestCerts certs;
std::string certsDir;
std::vector<std::string> caseDirs; // removed after a test that passed; kept for a look otherwise

std::string makeCaseDir(const std::string& name) {
    caseDirs.push_back(makeTestDir(name + std::to_string(caseDirs.size())));
    return caseDirs.back();
}

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("tlscerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }
    void TearDown() override {
        for (const std::string& dir : caseDirs) {
            if (!HasFailure()) {
                removeTree(dir);
            }
        }
        caseDirs.clear();
    }
};

// "{ca}", "{other-ca}", "{server-fp}", ... in a word become the paths and fingerprints of the
// test certificates; "{dir}" the case's folder.
std::string expand(const std::string& word, const std::string& dir) {
    return testCertsExpand(certs, word, dir);
}

struct TlsCase {
    const char* name;
    TestCert TestCerts::*cert;       // the server's certificate
    std::vector<std::string> script; // the server's steps
    std::vector<std::string> client; // the driver's words after HOST PORT
    std::vector<std::string> expect; // lines the driver must print, each from its start
    std::vector<std::string> env = {};
    const char* host = "localhost";
};

struct CaseRun {
    std::string dir;
    ProcessResult driver;
    std::string serverResult;
};

std::string scriptText(const std::vector<std::string>& steps, const std::string& dir) {
    std::string text;
    for (const std::string& step : steps) {
        text += expand(step, dir) + "\n";
    }
    return text;
}

CaseRun runCase(const TlsCase& c) {
    CaseRun run;
    run.dir = makeCaseDir("tls");
    const TestCert& cert = certs.*c.cert;
    writeFile(run.dir + "/script.txt", scriptText(c.script, run.dir));
    pid_t server = startPopServer(run.dir, {"--script", run.dir + "/script.txt", "--timeout", "20",
                                            "--cert", cert.cert, "--key", cert.key});
    EXPECT_GT(server, 0) << readFile(run.dir + "/popserver.err");
    std::vector<std::string> argv{TLSDRIVER_PROGRAM, c.host, "110"};
    for (const std::string& word : c.client) {
        argv.push_back(expand(word, run.dir));
    }
    std::vector<std::string> env;
    for (const std::string& word : c.env) {
        env.push_back(expand(word, run.dir));
    }
    run.driver = runPopClient(run.dir, argv, env, 30);
    ProcessResult done = waitPopServer(server, 30);
    EXPECT_EQ(done.signal, 0);
    run.serverResult = popserverResult(run.dir);
    return run;
}

void expectLines(const CaseRun& run, const std::vector<std::string>& expect) {
    EXPECT_EQ(run.driver.exitCode, 0) << run.driver.err;
    for (const std::string& line : expect) {
        EXPECT_THAT("\n" + run.driver.out, HasSubstr("\n" + expand(line, run.dir)));
    }
}

const std::vector<std::string> kServeHello = {"tls-start", "send +OK hello", "close"};
const std::vector<std::string> kHelloReceived = {"start none\n", "received +OK hello\\r\\n\n",
                                                 "end closed\n"};

// Each certificate problem gives its own failure kind and the library's reason, and the
// handshake stops before anything of the dialogue is sent.
TEST_F(TlsTest, CertificateChecksGiveTheirFailureKind) {
    const TlsCase cases[] = {
        {"trusted by the CA file",
         &TestCerts::server,
         kServeHello,
         {"--ca-file", "{ca}"},
         kHelloReceived},
        {"trusted by the system store",
         &TestCerts::server,
         kServeHello,
         {},
         kHelloReceived,
         {"SSL_CERT_FILE={ca}"}},
        {"trusted, checked by address",
         &TestCerts::server,
         kServeHello,
         {"--address", "--ca-file", "{ca}"},
         kHelloReceived,
         {},
         "127.0.0.1"},
        {"unknown CA in the CA file",
         &TestCerts::server,
         {"tls-refused"},
         {"--ca-file", "{other-ca}"},
         {"start untrusted\n",
          "reason unable to get local issuer certificate; the server's certificate has the "
          "SHA-256 fingerprint {server-fp}\n"}},
        {"unknown CA in the system store",
         &TestCerts::server,
         {"tls-refused"},
         {},
         {"start untrusted\n",
          "reason unable to get local issuer certificate; the server's certificate has the "
          "SHA-256 fingerprint {server-fp}\n"},
         {"SSL_CERT_FILE={other-ca}"}},
        {"self-signed",
         &TestCerts::selfSigned,
         {"tls-refused"},
         {"--ca-file", "{ca}"},
         {"start untrusted\n",
          "reason self-signed certificate; the server's certificate has the SHA-256 "
          "fingerprint {self-fp}\n"}},
        {"wrong name",
         &TestCerts::wrongName,
         {"tls-refused"},
         {"--ca-file", "{ca}"},
         {"start wrongName\n", "reason hostname mismatch\n"}},
        {"wrong address",
         &TestCerts::wrongName,
         {"tls-refused"},
         {"--address", "--ca-file", "{ca}"},
         {"start wrongName\n", "reason IP address mismatch\n"},
         {},
         "127.0.0.1"},
        {"expired",
         &TestCerts::expired,
         {"tls-refused"},
         {"--ca-file", "{ca}"},
         {"start expired\n", "reason certificate has expired\n"}},
        {"pinned self-signed",
         &TestCerts::selfSigned,
         kServeHello,
         {"--fingerprint", "{self-fp}"},
         kHelloReceived},
        // The pin names exactly one certificate, so neither its signer nor its names matter.
        {"pinned, for another name",
         &TestCerts::wrongName,
         kServeHello,
         {"--fingerprint", "{wrong-fp}"},
         kHelloReceived},
        {"pin of another certificate",
         &TestCerts::selfSigned,
         {"tls-refused"},
         {"--fingerprint", "{server-fp}"},
         {"start untrusted\n",
          "reason the server's certificate has the SHA-256 fingerprint {self-fp}, not the one "
          "given\n"}},
        // A pin replaces the chain check; it never lets a trusted CA stand in for it.
        {"pin wins over a trusted CA",
         &TestCerts::server,
         {"tls-refused"},
         {"--ca-file", "{ca}", "--fingerprint", "{self-fp}"},
         {"start untrusted\n"}},
        {"CA file missing",
         &TestCerts::server,
         {"expect-close"},
         {"--ca-file", "{dir}/missing.pem"},
         {"start caFile\n", "reason no such file\n"}},
        {"CA file without certificates",
         &TestCerts::server,
         {"expect-close"},
         {"--ca-file", "{server-key}"},
         {"start caFile\n", "reason no certificate or crl found\n"}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRun run = runCase(c);
        expectLines(run, c.expect);
        EXPECT_EQ(run.serverResult, "met\n");
        // A refused certificate ends the session before any byte of the dialogue.
        if (c.script.front() != "tls-start") {
            EXPECT_THAT(run.driver.out, Not(HasSubstr("description")));
        }
    }
}

// A handshake that cannot finish ends within the time-out, as a handshake failure that says why.
TEST_F(TlsTest, BrokenHandshakesFailWithTheirReason) {
    const TlsCase cases[] = {
        {"cut after the ClientHello",
         &TestCerts::server,
         {"tls-cut"},
         {"--ca-file", "{ca}"},
         {"start handshake\n", "reason the server closed the connection during the handshake\n"}},
        {"silent server",
         &TestCerts::server,
         {"silent"},
         {"--ca-file", "{ca}", "--timeout-ms", "300"},
         {"start handshake\n", "reason Connection timed out\n"}},
        {"plain POP server",
         &TestCerts::server,
         {"send +OK POP3 server ready", "expect-close"},
         {"--ca-file", "{ca}"},
         {"start handshake\n", "reason wrong version number\n"}},
        {"alert instead of a ServerHello",
         &TestCerts::server,
         {"send-wire \\x15\\x03\\x03\\x00\\x02\\x02\\x28", "expect-close"},
         {"--ca-file", "{ca}"},
         {"start handshake\n", "reason sslv3 alert handshake failure\n"}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRun run = runCase(c);
        expectLines(run, c.expect);
        EXPECT_EQ(run.serverResult, "met\n");
    }
}

// The client names the host it wants (SNI) when it has a name, never an address (RFC 6066);
// it speaks TLS 1.2 and newer only.
TEST_F(TlsTest, ServerNameAndVersions) {
    const struct {
        const char* name;
        const char* host;
        std::vector<std::string> server;
        std::vector<std::string> client;
        std::string expect;
        const char* sni;
    } cases[] = {
        {"name", "localhost", {}, {}, "description TLSv1.3, ", "sni localhost\n"},
        {"address", "127.0.0.1", {}, {"--address"}, "description TLSv1.3, ", "sni none\n"},
        {"TLS 1.2 server",
         "localhost",
         {"--tls-max", "1.2"},
         {},
         "description TLSv1.2, ",
         "sni localhost\n"},
        {"TLS 1.1 server",
         "localhost",
         {"--tls-max", "1.1"},
         {},
         "start handshake\n",
         "sni none\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeCaseDir("tlsver");
        bool works = c.expect.rfind("description", 0) == 0;
        writeFile(dir + "/script.txt", works ? "tls-start\nclose\n" : "tls-refused\n");
        std::vector<std::string> args{"--script", dir + "/script.txt", "--cert", certs.server.cert,
                                      "--key",    certs.server.key};
        args.insert(args.end(), c.server.begin(), c.server.end());
        pid_t server = startPopServer(dir, args);
        ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");
        std::vector<std::string> argv{TLSDRIVER_PROGRAM, c.host, "110", "--ca-file", certs.caFile};
        argv.insert(argv.end(), c.client.begin(), c.client.end());
        ProcessResult driver = runPopClient(dir, argv);
        waitPopServer(server);
        EXPECT_THAT(driver.out, HasSubstr(c.expect));
        EXPECT_EQ(popserverResult(dir), "met\n");
        EXPECT_EQ(readFile(dir + "/tls.txt"), c.sni);
    }
}

// After the handshake: the ends of the stream as the transport sees them (0 closed, -1 with an
// error number, -2 a TLS failure with its text), every wait bounded by the time-out.
TEST_F(TlsTest, SessionEndsAndTimeouts) {
    const std::vector<std::string> trusting = {"--ca-file", "{ca}", "--timeout-ms", "300"};
    const TlsCase cases[] = {
        {"close_notify", &TestCerts::server, kServeHello, trusting, kHelloReceived},
        {"cut without close_notify",
         &TestCerts::server,
         {"tls-start", "close-mid-line +OK hal"},
         trusting,
         {"received +OK hal\n", "end closed\n"}},
        {"silent peer",
         &TestCerts::server,
         {"tls-start", "send +OK one", "silent"},
         trusting,
         {"received +OK one\\r\\n\n", "end error 60 Connection timed out\n"}},
        {"half a record, then silence",
         &TestCerts::server,
         {"tls-start", "send +OK one", "send-wire \\x17\\x03\\x03\\x01\\x00abc", "silent"},
         trusting,
         {"received +OK one\\r\\n\n", "end error 60 Connection timed out\n"}},
        {"forged record",
         &TestCerts::server,
         {"tls-start", "send +OK one", "send-wire \\x17\\x03\\x03\\x00\\x20" + std::string(32, 'x'),
          "expect-close"},
         trusting,
         {"received +OK one\\r\\n\n", "end tls "}},
        {"alert in the clear",
         &TestCerts::server,
         {"tls-start", "send +OK one", "send-wire \\x15\\x03\\x03\\x00\\x02\\x02\\x28",
          "expect-close"},
         trusting,
         {"received +OK one\\r\\n\n", "end tls "}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRun run = runCase(c);
        expectLines(run, c.expect);
        EXPECT_EQ(run.serverResult, "met\n");
        EXPECT_THAT(run.driver.out, Not(HasSubstr("end tls \n"))) << "a TLS failure names why";
    }
}

// What the client sends travels only inside TLS, and arrives whole however long it is.
TEST_F(TlsTest, SentLinesArriveOnlyInsideTls) {
    std::string longLine(100000, 'a');
    TlsCase c{"send",
              &TestCerts::server,
              {"tls-start", "expect PASS secret-word\\r", "expect " + longLine + "\\r", "send +OK",
               "close"},
              {"--ca-file", "{ca}", "--send", "PASS secret-word", "--send", longLine},
              {"sent 18\n", "sent 100002\n", "received +OK\\r\\n\n", "end closed\n"}};
    CaseRun run = runCase(c);
    expectLines(run, c.expect);
    EXPECT_EQ(run.serverResult, "met\n");
    EXPECT_THAT(popserverReceived(run.dir), HasSubstr("PASS secret-word\r\n"));
    EXPECT_THAT(popserverWire(run.dir), Not(HasSubstr("secret-word")));
    EXPECT_EQ(readFile(run.dir + "/tls.txt"), "sni localhost\n"); // the server closed first
    EXPECT_THAT(run.driver.out, HasSubstr("description TLSv1.3, cipher TLS_"));
    EXPECT_THAT(run.driver.out, HasSubstr(", subject CN=localhost\n"));
}

// A message of many records comes through byte for byte.
TEST_F(TlsTest, LongReplyArrivesWhole) {
    std::string dir = makeCaseDir("tlsmsg");
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "line " + std::to_string(i) + " of a long message, to fill many records\n";
    }
    writeFile(dir + "/message.txt", text);
    TlsCase c{"long",
              &TestCerts::server,
              {"tls-start", "message {msg}", "close"},
              {"--ca-file", "{ca}"},
              {}};
    c.script[1] = "message " + dir + "/message.txt";
    CaseRun run = runCase(c);
    std::string expected;
    for (char ch : text) {
        expected += ch == '\n' ? "\\r\\n" : std::string(1, ch);
    }
    expectLines(run, {"received " + expected + ".\\r\\n\n", "end closed\n"});
}

// Writes to a connection the server has closed fail with an error number; SIGPIPE, which the
// driver does not ignore, is never raised.
TEST_F(TlsTest, SendToAClosedConnectionFailsWithoutSignal) {
    TlsCase c{"closed",
              &TestCerts::server,
              kServeHello,
              {"--ca-file", "{ca}", "--send-after-end", "20"},
              // The first failure tells the error number; later calls are refused with its text.
              {"end closed\n", "send-failed -1 32 error 32\nsend-failed -2 0 error 32\n"}};
    CaseRun run = runCase(c);
    EXPECT_EQ(run.driver.signal, 0);
    expectLines(run, c.expect);
}

// The maildrop server speaks TLS from the first byte, or after STLS, with the same dialogue.
TEST_F(TlsTest, MaildropServerSpeaksImplicitTlsAndStls) {
    const std::string login = "+OK user accepted\\r\\n+OK maildrop has 1 messages\\r\\n"
                              "+OK 1 5\\r\\n+OK bye\\r\\n\n";
    const struct {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> client;
        std::vector<std::string> expect;
    } cases[] = {
        {"implicit",
         {"--tls-implicit"},
         {},
         {"start none\n", "received +OK POP3 server ready\\r\\n" + login}},
        {"STLS",
         {},
         {"--stls"},
         {"plain +OK POP3 server ready\\r\\n\n", "plain +OK Begin TLS negotiation\\r\\n\n",
          "start none\n", "received " + login}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeCaseDir("tlsdrop");
        std::filesystem::create_directories(dir + "/drop");
        writeFile(dir + "/drop/01.txt", "abc\n");
        std::vector<std::string> args{"--maildrop", dir + "/drop",   "--sessions",
                                      "1",          "--cert",        certs.server.cert,
                                      "--key",      certs.server.key};
        args.insert(args.end(), c.server.begin(), c.server.end());
        pid_t server = startPopServer(dir, args);
        if (server <= 0) {
            ADD_FAILURE() << "popserver did not start in " << dir;
            continue;
        }
        std::vector<std::string> argv{TLSDRIVER_PROGRAM, "localhost", "110", "--ca-file",
                                      certs.caFile};
        argv.insert(argv.end(), c.client.begin(), c.client.end());
        for (const char* line : {"USER alice", "PASS secret", "LIST 1", "QUIT"}) {
            argv.insert(argv.end(), {"--send", line});
        }
        ProcessResult driver = runPopClient(dir, argv);
        waitPopServer(server);
        for (const std::string& line : c.expect) {
            EXPECT_THAT("\n" + driver.out, HasSubstr("\n" + line));
        }
        EXPECT_EQ(popserverSessions(dir), "session 1: quit, deleted 0\n");
        EXPECT_THAT(popserverWire(dir), Not(HasSubstr("secret")));
    }
}

// After STLS the capability list no longer offers STLS (RFC 2595 section 4).
TEST_F(TlsTest, MaildropServerOffersStlsOnlyBeforeTls) {
    std::string dir = makeCaseDir("tlscapa");
    std::filesystem::create_directories(dir + "/drop");
    pid_t server = startPopServer(dir, {"--maildrop", dir + "/drop", "--sessions", "1", "--cert",
                                        certs.server.cert, "--key", certs.server.key});
    ASSERT_GT(server, 0);
    ProcessResult driver =
        runPopClient(dir, {TLSDRIVER_PROGRAM, "localhost", "110", "--ca-file", certs.caFile,
                           "--stls", "--send", "CAPA", "--send", "QUIT"});
    waitPopServer(server);
    EXPECT_THAT(driver.out, HasSubstr("received +OK capability list follows\\r\\nUSER\\r\\n"));
    std::size_t at = driver.out.find("received ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_THAT(driver.out.substr(at, driver.out.find('\n', at) - at), Not(HasSubstr("STLS")));
    EXPECT_THAT(driver.out, HasSubstr("+OK bye\\r\\n\n"));
}

// The line transport over a session: the STLS exchange in clear, a refusal of bytes that came
// behind its answer (they would pass for protected), and each failure with its exit code.
TEST_F(TlsTest, LineTransportOverTheSession) {
    const std::vector<std::string> client = {"--transport",  "--stls", "--ca-file", "{ca}",
                                             "--timeout-ms", "500",    "--send",    "CAPA"};
    const std::vector<std::string> upToTls = {"send +OK ready", "expect STLS\\r",
                                              "send +OK Begin TLS"};
    auto script = [&](std::vector<std::string> after) {
        std::vector<std::string> steps = upToTls;
        steps.insert(steps.end(), after.begin(), after.end());
        return steps;
    };
    const TlsCase cases[] = {
        {"dialogue",
         &TestCerts::server,
         script({"tls-start", "expect CAPA\\r", "send +OK", "send .", "close"}),
         client,
         {"plain +OK ready\n", "plain +OK Begin TLS\n", "start none\n", "line +OK\nline .\n",
          "exit 201\n"}},
        {"injected after the STLS answer",
         &TestCerts::server,
         {"send +OK ready", "expect STLS\\r", "send-raw +OK Begin TLS\\r\\n+OK injected\\r\\n",
          "expect-close"},
         client,
         {"plain +OK Begin TLS\n", "buffered\n"}},
        {"forged record",
         &TestCerts::server,
         script({"tls-start", "expect CAPA\\r", "send +OK",
                 "send-wire \\x17\\x03\\x03\\x00\\x20" + std::string(32, 'x'), "expect-close"}),
         client,
         {"line +OK\n", "exit 204\n"}},
        {"silent after the handshake",
         &TestCerts::server,
         script({"tls-start", "expect CAPA\\r", "silent"}),
         client,
         {"start none\n", "exit 200\n"}},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CaseRun run = runCase(c);
        expectLines(run, c.expect);
        EXPECT_EQ(run.serverResult, "met\n");
        if (std::string(c.name) == "forged record") {
            EXPECT_THAT(run.driver.err, HasSubstr("TLS failure receiving from server : "));
        }
    }
}

// IPv6: a session to [::1] on a real loopback socket, checked against the certificate's
// IP address entry.
TEST_F(TlsTest, Ipv6LoopbackAddressIsVerified) {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::close(probe); // its port is free again for the server
    std::string port = std::to_string(ntohs(address.sin6_port));
    std::string dir = makeCaseDir("tls6");
    writeFile(dir + "/script.txt", scriptText(kServeHello, dir));
    ProcessRun server;
    server.argv = {popserverProgram(),
                   "--dir",
                   dir,
                   "--script",
                   dir + "/script.txt",
                   "--listen",
                   "::1",
                   "--port",
                   port,
                   "--cert",
                   certs.server.cert,
                   "--key",
                   certs.server.key};
    pid_t pid = startProcess(server, dir + "/popserver.out", dir + "/popserver.err");
    ASSERT_GT(pid, 0);
    ProcessRun client;
    client.argv = {TLSDRIVER_PROGRAM, "::1", port, "--address", "--ca-file", certs.caFile};
    ProcessResult driver = runProcess(client);
    waitProcess(pid, 30);
    EXPECT_THAT(driver.out, HasSubstr("start none\n"));
    EXPECT_THAT(driver.out, HasSubstr("received +OK hello\\r\\n\n"));
    EXPECT_EQ(popserverResult(dir), "met\n");
}

TEST(TlsFingerprint, ParsesHexWithOrWithoutColons) {
    const std::string hex = "a40b887954cb7e216cef538d54072326f891243a26d098f4cb8f86b83a802d4f";
    const std::string colons = "A4:0B:88:79:54:CB:7E:21:6C:EF:53:8D:54:07:23:26:F8:91:24:3A:26:D0:"
                               "98:F4:CB:8F:86:B8:3A:80:2D:4F";
    const struct {
        std::string word;
        bool ok;
    } cases[] = {
        {hex, true},
        {colons, true},
        {"A40B887954CB7E216CEF538D54072326F891243A26D098F4CB8F86B83A802D4F", true},
        {hex.substr(1), false},                  // 63 digits
        {hex + "0", false},                      // 65 digits
        {"g" + hex.substr(1), false},            // not hex
        {colons.substr(0, 94) + ";", false},     // a wrong separator
        {colons.substr(1) + "F", false},         // colons out of place
        {"A4:0B" + hex.substr(4) + "::", false}, // colons in part of it
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::string out = "unchanged";
        EXPECT_EQ(tlsFingerprintParse(c.word, out), c.ok);
        EXPECT_EQ(out, c.ok ? hex : "unchanged");
    }
}

} // namespace
