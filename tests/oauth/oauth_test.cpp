// tests/oauth/oauth_test.cpp — the pure parts of oauth/: PKCE and its encodings, the endpoints'
// answers, the trace mask, and the token store's file, checks and lock.
#include "oauth/grantreply.h"
#include "oauth/httpclient.h"
#include "oauth/oautherror.h"
#include "oauth/pkce.h"
#include "oauth/tokenstore.h"
#include "suitelimits.h"
#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares with a published vector, so the digest and its encoding are checked in one go: a
// 32-byte SHA-256 digest gives 43 base64url characters, and a trailing = would fail the
// comparison.
TEST(Pkce, ChallengeOfTheRfcExample) {
    // RFC 7636 appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifierIsLongEnoughAndUnreserved) {
    Secret first;
    Secret second;
    // ASSERT rather than EXPECT, because the checks below read text that a failed call may not
    // have filled.
    ASSERT_TRUE(pkceRandomText(48, first));
    ASSERT_TRUE(pkceRandomText(48, second));
    // The argument counts random bytes, not characters: 48 bytes are 16 groups of 3, each encoded
    // as 4 characters, giving 64 with no padding.
    EXPECT_EQ(first.text().size(), 64u); // RFC 7636 section 4.1: 43 to 128
    // The set is the unreserved characters of a URL, so a verifier made of them can go into a form
    // body unchanged.
    EXPECT_EQ(first.text().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789-._~"),
              std::string::npos);
    // Two draws of 48 random bytes practically cannot collide, so equality here means a constant
    // or restarted generator.
    EXPECT_NE(first.text(), second.text());
}

