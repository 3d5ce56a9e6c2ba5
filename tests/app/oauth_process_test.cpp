// tests/app/oauth_process_test.cpp — quorbel authorizing against the scripted authorization
// server (code with PKCE through a stand-in browser, and the device grant), then logging in with
// the stored token to the scripted POP and SMTP servers: refreshed only when it is about to
// expire, once for two passes at the same time, every failure with its own code before anything
// reaches the mail server, and no token, code or verifier in the trace or the output.
#include "platform/secret.h"
#include "report/exitcodes.h"
#include "sasl/authcodec.h"
#include "suitelimits.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/silentnames.h"
#include "tests/support/testcerts.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kAuthPort = 8443;
const std::string kAuthBase = "https://127.0.0.1:8443";
const std::string kUser = "alice";
const std::string kMessage =
    "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: hello\n\nbody\n";
// What must never show: the scripted server's tokens and code.
const std::vector<std::string> kSecrets = {"acc-tok-0", "acc-tok-1", "acc-tok-2",  "ref-tok-0",
                                           "ref-tok-1", "ref-tok-2", "authcode-1", "dc-1"};

// What a receiver that SIGTERM stopped in the middle of a pass says, once.
const std::string kStoppedLine = "   Stopped by SIGTERM before the pass was done - what was not "
                                 "filed stays on the server for the next pass\n";

// The most a receiver stopped by SIGTERM may take to end, seen from outside: the stop rules end
// it within 10 seconds (checked on when it says so), and its process's end on a loaded machine
// may add a few more; a wait that ignored SIGTERM would last until the token endpoint's or the
// keyring's time-out of 30 seconds, or --timeout.
constexpr double kEndedWithinSeconds = 20.0;

TestCerts certs;
std::string certsDir;

class OauthProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("oauthcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }
    void TearDown() override {
        for (pid_t pid : servers) {
            stopPopServer(pid);
        }
    }

    // A server's script file at `path`, one step a line.
    static void writeScript(const std::string& path, const std::vector<std::string>& script) {
        std::string text;
        for (const std::string& line : script) {
            text += line + "\n";
        }
        writeFile(path, text);
    }

    // Starts the authorization server in the socket_wrapper network of `dir`.
    void startAuth(const std::string& dir, std::vector<std::string> args,
                   const std::vector<std::string>& script = {}) {
        writeScript(dir + "/auth-script.txt", script);
        ProcessRun run;
        run.argv = {AUTHSERVER_PROGRAM,
                    "--dir",
                    dir,
                    "--port",
                    std::to_string(kAuthPort),
                    "--cert",
                    certs.server.cert,
                    "--key",
                    certs.server.key,
                    "--script",
                    dir + "/auth-script.txt"};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.env = popserverEnv(dir);
        pid_t pid = startProcess(run, dir + "/auth.out", dir + "/auth.err");
        ASSERT_GT(pid, 0);
        servers.push_back(pid);
        for (int i = 0; i < 1000 && !fileExists(popserverSocketFile(dir, kAuthPort)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fileExists(popserverSocketFile(dir, kAuthPort))) << readFile(dir + "/auth.err");
    }

    void startPop(const std::string& dir, int port, const std::vector<std::string>& script) {
        writeScript(dir + "/script.txt", script);
        pid_t pid =
            startPopServer(dir, {"--port", std::to_string(port), "--cert", certs.server.cert,
                                 "--key", certs.server.key, "--tls-implicit", "--script",
                                 dir + "/script.txt", "--timeout", "20"});
        ASSERT_GT(pid, 0) << readFile(dir + "/popserver.err");
        popServer = pid;
    }

    // The environment of quorbel in `dir`: the network, the trace, the token store, and a
    // desktop whose "browser" is the script of writeBrowser.
    static std::vector<std::string> quorbelEnv(const std::string& dir) {
        std::vector<std::string> env = popserverEnv(dir);
        env.insert(env.end(), {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir,
                               "XDG_CONFIG_HOME=" + dir + "/config",
                               "PATH=" + dir + "/bin:/usr/bin:/bin", "DISPLAY=:99"});
        return env;
    }

    // A stand-in for xdg-open that plays the user's browser: it opens the address, follows the
    // authorization server's redirect to quorbel's port, then calls that port a second time
    // (which must find no one), and writes both HTTP codes to DIR/browser.txt. With `strays`,
    // before the redirect it opens an idle connection to the port, as browsers do to be
    // quick, held until quorbel closes it (DIR/idle.txt says "open", then "closed"), and asks
    // the port for /favicon.ico and for an answer with another state. curl gets only
    // socket_wrapper: the sanitizer's runtime, preloaded into a program built without it, hangs.
    static void writeBrowser(const std::string& dir, bool strays = false) {
        ::mkdir((dir + "/bin").c_str(), 0755);
        std::string path = dir + "/bin/xdg-open";
        std::string curl = "LD_PRELOAD=libsocket_wrapper.so curl -s";
        std::string codes = " -w '%{http_code}\\n' >> '" + dir + "/browser.txt'";
        std::string script = "#!/bin/sh\nloc=$(" + curl + " --cacert '" + certs.caFile +
                             "' -o /dev/null -w '%{redirect_url}' \"$1\")\n";
        if (strays) {
            script += "port=${loc#http://127.0.0.1:}; port=${port%%/*}\n"
                      "LD_PRELOAD=libsocket_wrapper.so bash -c 'exec 3<>/dev/tcp/127.0.0.1/'$port"
                      "' && echo open >> " +
                      dir + "/idle.txt && read -t 60 -u 3 x; echo closed >> " + dir +
                      "/idle.txt' &\n"
                      "idle=$!\n"
                      "i=0; while [ ! -s '" +
                      dir + "/idle.txt' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n" +
                      curl + " -o /dev/null" + codes + " \"http://127.0.0.1:$port/favicon.ico\"\n" +
                      curl + " -o /dev/null" + codes +
                      " \"http://127.0.0.1:$port/?code=forged&state=forged-state\"\n";
        }
        script += curl + " -o '" + dir + "/page.html'" + codes + " \"$loc\"\n" + curl +
                  " -o /dev/null" + codes + " \"$loc\"\n";
        if (strays) {
            script += "wait $idle\n";
        }
        script += "echo done >> '" + dir + "/browser.txt'\n";
        writeFile(path, script);
        ::chmod(path.c_str(), 0755);
    }

    static std::string storePath(const std::string& dir) {
        return dir + "/config/quorbel/oauth2-" + kUser + ".json";
    }

    // A token file as an earlier authorization left it, the access token expiring in
    // `expiresIn` seconds.
    static void writeStore(const std::string& dir, long expiresIn, const std::string& extra = "",
                           unsigned mode = 0600, const std::string& caFile = certs.caFile,
                           const std::string& base = kAuthBase) {
        ::mkdir((dir + "/config").c_str(), 0700);
        ::mkdir((dir + "/config/quorbel").c_str(), 0700);
        long long expires = static_cast<long long>(std::time(nullptr)) + expiresIn;
        writeFile(storePath(dir),
                  "{\"format\":1,\"user\":\"alice\",\"provider\":\"" + base +
                      "\",\"token_endpoint\":\"" + base +
                      "/token\",\"client_id\":\"test-client\",\"scope\":\"mail offline_access\","
                      "\"ca_file\":\"" +
                      caFile + "\",\"access_token\":\"acc-tok-0\",\"access_expires\":" +
                      std::to_string(expires) + extra + "}\n");
        ::chmod(storePath(dir).c_str(), mode);
    }

    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    // No secret of the exchange in what quorbel showed or traced; `extra` too (a verifier).
    static void expectNoSecrets(const std::string& dir, const ProcessResult& r,
                                const std::vector<std::string>& extra = {}) {
        std::string trace = traceText(dir);
        std::vector<std::string> secrets = kSecrets;
        secrets.insert(secrets.end(), extra.begin(), extra.end());
        for (const char* token : {"acc-tok-0", "acc-tok-1"}) {
            secrets.push_back(saslXoauth2Response(kUser, token));
            secrets.push_back(saslOauthbearerResponse(kUser, token));
        }
        for (const std::string& secret : secrets) {
            EXPECT_THAT(trace, Not(HasSubstr(secret)));
            EXPECT_THAT(r.out, Not(HasSubstr(secret)));
            EXPECT_THAT(r.err, Not(HasSubstr(secret)));
        }
    }

    // The POP steps of a login with `token`, then XTND XMIT of the message and QUIT.
    static std::vector<std::string> popSendScript(const std::string& token) {
        return {"send +OK ready",
                "expect CAPA\\r",
                "send +OK",
                "send SASL XOAUTH2",
                "send .",
                "expect AUTH XOAUTH2\\r",
                "send + ",
                "expect " + saslXoauth2Response(kUser, token) + "\\r",
                "send +OK logged in",
                "expect xtnd xmit\\r",
                "send +OK send it",
                "expect-until .\\r",
                "send +OK accepted",
                "expect quit\\r",
                "send +OK bye",
                "close"};
    }

    ProcessResult sendOverPop(const std::string& dir, const std::vector<std::string>& options = {},
                              const std::vector<std::string>& env = {}) {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "--oauth2"};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.insert(run.argv.end(), {"-s", "pop3s://localhost", kUser, "-"});
        run.env = quorbelEnv(dir);
        run.env.insert(run.env.end(), env.begin(), env.end());
        run.input = kMessage;
        return runProcess(run);
    }

    ProcessResult authorize(const std::string& dir, const std::vector<std::string>& options,
                            const std::vector<std::string>& env = {},
                            const std::string& user = kUser) {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile,
                    "--oauth2-authorize=" + kAuthBase, "--client-id=test-client"};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.push_back(user);
        run.env = quorbelEnv(dir);
        run.env.insert(run.env.end(), env.begin(), env.end());
        return runProcess(run);
    }

    // A Secret Service that owns its name on a private session bus of `dir` and never answers;
    // its bus address, or "" (after a skip) when dbus-daemon is missing.
    std::string startSilentSecrets(const std::string& dir) {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            return "";
        }
        std::string silentBus = "unix:path=" + dir + "/bus";
        ProcessRun daemon;
        daemon.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + silentBus};
        pid_t bus = startProcess(daemon, dir + "/bus.out", dir + "/bus.err");
        EXPECT_GT(bus, 0);
        servers.push_back(bus);
        EXPECT_TRUE(waitUntil([&] { return fileExists(dir + "/bus"); }, 10))
            << readFile(dir + "/bus.err");
        ProcessRun fake;
        fake.argv = {SILENTSECRETS_PROGRAM, dir + "/owned"};
        fake.env = {"DBUS_SESSION_BUS_ADDRESS=" + silentBus};
        pid_t service = startProcess(fake, dir + "/silent.out", dir + "/silent.err");
        EXPECT_GT(service, 0);
        servers.push_back(service);
        EXPECT_TRUE(waitUntil([&] { return fileExists(dir + "/owned"); }, 10))
            << readFile(dir + "/silent.err");
        return silentBus;
    }

    // A cycling receiver of `dir` with the stored token (`options` before -r), its output in
    // dir/receiver.out and dir/receiver.err.
    pid_t startReceiver(const std::string& dir, const std::vector<std::string>& options = {},
                        const std::vector<std::string>& env = {}) {
        ::mkdir((dir + "/mail").c_str(), 0700);
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile, "--oauth2"};
        run.argv.insert(run.argv.end(), options.begin(), options.end());
        run.argv.insert(run.argv.end(), {"-r", "pop3s://localhost", kUser, "-", dir + "/mail",
                                         dir + "/mail/index", "60"});
        run.env = quorbelEnv(dir);
        run.env.insert(run.env.end(), env.begin(), env.end());
        return startProcess(run, dir + "/receiver.out", dir + "/receiver.err");
    }

    // Ends `pid` with SIGTERM: its result (exit code and standard error); in `stopped`, the
    // seconds until it said that it stopped a pass, which the stop rules decide; in `ended`,
    // until its process ended (see StopTimes).
    static ProcessResult terminate(const std::string& dir, pid_t pid, double& stopped,
                                   double& ended) {
        StopTimes stop = stopProcess(pid, dir + "/receiver.err", kStoppedLine);
        stopped = stop.said;
        ended = stop.ended;
        ProcessResult r = stop.result;
        r.err = readFile(dir + "/receiver.err");
        r.out = readFile(dir + "/receiver.out");
        return r;
    }
    // Whether `pid` holds the token store's lock file of `dir` open: its pass has begun and
    // takes, or waits for, the lock.
    bool holdsStoreLock(const std::string& dir, pid_t pid) const {
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(e.path(), linkError).string() ==
                storePath(dir) + ".lock") {
                return true;
            }
        }
        return false;
    }

    std::vector<pid_t> servers;
    pid_t popServer = -1;
};

