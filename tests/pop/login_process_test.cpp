// tests/pop/login_process_test.cpp — quorbel -s over pop3s:// logging in to the scripted
// server with each mechanism: the exact lines the server receives, the exit code of each
// refusal, and neither the secret nor the user name in the trace or in clear on the wire.
#include "report/exitcodes.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TestCerts certs;
std::string certsDir;

const std::string kMessage = "From: Ann <ann@example.org>\nSubject: hello\n\nbody\n";

class LoginProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        certsDir = makeTestDir("logincerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    // quorbel -s over pop3s://localhost with `options` before -s, against the scripted server
    // running `steps` in `dir` ("{dir}" in an option stands for it), the message on its input;
    // the trace on, a password command's token in dir/token.
    static ProcessResult sendOverScript(const std::string& dir,
                                        const std::vector<std::string>& steps,
                                        const std::vector<std::string>& options,
                                        const std::string& user, const std::string& password) {
        writeFile(dir + "/quorbel.dbg", "");
        writeFile(dir + "/token", "ya29.tok\n"); // as a token helper prints it
        std::string script;
        for (const std::string& step : steps) {
            script += step + "\n";
        }
        writeFile(dir + "/script.txt", script);
        pid_t server = startPopServer(dir, {"--port", "995", "--cert", certs.server.cert, "--key",
                                            certs.server.key, "--tls-implicit", "--script",
                                            dir + "/script.txt", "--timeout", "20"});
        EXPECT_GT(server, 0) << readFile(dir + "/popserver.err");
        if (server <= 0) {
            return {};
        }
        std::vector<std::string> argv{suiteProgram("quorbel"), "--ca-file=" + certs.caFile};
        for (std::string option : options) {
            if (std::size_t at = option.find("{dir}"); at != std::string::npos) {
                option.replace(at, 5, dir);
            }
            argv.push_back(option);
        }
        argv.insert(argv.end(), {"-s", "pop3s://localhost", user, password});
        std::vector<std::string> env = popserverEnv(dir);
        env.insert(env.end(), {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir});
        ProcessRun run;
        run.argv = argv;
        run.env = env;
        run.input = kMessage;
        ProcessResult r = runProcess(run);
        waitPopServer(server, 30);
        return r;
    }
};

const char* const kRfcGreeting = "send +OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
const std::string kPlainAliceSecret = "AGFsaWNlAHNlY3JldA=="; // NUL alice NUL secret
const std::string kXoauth2AliceTok = "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LnRvawEB";
const std::string kBearerAliceTok = "bixhPWFsaWNlLAFhdXRoPUJlYXJlciB5YTI5LnRvawEB";
const std::string kXoauth2Error = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=";

// The steps of a CAPA answer with these lines.
std::vector<std::string> capa(const std::vector<std::string>& lines) {
    std::vector<std::string> steps = {"expect CAPA\\r", "send +OK"};
    for (const std::string& line : lines) {
        steps.push_back("send " + line);
    }
    steps.push_back("send .");
    return steps;
}

// After the login: the message by XTND XMIT, and QUIT.
const std::vector<std::string> kSendAndQuit = {
    "send +OK logged in", "expect xtnd xmit\\r", "send +OK send it", "expect-until .\\r",
    "send +OK accepted",  "expect quit\\r",      "send +OK bye",     "close"};