TEST(Pkce, UrlEncodingBothWays) {
    // The bytes are chosen to hit both characters that differ from plain base64: fb ff splits into
    // the six-bit values 62, 63 and 60, which are -, _ and 8. Plain base64 would give +/8=
    // instead.
    EXPECT_EQ(pkceBase64Url("\xfb\xff"), "-_8");
    // Encoding works on bytes, so the two UTF-8 bytes of é become two escapes. A space becomes
    // %20, not +, and ~ stays because it is unreserved.
    EXPECT_EQ(pkceUrlEncode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
    std::string out;
    // The decoder accepts more than the encoder writes: + as a space and lower-case hex digits, as
    // form-encoded data may contain.
    ASSERT_TRUE(pkceUrlDecode("a+b%26c%3d", out));
    EXPECT_EQ(out, "a b&c=");
    // A cut-off escape and one with non-hex digits must both fail the call instead of being passed
    // through as literal text.
    EXPECT_FALSE(pkceUrlDecode("a%2", out));
    EXPECT_FALSE(pkceUrlDecode("a%zz", out));
}

// Shows that the shape depends on the body as well as the status: a 200 can be malformed, a 400
// with an error member is an ordinary OAuth2 error, and a 503 without one is malformed.
TEST(GrantReply, TokenAnswers) {
    struct Row {
        const char* name;
        long status;
        std::string body;
        ReplyShape shape;
        const char* whyPart; // malformed: part of `why`; error: the error code
    };
    // The first row must stay first, since rows[0] is read again after the loop. The second row
    // has no refresh token and still counts as tokens, so that member is optional.
    const Row rows[] = {
        {"tokens", 200,
         R"({"access_token":"A1","token_type":"Bearer","expires_in":3599,"refresh_token":"R1"})",
         ReplyShape::tokens, ""},
        {"lower-case bearer, expiry as digits", 200,
         R"({"access_token":"A1","token_type":"bearer","expires_in":"60"})", ReplyShape::tokens,
         ""},
        {"an OAuth2 error", 400, R"({"error":"invalid_grant","error_description":"gone"})",
         ReplyShape::error, "invalid_grant"},
        {"not JSON", 200, "<html>", ReplyShape::malformed, "not a JSON object"},
        {"a JSON array", 200, "[1]", ReplyShape::malformed, "not a JSON object"},
        {"no access token", 200, R"({"token_type":"Bearer"})", ReplyShape::malformed,
         "no access_token"},
        {"another token type", 200, R"({"access_token":"A1","token_type":"mac"})",
         ReplyShape::malformed, "Bearer"},
        {"negative expiry", 200, R"({"access_token":"A1","expires_in":-5})", ReplyShape::malformed,
         "expires_in"},
        {"refresh token not a string", 200, R"({"access_token":"A1","refresh_token":7})",
         ReplyShape::malformed, "refresh_token"},
        {"server error without OAuth2 error", 503, R"({"message":"down"})", ReplyShape::malformed,
         "HTTP 503"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TokenReply reply;
        std::string why;
        // A wrong shape ends the whole test, because the branches below check fields that belong
        // to the expected shape.
        ASSERT_EQ(grantReadTokens(row.status, row.body, reply, why), row.shape) << why;
        if (row.shape == ReplyShape::tokens) {
            EXPECT_EQ(reply.access.text(), "A1");
        } else if (row.shape == ReplyShape::error) {
            EXPECT_EQ(reply.error, row.whyPart);
            EXPECT_EQ(reply.errorText, "gone");
        } else {
            EXPECT_THAT(why, HasSubstr(row.whyPart));
        }
    }
    // Refresh token and expiry are checked outside the loop because the two successful rows differ
    // in them: the other one has no refresh token and expires in 60.
    TokenReply full;
    std::string why;
    grantReadTokens(200, rows[0].body, full, why);
    EXPECT_EQ(full.refresh.text(), "R1");
    EXPECT_EQ(full.expiresIn, 3599);
}

// A usable device answer is also reported as ReplyShape::tokens, although it carries codes and an
// address rather than tokens. The first body spells the member verification_url, where RFC 8628
// has verification_uri; both must fill verificationUri.
TEST(GrantReply, DeviceAnswers) {
    DeviceReply google;
    std::string why;
    ASSERT_EQ(grantReadDevice(200,
                              R"({"device_code":"D","user_code":"ABCD-EFGH","verification_url":)"
                              R"("https://www.google.com/device","expires_in":1800,"interval":5})",
                              google, why),
              ReplyShape::tokens)
        << why;
    EXPECT_EQ(google.verificationUri, "https://www.google.com/device");
    EXPECT_EQ(google.interval, 5);
    // The address is shown to the user to open, so a plain http one makes the answer malformed.
    DeviceReply plain;
    EXPECT_EQ(grantReadDevice(200,
                              R"({"device_code":"D","user_code":"U","verification_uri":)"
                              R"("http://evil.example/","expires_in":60})",
                              plain, why),
              ReplyShape::malformed);
    // Polling once a day for a code that lives 60 seconds could not work; an interval of 86400
    // makes the answer malformed.
    DeviceReply slow;
    EXPECT_EQ(grantReadDevice(200,
                              R"({"device_code":"D","user_code":"U","verification_uri":)"
                              R"("https://x.example/","expires_in":60,"interval":86400})",
                              slow, why),
              ReplyShape::malformed);
}

TEST(HttpTrace, MasksEveryTokenMember) {
    std::string masked = httpMaskedBody(
        R"({"access_token":"A-secret","refresh_token":"R-secret","id_token":"I-secret",)"
        R"("device_code":"D-secret","expires_in":3600,"user_code":"SHOWN"})");
    for (const char* secret : {"A-secret", "R-secret", "I-secret", "D-secret"}) {
        EXPECT_THAT(masked, Not(HasSubstr(secret)));
    }
    // The user code is meant to be displayed, so it stays readable in the trace.
    EXPECT_THAT(masked, HasSubstr("SHOWN"));
    EXPECT_THAT(masked, HasSubstr("\"access_token\":\"********\""));
    // Without JSON members there is nothing to mask selectively, so the whole text is replaced by
    // its length: 12 characters of name, one = and 8 of value make 21.
    EXPECT_EQ(httpMaskedBody("access_token=A-secret"), "(not a JSON object, 21 bytes)");
}

// Points XDG_CONFIG_HOME at a new directory for each test, which keeps the store away from the
// real configuration. The variable belongs to the whole process, so these tests must not run in
// parallel threads.
class TokenStore : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("tokenstore");
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    // Runs even when an ASSERT has left the test body early, so the directory is removed then too.
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        removeTree(dir);
    }
    static StoredToken sample() {
        StoredToken token;
        token.user = "alice@example.org";
        token.provider = "microsoft";
        token.tokenEndpoint = "https://login.example/token";
        token.clientId = "cid";
        token.clientSecret = Secret("csecret");
        token.scope = "mail offline_access";
        token.access = Secret("access-1");
        token.accessExpires = 1'900'000'000;
        token.refresh = Secret("refresh-1");
        return token;
    }
    std::string dir;
};

