// tests/app/pelwin_oauth2_test.cpp — pelwin --oauth2: the mailer line it writes sends
// with the token that quorbel --oauth2-authorize stored, when the mail reader runs it.
#include "platform/profile.h"
#include "sasl/authcodec.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// The user's name ties the parts together: it is in the mailer line, in the name of the token file
// and in the login the server expects, and all three have to agree.
const std::string kUser = "jdoe@gmail.com";
const std::string kToken = "ya29.stored-access";
const char* const kLetter = "From: Jane Doe <jdoe@gmail.com>\nTo: bob@example.net\n"
                            "Subject: lunch\n\nAt one?\n";

// Each test works in a directory of its own that takes the profile, the token store and the
// server's files. The field server is above 0 only while a test server may still be running.
class PelwinOauth2Test : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("pelwinoauth"); }
    void TearDown() override {
        // Reached with a live server when an assertion left the test early; otherwise the test has
        // already waited for it and set the field back.
        if (server > 0) {
            stopPopServer(server);
        }
        // After a failure the directory stays, with the script and the server's output in it for a
        // look.
        if (!HasFailure()) {
            removeTree(dir);
        }
    }
    ProcessResult pelwin(std::vector<std::string> words) const {
        ProcessRun run;
        run.argv = {suiteProgram("pelwin")};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        // The tests name the profile as plain "vrl.ini", which lands in the test directory only
        // because pelwin is started there.
        run.cwd = dir;
        return runProcess(run);
    }
    std::string mailerOptions() const {
        HINI hini = PrfOpenProfile(0, (dir + "/vrl.ini").c_str());
        char value[1024];
        // The default text "-Unknown-" keeps a missing key apart from one that was written empty.
        PrfQueryProfileString(hini, "VRL", "Mailer Options", "-Unknown-", value, sizeof value);
        PrfCloseProfile(hini);
        return value;
    }

    std::string dir;
    pid_t server = -1;
};

TEST_F(PelwinOauth2Test, MailerLineSendsWithTheStoredToken) {
    TestCerts certs;
    std::string why;
    ::mkdir((dir + "/certs").c_str(), 0700);
    ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
    ProcessResult written = pelwin(
        {"--ca-file=" + certs.caFile, "--oauth2", "vrl.ini", "smtps://localhost", kUser, "-"});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out + written.err, "");
    // The options must come out ahead of "-s", since quorbel takes only the words before the mode
    // word as options.
    EXPECT_EQ(mailerOptions(),
              "--ca-file=" + certs.caFile + " --oauth2 -s smtps://localhost " + kUser + " -");

    // The token that an authorization stored, still fresh: no refresh, so no token endpoint.
    std::string store = dir + "/config/quorbel";
    ::mkdir((dir + "/config").c_str(), 0700);
    ::mkdir(store.c_str(), 0700);
    store += "/oauth2-" + kUser + ".json";
    // The expiry lies an hour ahead, so the stored token is to be used as it is. The test starts
    // nothing on port 8443, where the refresh token would have to be sent.
    writeFile(store, "{\"format\":1,\"user\":\"" + kUser +
                         "\",\"provider\":\"https://127.0.0.1:8443\",\"token_endpoint\":"
                         "\"https://127.0.0.1:8443/token\",\"client_id\":\"test-client\","
                         "\"scope\":\"https://mail.google.com/\",\"ca_file\":\"" +
                         certs.caFile + "\",\"access_token\":\"" + kToken +
                         "\",\"refresh_token\":\"1//stored-refresh\",\"access_expires\":" +
                         std::to_string(std::time(nullptr) + 3600) + "}\n");
    ::chmod(store.c_str(), 0600);
    // The server offers XOAUTH2 alone and goes on to 235 only after the very response that user
    // and stored token encode to. The letter is taken up to the lone dot, and QUIT has to follow
    // it.
    writeFile(dir + "/script.txt",
              "send 220 smtp.test ESMTP\nexpect-any\nsend 250-smtp.test\nsend 250 AUTH XOAUTH2\n"
              "expect AUTH XOAUTH2 " +
                  saslXoauth2Response(kUser, kToken) +
                  "\\r\nsend 235 2.7.0 Accepted\nexpect-any\nsend 250 2.1.0 Ok\nexpect-any\n"
                  "send 250 2.1.5 Ok\nexpect DATA\\r\nsend 354 Go ahead\nexpect-until .\\r\n"
                  "send 250 2.0.0 Ok: queued\nexpect QUIT\\r\nsend 221 2.0.0 Bye\nclose\n");
    // The mailer line names no port, so the server is set up for 465, the usual port of smtps,
    // with TLS from the first byte.
    server = startPopServer(dir, {"--script", dir + "/script.txt", "--port", "465", "--cert",
                                  certs.server.cert, "--key", certs.server.key, "--tls-implicit",
                                  "--timeout", "30"});
    ASSERT_GT(server, 0) << readFile(dir + "/popserver.err");

    // The mail reader runs the mailer with its options split at blanks, the letter on input.
    ProcessRun reader;
    reader.argv = {suiteProgram("quorbel")};
    // Reading by >> splits at any white space and knows no quotes, so the path of the certificate
    // file must hold no blank.
    std::istringstream words(mailerOptions());
    for (std::string word; words >> word;) {
        reader.argv.push_back(word);
    }
    reader.env = popserverEnv(dir);
    // The configuration directory is the parent of the "quorbel" directory made above; this is how
    // the program finds the stored token.
    reader.env.insert(reader.env.end(),
                      {"XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir});
    // A QUORBEL variable set where the tests are run must not reach the program.
    reader.unsetEnv = {"QUORBEL"};
    reader.input = kLetter;
    ProcessResult sent = runProcess(reader);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    waitPopServer(server, 20);
    // The server has ended by itself, and TearDown must not stop a process number that is no
    // longer ours.
    server = -1;
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir);
    EXPECT_NE(popserverReceived(dir).find("Subject: lunch"), std::string::npos);
}

// --oauth2 names the token as the secret: a password word, or a password command beside it,
// is refused before the profile is touched.
TEST_F(PelwinOauth2Test, Oauth2WithAnotherSecretIsRefused) {
    // All rows share one directory, so a profile written by one of them would make the check at
    // the end of the loop fail for the later ones too.
    const struct {
        std::vector<std::string> words;
        std::string why;
    } cases[] = {
        {{"--oauth2", "vrl.ini", "smtps://smtp.gmail.com", kUser, "hunter2"},
         "pelwin: with --oauth2 the password must be \"-\": quorbel sends with the stored token "
         "of the user\n"},
        {{"--oauth2", "vrl.ini", "smtps://smtp.gmail.com", kUser, "*"},
         "pelwin: with --oauth2 the password must be \"-\": quorbel sends with the stored token "
         "of the user\n"},
        {{"--password-command=token", "--oauth2", "vrl.ini", "smtps://smtp.gmail.com", kUser, "-"},
         "pelwin: give --oauth2 or --password-command=, not both: --oauth2 sends with the token "
         "that quorbel --oauth2-authorize stored\n"},
    };
    for (const auto& c : cases) {
        // The last word tells the rows apart: "hunter2", "*" and "-".
        SCOPED_TRACE(c.words[c.words.size() - 1]);
        ProcessResult r = pelwin(c.words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.why);
        EXPECT_EQ(r.out.rfind("Usage: pelwin inifile host user password\n", 0), 0u) << r.out;
        EXPECT_FALSE(fileExists(dir + "/vrl.ini"));
    }
}

} // namespace