struct Row {
    const char* name;
    std::vector<std::string> options; // before -s; "{dir}" stands for the case's folder
    std::string user;
    std::string password; // the PASSWORD word
    std::string secret;   // what must never be seen: the password or the command's token
    std::vector<std::vector<std::string>> script;
    QuorbelExit exit;
    std::vector<std::string> errParts; // in this order on standard error
};

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> steps;
    for (const auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

TEST_F(LoginProcess, EachMechanismOverTls) {
    const Row rows[] = {
        {"PLAIN by itself when CAPA lists no USER",
         {},
         "alice",
         "secret",
         "secret",
         {{"send +OK ready"},
          capa({"SASL PLAIN LOGIN"}),
          {"expect AUTH PLAIN\\r", "send + ", "expect " + kPlainAliceSecret + "\\r"},
          kSendAndQuit},
         kExitOk,
         {}},
        {"LOGIN asked for",
         {"--auth=login"},
         "alice",
         "secret",
         "secret",
         {{"send +OK ready"},
          capa({"USER", "SASL PLAIN LOGIN"}),
          {"expect AUTH LOGIN\\r", "send + VXNlcm5hbWU6", "expect YWxpY2U=\\r",
           "send + UGFzc3dvcmQ6", "expect c2VjcmV0\\r"},
          kSendAndQuit},
         kExitOk,
         {}},
        {"XOAUTH2 with the token of a password command",
         {"--auth=xoauth2", "--password-command=cat {dir}/token"},
         "alice",
         "-",
         "ya29.tok",
         {{"send +OK ready"},
          capa({"USER", "SASL XOAUTH2"}),
          {"expect AUTH XOAUTH2\\r", "send + ", "expect " + kXoauth2AliceTok + "\\r"},
          kSendAndQuit},
         kExitOk,
         {}},
        {"OAUTHBEARER",
         {"--auth=oauthbearer", "--password-command=cat {dir}/token"},
         "alice",
         "-",
         "ya29.tok",
         {{"send +OK ready"},
          capa({"SASL OAUTHBEARER"}),
          {"expect AUTH OAUTHBEARER\\r", "send +", "expect " + kBearerAliceTok + "\\r"},
          kSendAndQuit},
         kExitOk,
         {}},
        {"APOP with the example of RFC 1939",
         {"--auth=apop"},
         "mrose",
         "tanstaaf",
         "tanstaaf",
         {{kRfcGreeting},
          capa({"USER"}),
          {"expect APOP mrose c4c9334bac560ecc979e58001b3e22fb\\r"},
          kSendAndQuit},
         kExitOk,
         {}},
        {"XOAUTH2 token refused: the error challenge gets an empty line",
         {"--auth=xoauth2", "--password-command=cat {dir}/token"},
         "alice",
         "-",
         "ya29.tok",
         {{"send +OK ready"},
          capa({"SASL XOAUTH2"}),
          {"expect AUTH XOAUTH2\\r", "send + ", "expect " + kXoauth2AliceTok + "\\r",
           "send + " + kXoauth2Error, "expect \\r", "send -ERR [AUTH] Invalid credentials",
           "expect-close"}},
         kExitAuth,
         {"   AUTH XOAUTH2 failed.\n", "-ERR [AUTH] Invalid credentials",
          R"(The server's reason: {"status":"401","schemes":"Bearer"})"}},
        {"password refused by a server that offers OAuth2",
         {},
         "alice",
         "secret",
         "secret",
         {{"send +OK ready"},
          capa({"USER", "SASL XOAUTH2 OAUTHBEARER"}),
          {"expect user alice\\r", "send +OK", "expect pass secret\\r",
           "send -ERR [AUTH] Web login required", "expect-close"}},
         kExitPass,
         {"   PASS failed.\n", "-ERR [AUTH] Web login required",
          "may need a token in place of the password"}},
        {"no login in common",
         {},
         "alice",
         "secret",
         "secret",
         {{"send +OK ready"}, capa({"SASL XOAUTH2 OAUTHBEARER"}), {"expect-close"}},
         kExitAuthUnavailable,
         {"SASL mechanisms offered: XOAUTH2 OAUTHBEARER", "may need a token"}},
        {"APOP without a time stamp in the greeting",
         {"--auth=apop"},
         "alice",
         "secret",
         "secret",
         {{"send +OK ready"}, capa({"USER"}), {"expect-close"}},
         kExitApopTimestamp,
         {"time stamp"}},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = makeTestDir("loginproc" + std::to_string(number++));
        ProcessResult r =
            sendOverScript(dir, joined(row.script), row.options, row.user, row.password);

        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        if (row.errParts.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(inOrder(r.err, row.errParts)) << r.err;
        }
        EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
        std::string trace = readFile(dir + "/quorbel.dbg");
        EXPECT_THAT(trace, Not(HasSubstr(row.secret)));
        for (const std::string& encoded :
             {kPlainAliceSecret, kXoauth2AliceTok, kBearerAliceTok, std::string("c2VjcmV0"),
              std::string("c4c9334bac560ecc979e58001b3e22fb")}) {
            EXPECT_THAT(trace, Not(HasSubstr(encoded)));
        }
        std::string wire = popserverWire(dir);
        EXPECT_THAT(wire, Not(HasSubstr(row.secret)));
        EXPECT_THAT(wire, Not(HasSubstr(row.user)));
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
}

// A login refused with a response code (RFC 2449 section 8, RFC 3206) at each step where a
// server may refuse it: the passing codes end with codes of their own and say that nothing of
// the account is wrong; [AUTH], [SYS/PERM] and a refusal without a code stay as they were.
TEST_F(LoginProcess, ResponseCodesAtEachLoginStep) {
    const struct {
        const char* reply;   // after "-ERR "
        QuorbelExit passing; // kExitOk: the refusal stays permanent
        const char* says;
    } codes[] = {
        {"[IN-USE] Mailbox is locked by another POP3 session", kExitInUse,
         "another session holds the mailbox"},
        {"[LOGIN-DELAY] Attempt to log in within the minimum login delay interval", kExitLoginDelay,
         "the last login was too recent"},
        {"[SYS/TEMP] Temporary authentication failure", kExitSysTemp, "passing fault"},
        {"[AUTH] Authentication failed.", kExitOk, "Check the user name and the password."},
        {"[SYS/PERM] Account disabled", kExitOk, "Check the user name and the password."},
        {"Authentication failed.", kExitOk, "Check the user name and the password."},
    };
    const std::string refused = "send -ERR {reply}";
    const struct {
        const char* name;
        std::vector<std::string> capa;
        std::vector<std::string> steps; // "{reply}" is the refusal
        QuorbelExit permanent;
        const char* failed;
    } places[] = {
        {"USER",
         {"USER"},
         {"expect user alice\\r", refused, "expect-close"},
         kExitUser,
         "   USER failed.\n"},
        {"USER pipelined with PASS",
         {"USER", "PIPELINING"},
         {"expect user alice\\r", "expect pass secret\\r", refused, "send -ERR USER first",
          "expect-close"},
         kExitUser,
         "   USER failed.\n"},
        {"PASS pipelined with USER",
         {"USER", "PIPELINING"},
         {"expect user alice\\r", "expect pass secret\\r", "send +OK", refused, "expect-close"},
         kExitPass,
         "   PASS failed.\n"},
        {"PASS alone",
         {"USER"},
         {"expect user alice\\r", "send +OK", "expect pass secret\\r", refused, "expect-close"},
         kExitPass,
         "   PASS failed.\n"},
        {"AUTH",
         {"SASL PLAIN"},
         {"expect AUTH PLAIN\\r", "send + ", "expect " + kPlainAliceSecret + "\\r", refused,
          "expect-close"},
         kExitAuth,
         "   AUTH PLAIN failed.\n"},
    };
    int number = 0;
    for (const auto& place : places) {
        for (const auto& code : codes) {
            SCOPED_TRACE(std::string(place.name) + ": -ERR " + code.reply);
            std::vector<std::string> script = {"send +OK ready"};
            for (const std::string& line : capa(place.capa)) {
                script.push_back(line);
            }
            for (std::string step : place.steps) {
                if (std::size_t at = step.find("{reply}"); at != std::string::npos) {
                    step.replace(at, 7, code.reply);
                }
                script.push_back(step);
            }
            std::string dir = makeTestDir("logincode" + std::to_string(number++));
            ProcessResult r = sendOverScript(dir, script, {}, "alice", "secret");

            QuorbelExit expected = code.passing != kExitOk ? code.passing : place.permanent;
            EXPECT_EQ(r.exitCode, expected) << r.err;
            EXPECT_TRUE(inOrder(r.err, {place.failed,
                                        std::string("   The server answered: -ERR ") + code.reply,
                                        code.says}))
                << r.err;
            EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
#ifndef SUITE_NOTRACE
            EXPECT_THAT(readFile(dir + "/quorbel.dbg"),
                        HasSubstr("failed (rc=" + std::to_string(expected) + ")"));
#endif
            if (!HasFailure()) {
                removeTree(dir);
            }
        }
    }
}

// A password command that fails ends the pass before any connection: with no server to reach,
// a connect would end with 14 instead.
// Whether a process still runs after a signal that ends it had time to land: neither gone nor
// left as a zombie (whoever adopted it reaps it in its own time).
bool processRuns(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
            return false;
        }
        ::usleep(20 * 1000);
    }
    return true;
}