TEST_F(TokenStore, FileNameKeepsTheAccountReadable) {
    EXPECT_EQ(storeFileName("alice@example.org"), "oauth2-alice@example.org.json");
    // The name must remain a single path component: slashes become %2F, and the leading dot
    // becomes %2E while the second dot stays.
    EXPECT_EQ(storeFileName("../x y/"), "oauth2-%2E.%2Fx%20y%2F.json");
    EXPECT_EQ(storeFolder(), dir + "/quorbel");
}

TEST_F(TokenStore, WrittenPrivatelyAndReadBack) {
    {
        // The block ends the writing session before the file is inspected and opened again, so the
        // second open does not meet a lock still held by the first. Passing true lets the open
        // succeed although the folder does not exist yet.
        StoreSession session;
        ASSERT_EQ(storeOpen("alice@example.org", true, session), OauthStatus::ok);
        ASSERT_EQ(storeWrite(session, sample()), OauthStatus::ok);
    }
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat((dir + "/quorbel").c_str(), &folder), 0);
    ASSERT_EQ(::stat((dir + "/quorbel/oauth2-alice@example.org.json").c_str(), &file), 0);
    // The mask drops the file type bits that st_mode also holds. These exact modes matter because
    // storeOpen and storeRead refuse looser ones, so a store written otherwise could not be read
    // back.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    StoreSession session;
    ASSERT_EQ(storeOpen("alice@example.org", false, session), OauthStatus::ok);
    StoredToken back;
    ASSERT_EQ(storeRead(session, back), OauthStatus::ok);
    EXPECT_EQ(back.access.text(), "access-1");
    EXPECT_EQ(back.refresh.text(), "refresh-1");
    EXPECT_EQ(back.clientSecret.text(), "csecret");
    EXPECT_EQ(back.accessExpires, 1'900'000'000);
    EXPECT_EQ(back.scope, "mail offline_access");
}

