// tests/realservers/oauth_dovecot_test.cpp — from nothing to a cycling receiver against a real POP3
// server: Dovecot with an oauth2 passdb that checks every token at the scripted authorization
// server's introspection endpoint, all in a network namespace of the test's own (root only).
#include "report/exitcodes.h"
#include "tests/realservers/dovecotserver.h"
#include "tests/realservers/mailbox.h"
#include "tests/support/filedmail.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the mail client, a real Dovecot and a scripted authorization server together in one network
// namespace and checks how OAuth2 logins succeed, renew and fail. SetUp makes the folder and
// certificates and starts Dovecot; each test then calls startAuth, obtains a token by authorizing
// or writes a token store by hand, and runs the command from oauthReceiver. Dovecot passes each
// token it is given to the authorization server, whose requests.txt shows what was asked. The
// processes meet only through the namespace's loopback ports and the files under `dir`, and
// TearDown stops the servers.
class OauthDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason = dovecotUnavailableReason();
        // A skip here leaves out the test body, but TearDown still runs, so it has to cope with
        // servers that were never started.
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        dir = makeTestDir("oauthdv");
        std::string why;
        std::filesystem::create_directories(dir + "/certs");
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        server.certFile = certs.server.cert;
        server.keyFile = certs.server.key;
        // Nothing listens on 8080 yet: startAuth opens it in the same namespace, and each test
        // calls that before its first login. Fixed ports are possible because the namespace has a
        // loopback of its own.
        server.oauth2Introspection = "http://127.0.0.1:8080/introspect";
        // Without the IMAP package the server still starts for POP3, and only the IMAP tests skip
        // themselves.
        server.imap = dovecotImapUnavailableReason().empty();
        ASSERT_EQ(startDovecot(server, dir), "");
    }
    void TearDown() override {
        // The check matters: kill with -1, the value while no server was started, would signal
        // every process that root may signal.
        if (authPid > 0) {
            ::kill(authPid, SIGTERM);
            waitProcess(authPid, 10);
        }
        // Comes last because the authorization server runs inside the namespace that this call
        // deletes.
        stopDovecot(server);
    }

    // The authorization server in the namespace: HTTPS on 8443, introspection also on 8080.
    void startAuth(const std::string& script, const std::vector<std::string>& args = {}) {
        // The script has to be on disk before the program that is given its path starts.
        writeFile(dir + "/auth-script.txt", script);
        ProcessRun run;
        run.argv = {AUTHSERVER_PROGRAM,
                    "--dir",
                    dir,
                    "--port",
                    "8443",
                    "--plain-port",
                    "8080",
                    "--cert",
                    certs.server.cert,
                    "--key",
                    certs.server.key,
                    "--user",
                    kDovecotUser,
                    "--script",
                    dir + "/auth-script.txt"};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        authPid = startInNamespace(server, run, dir + "/auth.out", dir + "/auth.err");
        ASSERT_GT(authPid, 0);
        // Up to 100 tries with pauses of 50 ms, so at least 5 seconds before giving up. Without
        // this wait the first request could come before the port is open.
        for (int i = 0; i < 100; ++i) {
            ProcessRun probe;
            probe.argv = {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8443"};
            if (runInNamespace(server, probe).exitCode == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the authorization server did not listen: " << readFile(dir + "/auth.err");
    }

    // Points the client's configuration and runtime folders into the test's own, so no token or
    // setting of the real account is read or changed. The refusal tests write their token store
    // under this same config folder.
    std::vector<std::string> env() const {
        return {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run",
                "XDG_CONFIG_HOME=" + dir + "/config"};
    }

    // quorbel receiving with the stored token into `mailDir`, then `after` (a cycle's seconds).
    ProcessRun oauthReceiver(const std::string& mailDir,
                             const std::vector<std::string>& after = {}) const {
        ProcessRun run;
        // The address must stay at index 4, because the IMAP tests replace it there. The "-"
        // stands where a password would go, and the index file lies beside the mail folder, not in
        // it.
        run.argv = {suiteProgram("quorbel"),
                    "--ca-file=" + certs.caFile,
                    "--oauth2",
                    "-r",
                    "pop3s://127.0.0.1",
                    kDovecotUser,
                    "-",
                    mailDir,
                    mailDir + ".idx"};
        run.argv.insert(run.argv.end(), after.begin(), after.end());
        run.env = env();
        return run;
    }

    // Waits up to `seconds` for `done`.
    template <typename Done> static bool waitFor(int seconds, Done done) {
        // 20 looks per second, so waitFor(30, ...) looks 600 times; time spent in `done` itself
        // comes on top.
        for (int i = 0; i < seconds * 20; ++i) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One last look, for a condition that came true during the final pause.
        return done();
    }

    DovecotServer server;
    TestCerts certs;
    std::string dir;
    pid_t authPid = -1;
};

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Authorize by device, then a receiver cycling every 2 seconds: its first token lives 310
// seconds, so a later pass finds it within the 5 minutes and refreshes it; both messages arrive,
// each login checked by Dovecot at the introspection endpoint.
TEST_F(OauthDovecot, AuthorizeThenACyclingReceiverAcrossTheTokensExpiry) {
    startAuth("expires 310\n");
    // The runtime folder named in env() must exist before the client starts and, by the XDG rules,
    // be open to its owner only.
    std::filesystem::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    traceOn(dir);
    ProcessRun authorize;
    authorize.argv = {suiteProgram("quorbel"),
                      "--ca-file=" + certs.caFile,
                      "--oauth2-authorize=https://127.0.0.1:8443",
                      "--client-id=test-client",
                      "--device",
                      kDovecotUser};
    authorize.env = env();
    // Runs to its end before the receiver starts, since the receiver relies on the token stored
    // here.
    ProcessResult a = runInNamespace(server, authorize);
    ASSERT_EQ(a.exitCode, kExitOk) << a.err;

    MailboxMessage first = plainMessage(1);
    // The first message waits on the server before the receiver starts, so it can be fetched with
    // the first token; the second is delivered only after the refresh was seen, so fetching it
    // takes a login with the new one.
    deliverToDovecot(server, first.text);
    std::string mailDir = dir + "/mail";
    std::filesystem::create_directories(mailDir);
    ProcessRun receiver = oauthReceiver(mailDir, {"2"});
    pid_t pid = startInNamespace(server, receiver, dir + "/receiver.out", dir + "/receiver.err");
    ASSERT_GT(pid, 0);
    // The token has 300 seconds left 10 seconds after it was issued, and a pass comes every 2
    // seconds, so 30 seconds leave ample room. The result is kept and checked later, so that a
    // failure cannot leave the test while the receiver runs.
    bool refreshed = waitFor(30, [&] {
        return readFile(dir + "/requests.txt").find("grant_type=refresh_token") !=
               std::string::npos;
    });
    MailboxMessage second = plainMessage(2);
    deliverToDovecot(server, second.text);
    bool bothFiled =
        waitFor(30, [&] { return readFiledMail(mailDir, mailDir + ".idx").messages.size() == 2; });
    ::kill(pid, SIGTERM);
    // Waits for the receiver to be gone before its output, the trace and the mailbox are checked.
    waitProcess(pid, 10);

    EXPECT_TRUE(refreshed) << readFile(dir + "/receiver.err");
    EXPECT_TRUE(bothFiled) << readFile(dir + "/receiver.err") << readFile(server.logPath);
    std::string requests = readFile(dir + "/requests.txt");
    // One refresh only, although the passes go on: the receiver keeps using the new token instead
    // of asking for another each time.
    EXPECT_EQ(countOf(requests, "grant_type=refresh_token"), 1) << requests;
    // These two entries show that Dovecot itself asked about both tokens, the one from the
    // authorization and the refreshed one.
    EXPECT_THAT(requests, HasSubstr("/introspect token=acc-tok-1"));
    EXPECT_THAT(requests, HasSubstr("/introspect token=acc-tok-2"));
    std::string trace = traceText(dir);
    // Tokens must not show up in the trace or in what the receiver prints, even though both were
    // in use during the run.
    for (const char* secret : {"acc-tok-1", "acc-tok-2", "ref-tok-1", "ref-tok-2", "dc-1"}) {
        EXPECT_THAT(trace, Not(HasSubstr(secret)));
        EXPECT_THAT(readFile(dir + "/receiver.out"), Not(HasSubstr(secret)));
    }
    // Filed messages are deleted from the server, so nothing is left there.
    EXPECT_TRUE(dovecotMailbox(server).empty());
}

// A token the introspection does not know: Dovecot refuses it with its JSON challenge, and the
// pass ends with 57, naming the scope.
TEST_F(OauthDovecot, ARefusedTokenNamesTheScope) {
    startAuth("");
    std::filesystem::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    std::filesystem::create_directories(dir + "/config/quorbel");
    ::chmod((dir + "/config").c_str(), 0700);
    ::chmod((dir + "/config/quorbel").c_str(), 0700);
    std::string store = dir + "/config/quorbel/oauth2-" + kDovecotUser + ".json";
    // Written by hand instead of authorizing, to get a token the server never issued. The expiry,
    // read as Unix seconds, lies in the year 2096, so the client takes the token for valid and
    // sends it rather than refreshing first. The scope is the text that the error message must
    // quote.
    writeFile(store, std::string("{\"format\":1,\"user\":\"") + kDovecotUser +
                         "\",\"provider\":\"https://127.0.0.1:8443\",\"token_endpoint\":"
                         "\"https://127.0.0.1:8443/token\",\"client_id\":\"test-client\","
                         "\"scope\":\"wrong.scope\",\"ca_file\":\"\",\"access_token\":"
                         "\"acc-tok-9\",\"access_expires\":4000000000,\"refresh_token\":\"r\"}");
    ::chmod(store.c_str(), 0600);
    deliverToDovecot(server, plainMessage(1).text);
    std::string mailDir = dir + "/mail";
    std::filesystem::create_directories(mailDir);
    // No cycle time is given, so the receiver makes one pass and its exit code can be checked.
    ProcessResult r = runInNamespace(server, oauthReceiver(mailDir));
    EXPECT_EQ(r.exitCode, kExitOauthRejected) << r.err << readFile(server.logPath);
    EXPECT_THAT(r.err, HasSubstr("its scope (wrong.scope) may not cover this service"));
    // The refused login must leave the waiting message on the server.
    EXPECT_EQ(dovecotMailbox(server).size(), 1u);
}

// Over IMAP: authorized once, a receiver logs in to imaps:// with the token, by OAUTHBEARER
// where it chooses itself and by XOAUTH2 with --auth=xoauth2, each token checked by Dovecot at
// the introspection endpoint; a refused token ends the pass with 57 naming the scope.
TEST_F(OauthDovecot, ImapReceivesWithATokenByEitherMechanism) {
    if (!server.imap) {
        GTEST_SKIP() << dovecotImapUnavailableReason();
    }
    startAuth("");
    std::filesystem::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    traceOn(dir);
    ProcessRun authorize;
    authorize.argv = {suiteProgram("quorbel"),
                      "--ca-file=" + certs.caFile,
                      "--oauth2-authorize=https://127.0.0.1:8443",
                      "--client-id=test-client",
                      "--device",
                      kDovecotUser};
    authorize.env = env();
    ProcessResult a = runInNamespace(server, authorize);
    ASSERT_EQ(a.exitCode, kExitOk) << a.err;
    std::string mailDir = dir + "/mail";
    std::filesystem::create_directories(mailDir);
    // Also the number of messages filed so far: both rounds use the same mail folder and index, so
    // 1 is expected after the first and 2 after the second.
    int serial = 0;
    // The empty string stands for no --auth option, which leaves the choice of mechanism to the
    // client.
    for (const char* auth : {"", "--auth=xoauth2"}) {
        SCOPED_TRACE(auth[0] == '\0' ? "automatic" : auth);
        deliverToDovecot(server, plainMessage(++serial).text);
        ProcessRun receiver = oauthReceiver(mailDir);
        // Must come before the insertion below, which moves every argument after the program name
        // up by one; index 4 would then hold "-r".
        receiver.argv[4] = "imaps://127.0.0.1";
        if (auth[0] != '\0') {
            receiver.argv.insert(receiver.argv.begin() + 1, auth);
        }
        ProcessResult r = runInNamespace(server, receiver);
        EXPECT_EQ(r.exitCode, kExitOk) << r.err << readFile(server.logPath);
        EXPECT_EQ(readFiledMail(mailDir, mailDir + ".idx").messages.size(),
                  static_cast<std::size_t>(serial));
    }
    EXPECT_TRUE(dovecotMailbox(server).empty());
    std::string trace = traceText(dir);
    // The commands can be looked for only in a build with tracing compiled in. They must show the
    // mechanism with the credentials masked; the check for the token below holds in either build.
    if (dbgBuiltIn) {
        EXPECT_THAT(trace, HasSubstr("AUTHENTICATE OAUTHBEARER ********"));
        EXPECT_THAT(trace, HasSubstr("AUTHENTICATE XOAUTH2 ********"));
    }
    EXPECT_THAT(trace, Not(HasSubstr("acc-tok-1")));
    EXPECT_THAT(readFile(dir + "/requests.txt"), HasSubstr("/introspect token=acc-tok-1"));
}

TEST_F(OauthDovecot, ImapRefusedTokenNamesTheScope) {
    if (!server.imap) {
        GTEST_SKIP() << dovecotImapUnavailableReason();
    }
    startAuth("");
    std::filesystem::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    std::filesystem::create_directories(dir + "/config/quorbel");
    ::chmod((dir + "/config").c_str(), 0700);
    ::chmod((dir + "/config/quorbel").c_str(), 0700);
    std::string store = dir + "/config/quorbel/oauth2-" + kDovecotUser + ".json";
    // The same store as in the POP3 test: a far expiry keeps the client from refreshing, so the
    // unknown token really reaches Dovecot.
    writeFile(store, std::string("{\"format\":1,\"user\":\"") + kDovecotUser +
                         "\",\"provider\":\"https://127.0.0.1:8443\",\"token_endpoint\":"
                         "\"https://127.0.0.1:8443/token\",\"client_id\":\"test-client\","
                         "\"scope\":\"wrong.scope\",\"ca_file\":\"\",\"access_token\":"
                         "\"acc-tok-9\",\"access_expires\":4000000000,\"refresh_token\":\"r\"}");
    ::chmod(store.c_str(), 0600);
    deliverToDovecot(server, plainMessage(1).text);
    std::string mailDir = dir + "/mail";
    std::filesystem::create_directories(mailDir);
    ProcessRun receiver = oauthReceiver(mailDir);
    // Only the address differs from the POP3 command; user, mail folder and index keep their
    // places.
    receiver.argv[4] = "imaps://127.0.0.1";
    ProcessResult r = runInNamespace(server, receiver);
    EXPECT_EQ(r.exitCode, kExitOauthRejected) << r.err << readFile(server.logPath);
    EXPECT_THAT(r.err, HasSubstr("its scope (wrong.scope) may not cover this service"));
    EXPECT_EQ(dovecotMailbox(server).size(), 1u);
}

} // namespace