// The value of `name` in the last request of requests.txt that has one.
std::string requestValue(const std::string& requests, const std::string& name) {
    std::string value;
    for (std::size_t at = requests.find(name + "="); at != std::string::npos;
         at = requests.find(name + "=", at + 1)) {
        std::size_t start = at + name.size() + 1;
        value = requests.substr(start, requests.find_first_of("& \n", start) - start);
    }
    return value;
}

// A case of authorizing: the authorization server's options and script, and how it ends.
struct AuthorizeRow {
    const char* name;
    std::vector<std::string> serverArgs;
    std::vector<std::string> script;
    QuorbelExit exit;
    std::string errPart;
};

TEST_F(OauthProcess, AuthorizeByCode) {
    const AuthorizeRow rows[] = {
        {"code with PKCE, both tokens stored", {}, {}, kExitOk, ""},
        {"metadata only at the OpenID address", {"--openid-only"}, {}, kExitOk, ""},
        {"refused in the browser", {"--deny"}, {}, kExitOauthDenied, "access_denied"},
        {"a grant without a refresh token",
         {},
         {"tokens-no-refresh"},
         kExitOauthNoRefresh,
         "holds no refresh token"},
        {"a token answer that is not JSON",
         {},
         {"malformed"},
         kExitOauthAnswer,
         "not a JSON object"},
        {"the code refused", {}, {"error invalid_client"}, kExitOauthDenied, "invalid_client"},
        {"the token endpoint unavailable for a while",
         {},
         {"error temporarily_unavailable"},
         kExitOauthOffline,
         "The token endpoint is unavailable for a while (temporarily_unavailable, scripted)"},
        {"the authorization server unavailable at the redirect",
         {"--redirect-error", "temporarily_unavailable"},
         {},
         kExitOauthOffline,
         "The authorization server is unavailable for a while (temporarily_unavailable)"},
        {"no metadata", {"--no-metadata"}, {}, kExitOauthProvider, "publishes no metadata"},
        {"metadata of another issuer",
         {"--wrong-issuer"},
         {},
         kExitOauthAnswer,
         "names another issuer"},
    };
    int number = 0;
    for (const AuthorizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthcode" + std::to_string(number++));
        traceOn(dir);
        writeBrowser(dir);
        startAuth(dir, row.serverArgs, row.script);
        ProcessResult r = authorize(dir, {});
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        std::string requests = readFile(dir + "/requests.txt");
        if (row.exit == kExitOk) {
            EXPECT_EQ(r.err, "");
            // The address on a line of its own, then the report.
            std::istringstream lines(r.out);
            std::string line;
            std::getline(lines, line);
            std::getline(lines, line);
            EXPECT_EQ(
                line.rfind(kAuthBase + "/authorize?response_type=code&client_id=test-client", 0),
                0u)
                << r.out;
            // Whole: with the redirect to quorbel's port and the challenge at its end.
            EXPECT_THAT(line, HasSubstr("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
            EXPECT_EQ(line.size() - line.rfind("&code_challenge_method=S256"), 27u) << line;
            std::string stored = readFile(storePath(dir));
            EXPECT_THAT(stored, HasSubstr("\"refresh_token\": \"ref-tok-1\""));
            EXPECT_THAT(stored, HasSubstr("\"access_token\": \"acc-tok-1\""));
            struct stat st {};
            ASSERT_EQ(::stat(storePath(dir).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(::stat((dir + "/config/quorbel").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            // The browser got its page; its second call found the port closed.
            for (int i = 0;
                 i < 500 && readFile(dir + "/browser.txt").find("done") == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(readFile(dir + "/browser.txt"), "200\n000\ndone\n");
            EXPECT_THAT(readFile(dir + "/page.html"), HasSubstr("You may close this page"));
        } else {
            EXPECT_THAT(r.err, HasSubstr(row.errPart));
            EXPECT_FALSE(fileExists(storePath(dir)));
        }
        std::string verifier = requestValue(requests, "code_verifier");
        expectNoSecrets(dir, r,
                        verifier.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{verifier});
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// The redirect port waits for its own answer: a browser's idle pre-connection, a request for
// /favicon.ico and an answer with another state (any local user may call the port) come
// first; the stray requests get a 400 page, and the real answer after them is taken.
TEST_F(OauthProcess, RedirectPortWaitsForItsAnswer) {
    std::string dir = makeTestDir("oauthstrays");
    traceOn(dir);
    writeBrowser(dir, true);
    startAuth(dir, {});
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = authorize(dir, {});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-1\""));
    // Nothing waited for the idle connection's 10 seconds.
    EXPECT_LT(ms, 8000);
    waitUntil([&] { return readFile(dir + "/browser.txt").find("done") != std::string::npos; }, 30);
    EXPECT_EQ(readFile(dir + "/browser.txt"), "400\n400\n200\n000\ndone\n");
    EXPECT_EQ(readFile(dir + "/idle.txt"), "open\nclosed\n");
    EXPECT_THAT(readFile(dir + "/page.html"), HasSubstr("You may close this page"));
    std::string verifier = requestValue(readFile(dir + "/requests.txt"), "code_verifier");
    expectNoSecrets(dir, r, {verifier});
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// The milliseconds of the device grant's polls of the token endpoint.
std::vector<long> pollTimes(const std::string& requests) {
    std::vector<long> times;
    std::istringstream lines(requests);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" POST /token ") != std::string::npos) {
            times.push_back(std::stol(line));
        }
    }
    return times;
}

TEST_F(OauthProcess, AuthorizeByDevice) {
    const AuthorizeRow rows[] = {
        {"pending, slow_down, then the tokens", {}, {"pending", "slow_down"}, kExitOk, ""},
        {"refused on the other device",
         {},
         {"pending", "denied"},
         kExitOauthDenied,
         "refused in the browser"},
        {"the code expired", {}, {"expired"}, kExitOauthDenied, "code expired"},
        {"a server without the device grant",
         {"--no-device"},
         {},
         kExitOauthProvider,
         "offers no device grant"},
    };
    int number = 0;
    for (const AuthorizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthdevice" + std::to_string(number++));
        traceOn(dir);
        startAuth(dir, row.serverArgs, row.script);
        ProcessResult r = authorize(dir, {"--device"});
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        std::string requests = readFile(dir + "/requests.txt");
        if (row.exit == kExitOk) {
            EXPECT_EQ(r.out.rfind("Open this address in a browser, on any machine:\n" + kAuthBase +
                                      "/activate\nand enter the code:\nWDJB-MJHT\n",
                                  0),
                      0u)
                << r.out;
            EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-1\""));
            // The server's interval of 1 second, then 5 seconds more after slow_down.
            std::vector<long> polls = pollTimes(requests);
            ASSERT_EQ(polls.size(), 3u) << requests;
            EXPECT_GE(polls[1] - polls[0], 900);
            EXPECT_GE(polls[2] - polls[1], 5900);
        } else {
            EXPECT_THAT(r.err, HasSubstr(row.errPart));
            EXPECT_FALSE(fileExists(storePath(dir)));
        }
        expectNoSecrets(dir, r);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// The device grant's corners (RFC 8628 section 3.5): a poll that timed out or met a server in
// trouble is tried again 5 seconds more slowly, and the wait ends at the code's expires_in to
// the second, never an interval past it.
TEST_F(OauthProcess, DeviceGrantCorners) {
    struct Row {
        const char* name;
        std::vector<std::string> serverArgs;
        std::vector<std::string> script;
        std::vector<std::string> options;
        QuorbelExit exit;
        std::string errPart;
        std::size_t polls;
        long leastGapMs; // between the first two polls
        long leastMs;    // the whole run, from its start; 0: not measured
        long mostMs;
    };
    const Row rows[] = {
        {"a time-out, then the tokens",
         {},
         {"slow 3000"},
         {"--timeout=1"},
         kExitOk,
         "",
         2,
         1000 + 6000 - 100, // the time-out, then the interval of 1 second and 5 more
         0,
         0},
        {"a 5xx, then the tokens", {}, {"http500"}, {}, kExitOk, "", 2, 5900, 0, 0},
        {"temporarily_unavailable, then the tokens",
         {},
         {"error temporarily_unavailable"},
         {},
         kExitOk,
         "",
         2,
         5900,
         0,
         0},
        {"in trouble until the code expired",
         {"--device-expires", "3"},
         {"http500", "http500"},
         {},
         kExitOauthOffline,
         "The token endpoint cannot be reached",
         1,
         0,
         2900,
         4500},
        {"the code expires between two polls",
         {"--device-interval", "4", "--device-expires", "5"},
         {"pending", "pending"},
         {},
         kExitOauthDenied,
         "The code expired before the authorization was given",
         1,
         0,
         4900,
         6500},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthcorner" + std::to_string(number++));
        traceOn(dir);
        startAuth(dir, row.serverArgs, row.script);
        std::vector<std::string> options = {"--device"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = authorize(dir, options);
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        std::string requests = readFile(dir + "/requests.txt");
        std::vector<long> polls = pollTimes(requests);
        ASSERT_EQ(polls.size(), row.polls) << requests;
        if (row.leastGapMs > 0) {
            EXPECT_GE(polls[1] - polls[0], row.leastGapMs) << requests;
        }
        if (row.leastMs > 0) {
            EXPECT_GE(ms, row.leastMs);
            EXPECT_LT(ms, row.mostMs);
        }
        if (row.exit == kExitOk) {
            EXPECT_EQ(r.err, "");
            EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-"));
        } else {
            EXPECT_THAT(r.err, HasSubstr(row.errPart));
            EXPECT_FALSE(fileExists(storePath(dir)));
        }
        expectNoSecrets(dir, r);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// Where the tokens are to go is checked before a code is shown or the browser opened: a user
// name too long for the token file's name (with the hidden name it is written through) is
// refused at once, not after the user's work; one a little shorter still fits.
TEST_F(OauthProcess, StoreNameCheckedBeforeTheCode) {
    struct Row {
        const char* name;
        std::size_t length;
        std::vector<std::string> options;
        QuorbelExit exit;
    };
    const Row rows[] = {
        {"237 characters, by device", 237, {"--device"}, kExitOauthStore},
        {"237 characters, in the browser", 237, {}, kExitOauthStore},
        {"236 characters, by device", 236, {"--device"}, kExitOauthStore},
        {"235 characters, by device", 235, {"--device"}, kExitOk},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthname" + std::to_string(number++));
        traceOn(dir);
        writeBrowser(dir);
        startAuth(dir, {});
        std::string user(row.length, 'u');
        ProcessResult r = authorize(dir, row.options, {}, user);
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        std::string stored = dir + "/config/quorbel/oauth2-" + user + ".json";
        if (row.exit == kExitOk) {
            EXPECT_THAT(readFile(stored), HasSubstr("\"refresh_token\": \"ref-tok-1\""));
        } else {
            EXPECT_THAT(r.err, HasSubstr("is too long for the name of its token file"));
            EXPECT_THAT(r.out, Not(HasSubstr("Open this address")));
            EXPECT_THAT(readFile(dir + "/requests.txt"), Not(HasSubstr("/device")));
            EXPECT_FALSE(fileExists(dir + "/browser.txt"));
            EXPECT_FALSE(fileExists(stored));
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// A login with the stored token: used as it is while it lasts, refreshed once it expires
// within five minutes, and the pass goes on with a token still valid when the endpoint is down.
// An endpoint by name is looked up by quorbel's own resolver, and reached at what it found.
TEST_F(OauthProcess, PassesWithTheStoredToken) {
    struct Row {
        const char* name;
        long expiresIn;
        bool authServer;
        std::string usedToken;
        int refreshes;
        std::string storedRefresh;
        std::string base = kAuthBase;
    };
    const Row rows[] = {
        {"a valid token, no refresh", 3600, true, "acc-tok-0", 0, "ref-tok-0"},
        {"an expiring token, one refresh (rotated)", 120, true, "acc-tok-1", 1, "ref-tok-1"},
        {"an expiring token, the endpoint down", 120, false, "acc-tok-0", 0, "ref-tok-0"},
        {"an expiring token, the endpoint by name", 120, true, "acc-tok-1", 1, "ref-tok-1",
         "https://localhost:8443"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthpass" + std::to_string(number++));
        traceOn(dir);
        writeStore(dir, row.expiresIn, ",\"refresh_token\":\"ref-tok-0\"", 0600, certs.caFile,
                   row.base);
        if (row.authServer) {
            startAuth(dir, {"--seed"});
        }
        startPop(dir, 995, popSendScript(row.usedToken));
        ProcessResult r = sendOverPop(dir);
        waitPopServer(popServer, 30);
        EXPECT_EQ(r.exitCode, kExitOk) << r.err;
        EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
        EXPECT_EQ(count(readFile(dir + "/requests.txt"), "POST /token"), row.refreshes);
        EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"" + row.storedRefresh + "\""));
        if (dbgBuiltIn && row.refreshes == 1) {
            // The OAuth2 module's lines go into the program's own trace file, between the
            // program's lines, with the refresh token masked.
            std::string trace = traceText(dir);
            EXPECT_TRUE(
                inOrder(trace, {"QUORBEL Startup complete.", "HTTP POST " + row.base + "/token",
                                "refresh_token=" + std::string(kSecretMask),
                                "Refresh token rotated", "Login: xoauth2"}))
                << trace;
        }
        expectNoSecrets(dir, r);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// A break (Ctrl+C) while quorbel waits for the browser's answer ends the run at once with the
// status of a break, as anywhere else: the OAuth2 module runs under the program's own break
// handler and traces into the program's trace file.
TEST_F(OauthProcess, BreakWhileWaitingForTheBrowser) {
    std::string dir = makeTestDir("oauthbreak");
    traceOn(dir);
    startAuth(dir, {});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"), "--ca-file=" + certs.caFile,
                "--oauth2-authorize=" + kAuthBase, "--client-id=test-client", kUser};
    run.env = quorbelEnv(dir);
    run.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"}; // no browser: the wait lasts
    std::erase(run.env, std::string("DISPLAY=:99"));
    pid_t pid = startProcess(run, dir + "/out", dir + "/err");
    ASSERT_GT(pid, 0);
    bool waiting = waitUntil(
        [&] { return readFile(dir + "/out").find("/authorize?") != std::string::npos; }, 30);
    ::kill(pid, SIGINT);
    ProcessResult r = waitProcess(pid, 30);
    ASSERT_TRUE(waiting) << readFile(dir + "/err");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, kExitBreak) << readFile(dir + "/err");
    EXPECT_FALSE(fileExists(storePath(dir)));
    if (dbgBuiltIn) {
        EXPECT_THAT(traceText(dir), HasSubstr("HTTP GET " + kAuthBase + "/.well-known/"));
    }
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// Two passes of their own (each with its own run lock, as from cron and from a desktop) find
// the token expiring at once; the refresh rotates the refresh token, so a second refresh with
// the old one would be refused. The store's lock makes one refresh, which both passes use.
TEST_F(OauthProcess, TwoPassesRefreshOnce) {
    std::string dir = makeTestDir("oauthtwo");
    writeStore(dir, 60, ",\"refresh_token\":\"ref-tok-0\"");
    startAuth(dir, {"--seed"}, {"slow 1500"});
    // A POP server for each pass (ports 995 and 996), in the same network, each with its own
    // record folder.
    std::vector<pid_t> popServers;
    for (int i = 0; i < 2; ++i) {
        std::string own = dir + "/run" + std::to_string(i);
        ::mkdir(own.c_str(), 0700);
        writeScript(own + "/script.txt", popSendScript("acc-tok-1"));
        writeFile(own + "/message.txt", kMessage);
        ProcessRun server;
        server.argv = {popserverProgram(),
                       "--dir",
                       own,
                       "--port",
                       std::to_string(995 + i),
                       "--cert",
                       certs.server.cert,
                       "--key",
                       certs.server.key,
                       "--tls-implicit",
                       "--script",
                       own + "/script.txt",
                       "--timeout",
                       "20"};
        server.env = popserverEnv(dir);
        popServers.push_back(startProcess(server, own + "/popserver.out", own + "/popserver.err"));
        servers.push_back(popServers.back());
        for (int t = 0; t < 1000 && !fileExists(popserverSocketFile(dir, 995 + i)); ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<pid_t> clients;
    for (int i = 0; i < 2; ++i) {
        std::string own = dir + "/run" + std::to_string(i);
        ProcessRun run;
        run.argv = {"/bin/sh", "-c",
                    "exec '" + suiteProgram("quorbel") + "' --ca-file='" + certs.caFile +
                        "' --oauth2 -s pop3s://localhost:" + std::to_string(995 + i) +
                        " alice - < '" + own + "/message.txt'"};
        run.env = quorbelEnv(dir);
        run.env.push_back("XDG_RUNTIME_DIR=" + own); // a run lock of its own
        clients.push_back(startProcess(run, own + "/out", own + "/err"));
    }
    for (int i = 0; i < 2; ++i) {
        std::string own = dir + "/run" + std::to_string(i);
        ProcessResult r = waitProcess(clients[i], 60);
        EXPECT_EQ(r.exitCode, kExitOk) << readFile(own + "/err");
        waitPopServer(popServers[i], 30);
        EXPECT_EQ(popserverResult(own), "met\n") << popserverReceived(own);
    }
    EXPECT_EQ(count(readFile(dir + "/requests.txt"), "POST /token"), 1);
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-1\""));
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// Every failure ends the pass with its own code and a message that says what to do, before
// any connection to the mail server (none listens: a connect would end with 14).
TEST_F(OauthProcess, FailuresBeforeTheMailServer) {
    struct Row {
        const char* name;
        long expiresIn; // of the stored token; 0: no store
        std::string storeExtra;
        unsigned mode;
        bool authServer;
        std::vector<std::string> script;
        std::vector<std::string> options;
        std::vector<std::string> env;
        QuorbelExit exit;
        std::string errPart;
    };
    const std::string refresh = ",\"refresh_token\":\"ref-tok-0\"";
    const Row rows[] = {
        {"refresh refused",
         60,
         refresh,
         0600,
         true,
         {"error invalid_grant"},
         {},
         {},
         kExitOauthRefresh,
         // A store of an earlier version: the scope as stored, the code grant.
         "authorize again with: quorbel --ca-file=" + certs.caFile + " --oauth2-authorize=" +
             kAuthBase + " --client-id=test-client --oauth2-scope='mail offline_access' alice\n"},
        {"a refresh answer that is not JSON",
         60,
         refresh,
         0600,
         true,
         {"malformed"},
         {},
         {},
         kExitOauthAnswer,
         "not a JSON object"},
        {"the endpoint too slow",
         -10,
         refresh,
         0600,
         true,
         {"slow 5000"},
         {"--timeout=1"},
         {},
         kExitOauthOffline,
         "did not answer in time"},
        {"the endpoint in trouble",
         -10,
         refresh,
         0600,
         true,
         {"http500"},
         {},
         {},
         kExitOauthOffline,
         "cannot be reached"},
        {"the endpoint unavailable for a while",
         -10,
         refresh,
         0600,
         true,
         {"error temporarily_unavailable"},
         {},
         {},
         kExitOauthOffline,
         "The token endpoint is unavailable for a while (temporarily_unavailable, scripted)"},
        {"the endpoint down, the token expired",
         -10,
         refresh,
         0600,
         false,
         {},
         {},
         {},
         kExitOauthOffline,
         "cannot be reached"},
        {"never authorized",
         0,
         "",
         0600,
         false,
         {},
         {},
         {},
         kExitOauthNone,
         "authorize once with: quorbel --oauth2-authorize=PROVIDER --client-id=ID alice"},
        {"a store others may read",
         3600,
         refresh,
         0644,
         false,
         {},
         {},
         {},
         kExitOauthStore,
         "only you may read and write"},
        {"a damaged store",
         3600,
         ",\"refresh_token\":",
         0600,
         false,
         {},
         {},
         {},
         kExitOauthStore,
         "is damaged"},
        {"the keyring not running",
         -10,
         ",\"refresh_in_keyring\":true",
         0600,
         true,
         {},
         {},
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"},
         kExitOauthKeyring,
         "The keyring gave no refresh token"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthfail" + std::to_string(number++));
        traceOn(dir);
        if (row.expiresIn != 0) {
            writeStore(dir, row.expiresIn, row.storeExtra, row.mode);
        }
        if (row.authServer) {
            startAuth(dir, {"--seed"}, row.script);
        }
        ProcessResult r = sendOverPop(dir, row.options, row.env);
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.errPart));
        expectNoSecrets(dir, r);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// Under --quiet a pass's date line waits for the pass's first word: a refresh the token endpoint
// refuses is such a word, reported as every failure is, so the date line stands before it where
// both streams go to one place (a log, a journal).
TEST_F(OauthProcess, ARefusedRefreshUnderQuietComesAfterItsPassDate) {
    std::string dir = makeTestDir("oauthquiet");
    std::string mailDir = dir + "/mail";
    ASSERT_EQ(::mkdir(mailDir.c_str(), 0700), 0);
    writeStore(dir, 60, ",\"refresh_token\":\"ref-tok-0\"");
    startAuth(dir, {"--seed"}, {"error invalid_grant"});
    ProcessRun run;
    run.argv = {"/bin/sh",
                "-c",
                "exec \"$0\" \"$@\" 2>&1",
                suiteProgram("quorbel"),
                "--ca-file=" + certs.caFile,
                "--oauth2",
                "--quiet",
                "-r",
                "pop3s://localhost",
                kUser,
                "-",
                mailDir + "/",
                mailDir + "/index"};
    run.env = quorbelEnv(dir);
    ProcessResult r = runProcess(run);
    EXPECT_EQ(r.exitCode, kExitOauthRefresh) << r.out;
    EXPECT_THAT(r.out, ::testing::MatchesRegex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} "
                                               "[0-9]{4}\n   .*authorize again with.*"));
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// The CA file kept with the token is trusted with the refresh token and the client secret:
// before a refresh it gets the checks of --ca-file and more, each failure with status 24 and
// nothing sent. A FIFO in its place ends the pass at once, well within --timeout, so the
// store's lock is not held; and so does --ca-file at authorization, before it is kept.
struct CaFileRow {
    const char* name;
    std::string reason;
    bool needsRoot; // chown to another user
};

const CaFileRow kCaFileRows[] = {
    {"a FIFO in its place", "not a regular file", false},
    {"another user's", "owned by another user", true},
    {"writable by others", "writable by others", false},
    {"gone", "No such file or directory", false},
};

// Makes the CA file of `row` at `path`, from the test CA.
void makeCaFile(const CaFileRow& row, const std::string& path, const std::string& caFile) {
    if (row.reason == "not a regular file") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (row.reason != "No such file or directory") {
        writeFile(path, readFile(caFile));
        ::chmod(path.c_str(), row.reason == "writable by others" ? 0666 : 0644);
        if (row.needsRoot) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
    }
}

TEST_F(OauthProcess, TheKeptCaFileIsCheckedBeforeARefresh) {
    int number = 0;
    for (const CaFileRow& row : kCaFileRows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) {
            continue; // a file of another user needs root to make
        }
        std::string dir = makeTestDir("oauthca" + std::to_string(number++));
        traceOn(dir);
        std::string caFile = dir + "/ca.pem";
        makeCaFile(row, caFile, certs.caFile);
        writeStore(dir, 60, ",\"refresh_token\":\"ref-tok-0\"", 0600, caFile);
        startAuth(dir, {"--seed"});
        auto started = std::chrono::steady_clock::now();
        ProcessResult r = sendOverPop(dir, {"--timeout=3"});
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exitCode, kExitCaFile) << r.err;
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_THAT(r.err, HasSubstr("Unable to use the certificates of --ca-file=" + caFile +
                                     " : " + row.reason +
                                     " - that file was given when alice "
                                     "was authorized, and the token store " +
                                     storePath(dir) + " names it"));
        EXPECT_THAT(r.err, HasSubstr("authorize again with: quorbel "));
        if (row.reason == "writable by others") {
            EXPECT_THAT(r.err, HasSubstr("(chmod go-w " + caFile + ")"));
        }
        EXPECT_EQ(count(readFile(dir + "/requests.txt"), "POST /token"), 0);
        EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"ref-tok-0\""));
        expectNoSecrets(dir, r);
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

TEST_F(OauthProcess, AuthorizeChecksTheCaFileItKeeps) {
    int number = 0;
    for (const CaFileRow& row : kCaFileRows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) {
            continue;
        }
        std::string dir = makeTestDir("oauthauthca" + std::to_string(number++));
        std::string caFile = dir + "/ca.pem";
        makeCaFile(row, caFile, certs.caFile);
        startAuth(dir, {});
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"),
                    "--ca-file=" + caFile,
                    "--timeout=3",
                    "--oauth2-authorize=" + kAuthBase,
                    "--client-id=test-client",
                    "--device",
                    kUser};
        run.env = quorbelEnv(dir);
        ProcessResult r = runProcess(run);
        EXPECT_EQ(r.exitCode, kExitCaFile) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Unable to use the certificates of --ca-file=" + caFile +
                                     " : " + row.reason + " - give a file of CA certificates"));
        EXPECT_EQ(readFile(dir + "/requests.txt"), "") << "nothing was asked";
        EXPECT_FALSE(fileExists(storePath(dir)));
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// After a refresh token refused (52) the message gives the command that authorizes again,
// with the options the first authorization needed (the CA file, a scope of its own, the
// device grant, a client secret asked for): copied as printed into a shell, it runs, and a
// pass then logs in with the new token.
TEST_F(OauthProcess, TheAuthorizeCommandAfter52RunsAsPrinted) {
    std::string dir = makeTestDir("oauthagain");
    traceOn(dir);
    // The first grant's tokens, the refresh refused, then the second grant's tokens.
    startAuth(dir, {}, {"tokens", "error invalid_grant", "tokens"});
    ProcessRun first;
    first.argv = {suiteProgram("quorbel"),
                  "--ca-file=" + certs.caFile,
                  "--oauth2-authorize=" + kAuthBase,
                  "--client-id=test-client",
                  "--client-secret=-",
                  "--oauth2-scope=mail offline_access",
                  "--device",
                  kUser};
    first.env = quorbelEnv(dir);
    first.input = "cs-Zq81\n";
    ProcessResult a = runProcess(first);
    ASSERT_EQ(a.exitCode, kExitOk) << a.err;
    std::string stored = readFile(storePath(dir));
    writeFile(storePath(dir), std::regex_replace(stored, std::regex(R"("access_expires": [0-9]+)"),
                                                 "\"access_expires\": 0"));
    ProcessResult refused = sendOverPop(dir);
    ASSERT_EQ(refused.exitCode, kExitOauthRefresh) << refused.err;
    const std::string lead = "authorize again with: ";
    std::size_t at = refused.err.find(lead);
    ASSERT_NE(at, std::string::npos) << refused.err;
    std::string command = refused.err.substr(at + lead.size());
    command = command.substr(0, command.find('\n'));
    EXPECT_EQ(command, "quorbel --ca-file=" + certs.caFile + " --oauth2-authorize=" + kAuthBase +
                           " --client-id=test-client --client-secret=- --oauth2-scope='mail "
                           "offline_access' --device alice");
    ProcessRun again;
    again.argv = {"/bin/sh", "-c", command};
    again.env = quorbelEnv(dir);
    std::string programs = suiteProgram("quorbel");
    programs.resize(programs.rfind('/'));
    for (std::string& entry : again.env) {
        if (entry.rfind("PATH=", 0) == 0) {
            entry.insert(5, programs + ":");
        }
    }
    again.input = "cs-Zq81\n";
    ProcessResult b = runProcess(again);
    EXPECT_EQ(b.exitCode, kExitOk) << b.err;
    EXPECT_THAT(b.out, HasSubstr("Authorized: the tokens of alice are stored in"));
    std::string requests = readFile(dir + "/requests.txt");
    EXPECT_EQ(count(requests, "POST /device"), 2) << requests;
    EXPECT_EQ(count(requests, "scope=mail%20offline_access"), 2) << requests;
    // Each grant's device request and poll, and the refresh.
    EXPECT_EQ(count(requests, "client_secret=cs-Zq81"), 5) << requests;
    // The pass after it logs in with the second grant's token.
    startPop(dir, 995, popSendScript("acc-tok-2"));
    ProcessResult pass = sendOverPop(dir);
    EXPECT_EQ(pass.exitCode, kExitOk) << pass.err;
    waitPopServer(popServer, 30);
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    expectNoSecrets(dir, refused, {"cs-Zq81"});
    expectNoSecrets(dir, b, {"cs-Zq81"});
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// A fresh token that the server refuses: the scope is named, with its own code.
TEST_F(OauthProcess, ServerRefusesTheFreshToken) {
    std::string dir = makeTestDir("oauthrefused");
    traceOn(dir);
    writeStore(dir, 3600, ",\"refresh_token\":\"ref-tok-0\"");
    startPop(dir, 995,
             {"send +OK ready", "expect CAPA\\r", "send +OK", "send SASL XOAUTH2 OAUTHBEARER",
              "send .", "expect AUTH OAUTHBEARER\\r", "send + ",
              "expect " + saslOauthbearerResponse(kUser, "acc-tok-0") + "\\r",
              "send + eyJzdGF0dXMiOiI0MDEifQ==", "expect AQ==\\r", "send -ERR refused",
              "expect-close"});
    ProcessResult r = sendOverPop(dir);
    waitPopServer(popServer, 30);
    EXPECT_EQ(r.exitCode, kExitOauthRejected) << r.err;
    EXPECT_THAT(r.err, HasSubstr("its scope (mail offline_access) may not cover this service"));
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    expectNoSecrets(dir, r);
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// Sending by SMTP submission with the refreshed token (OAUTHBEARER, chosen from EHLO).
TEST_F(OauthProcess, SendsBySubmission) {
    std::string dir = makeTestDir("oauthsmtp");
    traceOn(dir);
    writeStore(dir, 30, ",\"refresh_token\":\"ref-tok-0\"");
    startAuth(dir, {"--seed"});
    startPop(dir, 465,
             {"send 220 mail.test ESMTP", "expect-any", "send 250-mail.test",
              "send 250 AUTH XOAUTH2 OAUTHBEARER",
              "expect AUTH OAUTHBEARER " + saslOauthbearerResponse(kUser, "acc-tok-1") + "\\r",
              "send 235 2.7.0 accepted", "expect-any", "send 250 ok", "expect-any", "send 250 ok",
              "expect DATA\\r", "send 354 go", "expect-until .\\r", "send 250 queued", "expect-any",
              "send 221 bye", "close"});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"),
                "--ca-file=" + certs.caFile,
                "--oauth2",
                "-s",
                "smtps://localhost",
                kUser,
                "-"};
    run.env = quorbelEnv(dir);
    run.input = kMessage;
    ProcessResult r = runProcess(run);
    waitPopServer(popServer, 30);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    expectNoSecrets(dir, r);
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// The options of the OAuth2 forms that do not fit: usage errors, and no client secret in the
// trace's command line.
TEST_F(OauthProcess, UsageErrors) {
    struct Row {
        std::vector<std::string> words;
        std::string errPart;
    };
    const Row rows[] = {
        {{"--oauth2", "-s", "pop3s://localhost", "alice", "secret"},
         "With --oauth2 the password word must be \"-\""},
        {{"--oauth2", "-s", "localhost", "alice", "-"}, "readable on the network"},
        {{"--oauth2", "--auth=plain", "-s", "pop3s://localhost", "alice", "-"},
         "--auth=xoauth2, --auth=oauthbearer"},
        {{"--oauth2", "--password-command=echo x", "-s", "pop3s://localhost", "alice", "-"},
         "not both"},
        {{"--client-id=x", "-s", "pop3s://localhost", "alice", "-"}, "are for authorizing"},
        {{"--oauth2-authorize=google", "alice"}, "needs --client-id"},
        {{"--oauth2-authorize=google", "--client-id=x", "alice", "bob"}, "one word"},
        {{"--oauth2-authorize=google", "--client-id=x", "--client-secret=s3cr3t-word", "alice"},
         "--client-secret takes no secret in the command line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[0] + " " + row.words[1]);
        std::string dir = makeTestDir("oauthusage");
        traceOn(dir);
        ProcessRun run;
        run.argv = {suiteProgram("quorbel")};
        run.argv.insert(run.argv.end(), row.words.begin(), row.words.end());
        run.env = quorbelEnv(dir);
        ProcessResult r = runProcess(run);
        EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.errPart));
        EXPECT_THAT(traceText(dir), Not(HasSubstr("s3cr3t-word")));
        removeTree(dir);
    }
}

// The client secret read from standard input, sent to the token endpoint and kept in the store
// for the later refreshes, never shown.
TEST_F(OauthProcess, ClientSecretFromInput) {
    std::string dir = makeTestDir("oauthsecret");
    traceOn(dir);
    startAuth(dir, {}, {});
    ProcessRun run;
    run.argv = {suiteProgram("quorbel"),
                "--ca-file=" + certs.caFile,
                "--oauth2-authorize=" + kAuthBase,
                "--client-id=test-client",
                "--client-secret=-",
                "--device",
                kUser};
    run.env = quorbelEnv(dir);
    run.input = "cs-Zq81\n";
    ProcessResult r = runProcess(run);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_THAT(readFile(dir + "/requests.txt"), HasSubstr("client_secret=cs-Zq81"));
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"client_secret\": \"cs-Zq81\""));
    expectNoSecrets(dir, r, {"cs-Zq81"});
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// The refresh token in the keyring (a Secret Service: gnome-keyring on a private session bus,
// unlocked with a password of the test's own): authorized with --oauth2-keyring, the file holds
// no refresh token; each refresh takes it from the keyring and puts the rotated one back, so a
// second refresh with the token of the first succeeds.
TEST_F(OauthProcess, RefreshTokenInTheKeyring) {
    for (const char* program :
         {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-send"}) {
        if (::access(program, X_OK) != 0) {
            GTEST_SKIP()
                << "needs " << program
                << " (Debian packages dbus-daemon, dbus-bin, gnome-keyring; scripts/install-deps)";
        }
    }
    std::string dir = makeTestDir("oauthkeyring");
    traceOn(dir);
    startAuth(dir, {}, {"expires 60"});
    std::vector<std::string> script = popSendScript("acc-tok-2");
    std::vector<std::string> second = popSendScript("acc-tok-3");
    script.insert(script.end(), second.begin(), second.end());
    startPop(dir, 995, script);
    writeFile(dir + "/message.txt", kMessage);
    std::string env;
    for (const std::string& entry : quorbelEnv(dir)) {
        env += " '" + entry + "'";
    }
    std::string quorbel =
        "env" + env + " '" + suiteProgram("quorbel") + "' --ca-file='" + certs.caFile + "'";
    std::string pass =
        quorbel + " --oauth2 -s pop3s://localhost alice - < '" + dir + "/message.txt'";
    writeFile(dir + "/keyring.sh",
              "export HOME='" + dir + "' XDG_DATA_HOME='" + dir +
                  "/data'\n"
                  "mkdir -p '" +
                  dir +
                  "/data/keyrings'\n"
                  "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets "
                  ">/dev/null 2>&1 &\n"
                  "keyring=$!\n"
                  "for i in $(seq 100); do\n"
                  "  dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                  "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
                  "  sleep 0.05\n"
                  "done\n" +
                  quorbel + " --oauth2-authorize=" + kAuthBase +
                  " --client-id=test-client --device --oauth2-keyring alice >'" + dir +
                  "/authorize.out' 2>&1; echo $? >'" + dir + "/rc.txt'\n" + pass + " 2>>'" + dir +
                  "/pass.err'; echo $? >>'" + dir +
                  "/rc.txt'\n"
                  "sed -i 's/\"access_expires\": [0-9]*/\"access_expires\": 0/' '" +
                  storePath(dir) + "'\n" + pass + " 2>>'" + dir + "/pass.err'; echo $? >>'" + dir +
                  "/rc.txt'\n"
                  "kill $keyring; wait $keyring\n");
    ProcessRun run;
    run.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", dir + "/keyring.sh"};
    ProcessResult r = runProcess(run);
    waitPopServer(popServer, 30);
    EXPECT_EQ(readFile(dir + "/rc.txt"), "0\n0\n0\n")
        << readFile(dir + "/authorize.out") << readFile(dir + "/pass.err") << r.err;
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    std::string stored = readFile(storePath(dir));
    EXPECT_THAT(stored, HasSubstr("\"refresh_in_keyring\": true"));
    EXPECT_THAT(stored, Not(HasSubstr("ref-tok")));
    EXPECT_EQ(count(readFile(dir + "/requests.txt"), "grant_type=refresh_token"), 2);
    ProcessResult shown;
    shown.out = readFile(dir + "/authorize.out");
    shown.err = readFile(dir + "/pass.err");
    expectNoSecrets(dir, shown, {"acc-tok-3"});
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// The token folder on a small file system of the test's own, to be filled up: a tmpfs in a
// private mount namespace (root only), which every process the test starts shares.
class OauthFullDisk : public OauthProcess {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: a tmpfs in a private mount namespace";
        }
        static bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!isolated) {
            GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
        }
        dir = makeTestDir("oauthfull");
        ::mkdir((dir + "/config").c_str(), 0700);
        ASSERT_EQ(::mount("tmpfs", (dir + "/config").c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
            << std::strerror(errno);
        mounted = true;
        mailDir = dir + "/mail";
        ::mkdir(mailDir.c_str(), 0700);
        traceOn(dir);
    }
    void TearDown() override {
        OauthProcess::TearDown();
        if (mounted) {
            ::umount2((dir + "/config").c_str(), MNT_DETACH);
        }
        if (!HasFailure() && !dir.empty()) {
            removeTree(dir);
        }
    }

    std::string filler() const { return dir + "/config/filler"; }

    // Writes the filler until the token folder's file system takes no byte more.
    void fillUp() const {
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
        ASSERT_EQ(freeBytes(), 0u);
    }
    unsigned long long freeBytes() const {
        struct statvfs fs {};
        ::statvfs((dir + "/config").c_str(), &fs);
        return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    }
    void makeRoom() const { ::unlink(filler().c_str()); }

    // The stored access token made to expire, so the next pass refreshes.
    void expireStored() const {
        std::string text = readFile(storePath(dir));
        writeFile(storePath(dir),
                  std::regex_replace(text, std::regex(R"("access_expires": [0-9]+)"),
                                     "\"access_expires\": 0"));
    }

    // The POP steps of one receiving pass that logs in with `token` and finds no mail.
    static std::vector<std::string> popReceiveScript(const std::string& token, int passes = 1) {
        std::vector<std::string> script;
        for (int i = 0; i < passes; ++i) {
            script.insert(script.end(),
                          {"send +OK ready", "expect CAPA\\r", "send +OK", "send SASL XOAUTH2",
                           "send .", "expect AUTH XOAUTH2\\r", "send + ",
                           "expect " + saslXoauth2Response(kUser, token) + "\\r",
                           "send +OK logged in", "expect stat\\r", "send +OK 0 0", "expect quit\\r",
                           "send +OK bye", "close"});
        }
        return script;
    }

    ProcessRun receiver(const std::vector<std::string>& after = {}) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel"),
                    "--ca-file=" + certs.caFile,
                    "--oauth2",
                    "-r",
                    "pop3s://localhost",
                    kUser,
                    "-",
                    mailDir,
                    mailDir + "/index"};
        run.argv.insert(run.argv.end(), after.begin(), after.end());
        run.env = quorbelEnv(dir);
        return run;
    }

    int logins() const { return count(popserverReceived(dir), "AUTH XOAUTH2"); }

    std::string dir;
    std::string mailDir;
    bool mounted = false;
};

// The disk fills while the token endpoint is asked: the rotated refresh token is written into
// the room taken before, the pass ends well, and a later pass refreshes with it.
TEST_F(OauthFullDisk, ADiskThatFillsDuringTheRefreshCostsNothing) {
    writeStore(dir, 60, ",\"refresh_token\":\"ref-tok-0\"");
    startAuth(dir, {"--seed"}, {"fill " + filler()});
    std::vector<std::string> script = popReceiveScript("acc-tok-1");
    std::vector<std::string> second = popReceiveScript("acc-tok-2");
    script.insert(script.end(), second.begin(), second.end());
    startPop(dir, 995, script);
    ProcessResult first = runProcess(receiver());
    EXPECT_EQ(first.exitCode, kExitOk) << first.err;
    EXPECT_EQ(first.err, "");
    // Full when the tokens came: what is free now is what the room taken before gave back (and
    // the old file's page).
    EXPECT_GT(readFile(filler()).size(), 0u);
    EXPECT_LE(freeBytes(), kOauthStoreFileLimit + 4096);
    std::string stored = readFile(storePath(dir));
    EXPECT_THAT(stored, HasSubstr("\"refresh_token\": \"ref-tok-1\""));
    EXPECT_THAT(stored, HasSubstr("\"access_token\": \"acc-tok-1\""));
    EXPECT_FALSE(fileExists(dir + "/config/quorbel/.oauth2-alice.json.new"));
    // No authorizing again: the next refresh takes the token written on the full disk.
    makeRoom();
    expireStored();
    ProcessResult next = runProcess(receiver());
    EXPECT_EQ(next.exitCode, kExitOk) << next.err;
    waitPopServer(popServer, 30);
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-2\""));
    EXPECT_EQ(count(readFile(dir + "/requests.txt"), "grant_type=refresh_token"), 2);
    expectNoSecrets(dir, first);
    expectNoSecrets(dir, next);
}

// A disk full before the pass, the stored token expired: the refresh rotates the refresh
// token, which cannot be written. The receiver logs in with the fresh token, keeps both in
// memory (said once), keeps logging in while the disk stays full, and writes them at the
// first pass after room was made: a later refresh takes them, no authorizing again.
TEST_F(OauthFullDisk, ACyclingReceiverKeepsTheTokensUntilThereIsRoom) {
    writeStore(dir, -10, ",\"refresh_token\":\"ref-tok-0\"");
    fillUp();
    startAuth(dir, {"--seed"});
    startPop(dir, 995, popReceiveScript("acc-tok-1", 20));
    pid_t pid = startProcess(receiver({"1"}), dir + "/receiver.out", dir + "/receiver.err");
    ASSERT_GT(pid, 0);
    bool twiceWhileFull = waitUntil([&] { return logins() >= 2; }, 30);
    std::string stored = readFile(storePath(dir));
    makeRoom();
    bool written = waitUntil(
        [&] { return readFile(dir + "/receiver.err").find("written to") != std::string::npos; },
        30);
    ::kill(pid, SIGTERM);
    ProcessResult r = waitProcess(pid, 30);
    r.err = readFile(dir + "/receiver.err");
    r.out = readFile(dir + "/receiver.out");
    ASSERT_TRUE(twiceWhileFull) << r.err;
    ASSERT_TRUE(written) << r.err;
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_THAT(stored, HasSubstr("\"ref-tok-0\"")) << "nothing was written while full";
    EXPECT_EQ(count(r.err, "cannot be written"), 1) << r.err;
    EXPECT_EQ(count(r.err, "the tokens are kept in memory until a later pass"), 1) << r.err;
    EXPECT_EQ(count(r.err, "This pass failed (status 61)"), 1) << r.err;
    EXPECT_EQ(count(r.err,
                    "The tokens of alice kept in memory are written to " + storePath(dir) + " now"),
              1)
        << r.err;
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-1\""));
    EXPECT_EQ(count(readFile(dir + "/requests.txt"), "grant_type=refresh_token"), 1);
    stopPopServer(popServer);
    std::erase(servers, popServer);
    // The next refresh takes the refresh token that waited in memory.
    expireStored();
    startPop(dir, 995, popReceiveScript("acc-tok-2"));
    ProcessResult next = runProcess(receiver());
    EXPECT_EQ(next.exitCode, kExitOk) << next.err;
    waitPopServer(popServer, 30);
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"refresh_token\": \"ref-tok-2\""));
    expectNoSecrets(dir, r);
}

// A full disk that stays full: a token still valid serves the pass and the refresh waits; an
// expired one is refreshed and the pass logs in, and when no later pass of the run can write
// the tokens (one pass alone, or a receiver stopped before there is room) the message says
// what is lost, with status 61.
TEST_F(OauthFullDisk, WhatAFullDiskCosts) {
    struct Row {
        const char* name;
        long expiresIn;
        bool cycling;
        std::string token; // the one the mail server gets
        int refreshes;
        QuorbelExit exit;
        std::string errPart;
    };
    const Row rows[] = {
        {"the token still valid: the refresh waits", 60, false, "acc-tok-0", 0, kExitOk, ""},
        {"one pass: the rotated refresh token is lost", -10, false, "acc-tok-1", 1,
         kExitOauthUnsaved,
         "this pass logs in with the fresh access token, but the new refresh token the token "
         "endpoint gave is lost"},
        {"a receiver stopped before there is room", -10, true, "acc-tok-1", 1, kExitOauthUnsaved,
         "the receiver stops, but the new refresh token the token endpoint gave is lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeRoom();
        writeStore(dir, row.expiresIn, ",\"refresh_token\":\"ref-tok-0\"");
        for (const char* left : {"requests.txt", "result.txt", "received.bin", "receiver.err"}) {
            ::unlink((dir + "/" + left).c_str());
        }
        ::unlink(popserverSocketFile(dir, kAuthPort).c_str()); // the last row's servers
        ::unlink(popserverSocketFile(dir, 995).c_str());
        fillUp();
        startAuth(dir, {"--seed"});
        startPop(dir, 995, popReceiveScript(row.token));
        ProcessResult r;
        if (row.cycling) {
            pid_t pid =
                startProcess(receiver({"60"}), dir + "/receiver.out", dir + "/receiver.err");
            ASSERT_GT(pid, 0);
            waitUntil([&] { return popserverResult(dir) == "met\n"; }, 30);
            ::kill(pid, SIGTERM);
            r = waitProcess(pid, 30);
            r.err = readFile(dir + "/receiver.err");
        } else {
            r = runProcess(receiver());
        }
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        waitPopServer(popServer, 30);
        EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
        if (row.errPart.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_THAT(r.err, HasSubstr(row.errPart));
            EXPECT_THAT(r.err, HasSubstr("if a later pass ends with status 52, authorize again "
                                         "with: quorbel "));
        }
        EXPECT_EQ(count(readFile(dir + "/requests.txt"), "grant_type=refresh_token"),
                  row.refreshes);
        EXPECT_THAT(readFile(storePath(dir)), HasSubstr("\"ref-tok-0\""));
        expectNoSecrets(dir, r);
        for (pid_t server : servers) {
            stopPopServer(server);
        }
        servers.clear();
    }
}

// A Secret Service that never answers (one that owns its name on a private session bus and
// drops every call) costs no more than --timeout: a pass that needs the refresh token from it
// ends with 58 (the token store's lock held no longer), and authorizing with --oauth2-keyring
// finds it unusable before the code is shown or the browser opened; so too a bus where no
// Secret Service runs. Timed from the first call the Secret Service got, so that the program's
// start on a loaded machine does not count.
TEST_F(OauthProcess, KeyringBoundedByTheTimeout) {
    for (const char* program : {"/usr/bin/dbus-daemon"}) {
        if (::access(program, X_OK) != 0) {
            GTEST_SKIP() << "needs " << program
                         << " (Debian package dbus-daemon; scripts/install-deps)";
        }
    }
    std::string dir = makeTestDir("oauthsilent");
    traceOn(dir);
    std::string silentBus = startSilentSecrets(dir);
    ASSERT_FALSE(HasFailure());
    writeBrowser(dir);
    startAuth(dir, {"--seed"});
    writeStore(dir, -10, ",\"refresh_in_keyring\":true");
    std::string noService = "unix:path=/nonexistent/bus";
    struct Row {
        const char* name;
        bool pass; // a pass with the stored token, else authorizing
        std::vector<std::string> options;
        std::string busAddress;
        std::string errPart;
    };
    const Row rows[] = {
        {"a pass refreshing the token",
         true,
         {},
         silentBus,
         "The keyring gave no refresh token for alice (no answer within 2 seconds)"},
        {"authorizing by device",
         false,
         {"--device"},
         silentBus,
         "The keyring cannot be used (no answer within 2 seconds)"},
        {"authorizing in the browser",
         false,
         {},
         silentBus,
         "The keyring cannot be used (no answer within 2 seconds)"},
        {"authorizing with no Secret Service on the bus",
         false,
         {"--device"},
         noService,
         "The keyring cannot be used ("},
    };
    const std::string called = dir + "/owned.called"; // made at the first call (silentsecrets)
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(called.c_str());
        std::vector<std::string> options = {"--timeout=2"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + row.busAddress};
        auto start = std::chrono::steady_clock::now();
        ProcessResult r;
        if (row.pass) {
            r = sendOverPop(dir, options, env);
        } else {
            options.push_back("--oauth2-keyring");
            r = authorize(dir, options, env);
        }
        timespec ended{};
        ::clock_gettime(CLOCK_REALTIME, &ended);
        long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
        EXPECT_EQ(r.exitCode, kExitOauthKeyring) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.errPart));
        // The program's start, the time-out, the cancelled call's end, on a loaded machine:
        // below one D-Bus time-out of 25 seconds.
        EXPECT_LT(ms, 20000);
        if (row.busAddress == silentBus) {
            // From the first call: the time-out, the cancelled call's end and the program's
            // end, well below one D-Bus time-out.
            struct stat st {};
            ASSERT_EQ(::stat(called.c_str(), &st), 0) << "the Secret Service was asked";
            double sinceCall = static_cast<double>(ended.tv_sec - st.st_mtim.tv_sec) +
                               static_cast<double>(ended.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
            EXPECT_LT(sinceCall, 12.0);
        }
        EXPECT_THAT(r.out, Not(HasSubstr("Open this address")));
        expectNoSecrets(dir, r);
    }
    std::string requests = readFile(dir + "/requests.txt");
    EXPECT_THAT(requests, Not(HasSubstr("/device")));
    EXPECT_THAT(requests, Not(HasSubstr("/token")));
    EXPECT_FALSE(fileExists(dir + "/browser.txt"));
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// SIGTERM while a cycling receiver refreshes its token: it ends with 0 within 10 seconds and
// says so once, and the stored tokens stay whole: as they were when nothing came back, the
// rotated ones when the answer came within the grace. At once while nothing has been sent (the
// store's lock held by another pass, a token endpoint that never answers the TLS hello); after
// the grace once the request is out, as the endpoint may have rotated the refresh token.
TEST_F(OauthProcess, SigtermDuringARefresh) {
    struct Row {
        const char* name;
        std::vector<std::string> authArgs;
        std::vector<std::string> script;
        bool lockHeld;       // another pass holds the token store's lock
        bool requestSent;    // SIGTERM once the endpoint has the request, else after a second
        std::string refresh; // the stored refresh token afterwards
        std::string access;  // and the access token
    };
    const Row rows[] = {
        {"the store's lock held by another pass",
         {"--seed"},
         {},
         true,
         false,
         "ref-tok-0",
         "acc-tok-0"},
        {"the token endpoint silent in the TLS handshake",
         {"--seed", "--silent-handshake"},
         {},
         false,
         false,
         "ref-tok-0",
         "acc-tok-0"},
        {"the token endpoint silent with the request in hand",
         {"--seed"},
         {"silent"},
         false,
         true,
         "ref-tok-0",
         "acc-tok-0"},
        {"the rotated tokens come within the grace",
         {"--seed"},
         {"slow 2000"},
         false,
         true,
         "ref-tok-1",
         "acc-tok-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("oauthstop");
        traceOn(dir);
        writeStore(dir, -10, ",\"refresh_token\":\"ref-tok-0\"");
        startAuth(dir, row.authArgs, row.script);
        // The mail server, should the pass get that far, never greets: the stop ends the pass.
        ::mkdir((dir + "/drop").c_str(), 0700);
        pid_t pop = startPopServer(dir, {"--maildrop", dir + "/drop", "--port", "995", "--cert",
                                         certs.server.cert, "--key", certs.server.key,
                                         "--tls-implicit", "--silent-at", "greeting"});
        ASSERT_GT(pop, 0) << readFile(dir + "/popserver.err");
        servers.push_back(pop);
        int lock = -1;
        if (row.lockHeld) {
            lock = ::open((storePath(dir) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        pid_t pid = startReceiver(dir);
        ASSERT_GT(pid, 0);
        if (row.requestSent) {
            EXPECT_TRUE(waitUntil(
                [&] {
                    return readFile(dir + "/requests.txt").find("grant_type=refresh_token") !=
                           std::string::npos;
                },
                20));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            // Not before the pass has begun: a slow start would make the stop wait for it.
            EXPECT_TRUE(waitUntil([&] { return holdsStoreLock(dir, pid); }, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        double seconds = 0;
        double ended = 0;
        ProcessResult r = terminate(dir, pid, seconds, ended);
        EXPECT_EQ(r.exitCode, kExitOk) << r.err;
        EXPECT_LT(seconds, 10.0);
        EXPECT_LT(ended, kEndedWithinSeconds);
        if (!row.requestSent) {
            EXPECT_LT(seconds, kStopGraceMs / 1000.0) << "nothing was at stake";
            EXPECT_EQ(readFile(dir + "/requests.txt").find("/token"), std::string::npos);
        } else if (row.refresh == "ref-tok-0") {
            EXPECT_GT(seconds, kStopGraceMs / 1000.0 - 1.0) << "the answer gets the grace";
        }
        EXPECT_EQ(r.err, kStoppedLine);
        std::string stored = readFile(storePath(dir));
        EXPECT_THAT(stored, ContainsRegex("\"refresh_token\": ?\"" + row.refresh + "\""));
        EXPECT_THAT(stored, ContainsRegex("\"access_token\": ?\"" + row.access + "\""));
        EXPECT_THAT(popserverReceived(dir), Not(HasSubstr("AUTH")));
        expectNoSecrets(dir, r);
        if (lock >= 0) {
            ::close(lock);
        }
        for (pid_t server : servers) {
            stopPopServer(server);
        }
        servers.clear();
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// SIGTERM while a cycling receiver asks a Secret Service that never answers for its refresh
// token: the call is cancelled at once, long before --timeout, and the stored tokens stay.
TEST_F(OauthProcess, SigtermDuringAKeyringLookup) {
    std::string dir = makeTestDir("oauthkeystop");
    traceOn(dir);
    std::string silentBus = startSilentSecrets(dir);
    if (silentBus.empty()) {
        GTEST_SKIP() << "needs /usr/bin/dbus-daemon (Debian package dbus-daemon)";
    }
    ASSERT_FALSE(HasFailure());
    writeStore(dir, -10, ",\"refresh_in_keyring\":true");
    std::string before = readFile(storePath(dir));
    startAuth(dir, {"--seed"});
    pid_t pid = startReceiver(dir, {"--timeout=60"}, {"DBUS_SESSION_BUS_ADDRESS=" + silentBus});
    ASSERT_GT(pid, 0);
    // The lookup is made with the store's lock held: the pass has begun.
    EXPECT_TRUE(waitUntil([&] { return holdsStoreLock(dir, pid); }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double seconds = 0;
    double ended = 0;
    ProcessResult r = terminate(dir, pid, seconds, ended);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_LT(seconds, kStopGraceMs / 1000.0);
    EXPECT_LT(ended, kEndedWithinSeconds);
    EXPECT_EQ(r.err, kStoppedLine);
    EXPECT_EQ(readFile(storePath(dir)), before);
    EXPECT_FALSE(fileExists(dir + "/requests.txt") &&
                 readFile(dir + "/requests.txt").find("/token") != std::string::npos);
#ifndef SUITE_NOTRACE
    EXPECT_THAT(traceText(dir), HasSubstr("Keyring: the call cancelled, stopped by SIGTERM"));
#endif
    if (!HasFailure()) {
        removeTree(dir);
    }
}

// SIGTERM while the token endpoint's name waits for a name server that fell silent: quorbel's
// own lookup, which it ends at once (the HTTP library's would be waited for to its end).
TEST_F(OauthProcess, SigtermWhileTheTokenEndpointIsLookedUp) {
    std::string dir = makeTestDir("oauthnames");
    SilentNameServer names;
    std::string why;
    if (!names.start(dir, why)) {
        GTEST_SKIP() << why;
    }
    names.known(false);
    traceOn(dir);
    writeStore(dir, -10, ",\"refresh_token\":\"ref-tok-0\"", 0600, certs.caFile,
               "https://pop.test:8443");
    std::string before = readFile(storePath(dir));
    pid_t pid = startReceiver(dir, {"--timeout=60"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(names.asked(20000)) << "the lookup asks the name server";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double seconds = 0;
    double ended = 0;
    ProcessResult r = terminate(dir, pid, seconds, ended);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_LT(seconds, kStopGraceMs / 1000.0);
    EXPECT_LT(ended, kEndedWithinSeconds);
    EXPECT_EQ(r.err, kStoppedLine);
    EXPECT_EQ(readFile(storePath(dir)), before);
#ifndef SUITE_NOTRACE
    EXPECT_THAT(traceText(dir), HasSubstr("HTTP: host lookup of pop.test: stopped by SIGTERM"));
#endif
    if (!HasFailure()) {
        removeTree(dir);
    }
}

} // namespace