// Each refused row departs from the good one in a single respect, so a refusal can be traced to
// that difference. Loose permissions and bad content share the status storeUnsafe.
TEST_F(TokenStore, UnsafeOrDamagedStoresAreRefused) {
    const std::string folder = dir + "/quorbel";
    const std::string file = folder + "/oauth2-bob.json";
    struct Row {
        const char* name;
        std::string text;
        unsigned fileMode;
        unsigned folderMode;
        OauthStatus status;
    };
    const std::string good = R"({"format":1,"user":"bob","provider":"p","token_endpoint":)"
                             R"("https://t.example/","client_id":"c","scope":"s",)"
                             R"("access_token":"a","access_expires":1,"refresh_token":"r"})";
    const Row rows[] = {
        {"a good file", good, 0600, 0700, OauthStatus::ok},
        {"readable by others", good, 0644, 0700, OauthStatus::storeUnsafe},
        {"a folder others may enter", good, 0600, 0755, OauthStatus::storeUnsafe},
        {"not JSON", "{\"format\":1,", 0600, 0700, OauthStatus::storeUnsafe},
        {"no refresh token",
         R"({"format":1,"user":"bob","provider":"p","token_endpoint":)"
         R"("https://t.example/","client_id":"c","scope":"s",)"
         R"("access_token":"a","access_expires":1})",
         0600, 0700, OauthStatus::storeUnsafe},
        {"a plain-http endpoint",
         R"({"format":1,"user":"bob","provider":"p","token_endpoint":)"
         R"("http://t.example/","client_id":"c","scope":"s",)"
         R"("access_token":"a","access_expires":1,"refresh_token":"r"})",
         0600, 0700, OauthStatus::storeUnsafe},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // mkdir fails on an existing folder, so the previous round's must go first. Modes are set
        // with chmod afterwards because the umask would filter those given at creation.
        removeTree(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        writeFile(file, row.text);
        ::chmod(file.c_str(), row.fileMode);
        ::chmod(folder.c_str(), row.folderMode);
        StoreSession session;
        // Either step may refuse, and the row does not say which: the read is tried after a
        // successful open, and the last status is compared.
        OauthStatus status = storeOpen("bob", false, session);
        if (status == OauthStatus::ok) {
            StoredToken token;
            status = storeRead(session, token);
        }
        EXPECT_EQ(status, row.status);
    }
}

TEST_F(TokenStore, SymbolicLinkAndMissingFile) {
    const std::string folder = dir + "/quorbel";
    StoreSession missing;
    // Opening with false must not create the folder; its absence simply means that the account has
    // no grant.
    EXPECT_EQ(storeOpen("carol", false, missing), OauthStatus::notAuthorized); // no folder yet
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    StoreSession none;
    // With the folder present the open succeeds even without a token file, and the read is what
    // reports notAuthorized.
    ASSERT_EQ(storeOpen("carol", false, none), OauthStatus::ok);
    StoredToken token;
    EXPECT_EQ(storeRead(none, token), OauthStatus::notAuthorized);
    writeFile(dir + "/elsewhere.json", "{}");
    ASSERT_EQ(::symlink((dir + "/elsewhere.json").c_str(), (folder + "/oauth2-dave.json").c_str()),
              0);
    StoreSession linked;
    // The session for carol is still open here, so sessions for two accounts must be able to exist
    // side by side.
    ASSERT_EQ(storeOpen("dave", false, linked), OauthStatus::ok);
    // A link is refused as unsafe rather than followed or treated as a missing file, and that
    // shows at the read, not at the open.
    EXPECT_EQ(storeRead(linked, token), OauthStatus::storeUnsafe);
}

// A refusal prints nothing: its words wait for the step's end, which hands them over once, in the
// order they arose, with the errno behind them; the next step begins with none.
TEST_F(TokenStore, ARefusalsWordsComeBackWithTheStepsEnd) {
    const std::string folder = dir + "/quorbel";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writeFile(folder + "/oauth2-erin.json", "{}");
    ASSERT_EQ(::chmod((folder + "/oauth2-erin.json").c_str(), 0644), 0);
    oauthEnded(OauthStatus::ok); // what earlier tests in this process left
    ::testing::internal::CaptureStderr();
    StoreSession session;
    ASSERT_EQ(storeOpen("erin", false, session), OauthStatus::ok);
    StoredToken token;
    EXPECT_EQ(storeRead(session, token), OauthStatus::storeUnsafe);
    oauthSay(EACCES, "   a second word\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    OauthError ended = oauthEnded(OauthStatus::storeUnsafe);
    EXPECT_EQ(ended.kind, OauthStatus::storeUnsafe);
    EXPECT_EQ(ended.error, EACCES);
    EXPECT_EQ(ended.words, "   The token file " + folder +
                               "/oauth2-erin.json is not a plain file that only you may read and "
                               "write - remove it and authorize again with --oauth2-authorize\n"
                               "   a second word\n");
    OauthError next = oauthEnded(OauthStatus::ok);
    EXPECT_EQ(next.words, "");
    EXPECT_EQ(next.error, 0);
}

// The replacement takes its room on the disk when it is made, before any token is asked for,
// and becomes the account's file only when its text is whole.
TEST_F(TokenStore, TheReplacementTakesItsRoomFirst) {
    const std::string file = dir + "/quorbel/oauth2-alice@example.org.json";
    const std::string replacement = dir + "/quorbel/.oauth2-alice@example.org.json.new";
    StoreSession session;
    ASSERT_EQ(storeOpen("alice@example.org", true, session), OauthStatus::ok);
    ASSERT_EQ(storeWrite(session, sample()), OauthStatus::ok);
    {
        StoreReplacement made;
        ASSERT_EQ(storeReserve(session, kOauthStoreFileLimit, made), 0);
        struct stat st {};
        ASSERT_EQ(::stat(replacement.c_str(), &st), 0);
        EXPECT_GE(static_cast<std::size_t>(st.st_blocks) * 512, kOauthStoreFileLimit);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fileExists(replacement)) << "a replacement not used is removed";
    StoreReplacement made;
    ASSERT_EQ(storeReserve(session, kOauthStoreFileLimit, made), 0);
    StoredToken next = sample();
    next.access = Secret("access-2");
    ASSERT_EQ(storeCommit(session, made, next), 0);
    EXPECT_FALSE(fileExists(replacement));
    std::string text = readFile(file);
    EXPECT_THAT(text, HasSubstr("\"access_token\": \"access-2\""));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), text.size()) << "the room left is given back";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A write that fails after the room was taken (the disk refuses the bytes, or the tokens are
// longer than a token file may be) leaves the account's file as it was and nothing beside it.
TEST_F(TokenStore, AWriteThatFailsLeavesTheFileAsItWas) {
    struct Row {
        const char* name;
        std::size_t accessLength; // of the new access token
        rlim_t fileSizeLimit;     // RLIMIT_FSIZE while the replacement is written
        int error;
    };
    const Row rows[] = {
        {"the disk refuses the bytes", 100, 64, EFBIG},
        {"tokens longer than a token file", kOauthStoreFileLimit, RLIM_INFINITY, EFBIG},
    };
    const std::string file = dir + "/quorbel/oauth2-alice@example.org.json";
    const std::string replacement = dir + "/quorbel/.oauth2-alice@example.org.json.new";
    ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreSession session;
        ASSERT_EQ(storeOpen("alice@example.org", true, session), OauthStatus::ok);
        ASSERT_EQ(storeWrite(session, sample()), OauthStatus::ok);
        std::string before = readFile(file);
        {
            StoreReplacement made;
            ASSERT_EQ(storeReserve(session, kOauthStoreFileLimit, made), 0);
            StoredToken next = sample();
            next.access = Secret(std::string(row.accessLength, 'a'));
            rlimit saved{};
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit limit = saved;
            limit.rlim_cur = row.fileSizeLimit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            int error = storeCommit(session, made, next);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            EXPECT_EQ(error, row.error);
        }
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(fileExists(replacement));
        StoredToken back;
        ASSERT_EQ(storeRead(session, back), OauthStatus::ok);
        EXPECT_EQ(back.access.text(), "access-1");
    }
    ::signal(SIGXFSZ, SIG_DFL);
}

// The command printed to authorize again repeats how the grant was made, kept in the file;
// a file of an earlier version, without those members, gives the code grant and the scope as
// stored. Words a shell would change are quoted; the client secret is asked for, never shown.
TEST_F(TokenStore, TheAuthorizeCommandRepeatsTheGrant) {
    struct Row {
        const char* name;
        std::function<void(StoredToken&)> change;
        std::string command;
    };
    const Row rows[] = {
        {"the code grant with the provider's scope",
         [](StoredToken& t) {
             t.clientSecret.wipe();
             t.scopeGiven = false;
         },
         "quorbel --oauth2-authorize=microsoft --client-id=cid alice@example.org"},
        {"every option",
         [](StoredToken& t) {
             t.caFile = "/home/al ice/it's.pem";
             t.provider = "https://auth.example/";
             t.device = true;
             t.refreshInKeyring = true;
         },
         "quorbel --ca-file='/home/al ice/it'\\''s.pem' --oauth2-authorize=https://auth.example/ "
         "--client-id=cid --client-secret=- --oauth2-scope='mail offline_access' --device "
         "--oauth2-keyring alice@example.org"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoredToken token = sample();
        row.change(token);
        EXPECT_EQ(storeAuthorizeCommand(token), row.command);
        StoreSession session;
        ASSERT_EQ(storeOpen(token.user, true, session), OauthStatus::ok);
        ASSERT_EQ(storeWrite(session, token), OauthStatus::ok);
        StoredToken back;
        ASSERT_EQ(storeRead(session, back), OauthStatus::ok);
        EXPECT_EQ(storeAuthorizeCommand(back), row.command);
    }
    const std::string older = R"({"format":1,"user":"bob","provider":"google","token_endpoint":)"
                              R"("https://t.example/","client_id":"c","scope":"s p",)"
                              R"("access_token":"a","access_expires":1,"refresh_token":"r"})";
    // The folder is there: made by the rows above.
    writeFile(dir + "/quorbel/oauth2-bob.json", older);
    ::chmod((dir + "/quorbel/oauth2-bob.json").c_str(), 0600);
    StoreSession session;
    ASSERT_EQ(storeOpen("bob", false, session), OauthStatus::ok);
    StoredToken back;
    ASSERT_EQ(storeRead(session, back), OauthStatus::ok);
    EXPECT_EQ(storeAuthorizeCommand(back),
              "quorbel --oauth2-authorize=google --client-id=c --oauth2-scope='s p' bob");
}

} // namespace