TEST_F(LoginProcess, FailingPasswordCommandSendsNothing) {
    const struct {
        std::string command;
        const char* whyPart;
        bool sigchldIgnored; // started the way some service managers start programs
    } cases[] = {
        {"--password-command=exit 3", "ended with status 3", false},
        {"--password-command=echo", "first line of the password command is empty", false},
        {"--password-command=exit 3", "ended with status 3", true},
        // At the time-out the command's whole group is ended: a helper it started would hold
        // quorbel's standard error, and a caller reading it, long after quorbel has ended.
        {"--password-command=sleep 30 & echo $! >{dir}/helper.pid; wait",
         "did not finish within 1 seconds", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string dir = makeTestDir("loginpwcmd");
        std::vector<std::string> env = popserverEnv(dir);
        env.insert(env.end(), {"QUORBEL=" + dir, "XDG_RUNTIME_DIR=" + dir});
        std::string command = c.command;
        if (std::size_t at = command.find("{dir}"); at != std::string::npos) {
            command.replace(at, 5, dir);
        }
        ProcessRun run;
        if (c.sigchldIgnored) {
            run.argv = {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 99"};
        }
        run.argv.insert(run.argv.end(), {suiteProgram("quorbel"), "--timeout=1", command, "-s",
                                         "pop3s://localhost", "alice", "-"});
        run.env = env;
        run.input = kMessage;
        run.timeoutSeconds = 20;
        ProcessResult r = runProcess(run);
        EXPECT_EQ(r.exitCode, kExitPasswordCommand) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.whyPart));
        if (fileExists(dir + "/helper.pid")) {
            pid_t helper = static_cast<pid_t>(std::atol(readFile(dir + "/helper.pid").c_str()));
            ASSERT_GT(helper, 0);
            EXPECT_FALSE(processRuns(helper));
            ::kill(helper, SIGKILL);
        }
        removeTree(dir);
    }
}

} // namespace
