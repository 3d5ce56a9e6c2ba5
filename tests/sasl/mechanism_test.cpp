// tests/sasl/mechanism_test.cpp — the table of the logins: the bytes each SASL mechanism
// answers with, who speaks first, and how each cancels.
#include "sasl/authcodec.h"
#include "sasl/mechanism.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::vector<std::string> decodedAnswers(const SaslAnswers& answers) {
    std::vector<std::string> out;
    for (const Secret& answer : answers) {
        std::string bytes;
        EXPECT_TRUE(base64Decode(answer.text(), bytes)) << answer.text();
        out.push_back(bytes);
    }
    return out;
}

TEST(SaslMechanism, AnswersOfEachMechanism) {
    const struct {
        AuthMechanism mechanism;
        const char* saslName;
        const char* user;
        const char* secret;
        bool clientFirst;
        SaslCredential credential;
        std::vector<std::string> answers; // as the server decodes them
        const char* firstAnswer;          // the first answer as sent, when a vector gives it
        const char* cancel;
    } cases[] = {
        // RFC 4616 section 4, the first example: no authorization identity.
        {AuthMechanism::plain,
         "PLAIN",
         "tim",
         "tanstaaftanstaaf",
         true,
         SaslCredential::password,
         {"\0tim\0tanstaaftanstaaf"s},
         "AHRpbQB0YW5zdGFhZnRhbnN0YWFm",
         "*"},
        {AuthMechanism::plain,
         "PLAIN",
         "j\xc3\xb6rg",
         "p\xe4ss word",
         true,
         SaslCredential::password,
         {"\0j\xc3\xb6rg\0p\xe4ss word"s},
         nullptr,
         "*"},
        // "Username:" and "Password:", one answer each.
        {AuthMechanism::login,
         "LOGIN",
         "tim",
         "tanstaaf",
         false,
         SaslCredential::password,
         {"tim", "tanstaaf"},
         "dGlt",
         "*"},
        // The example of XOAUTH2's published description.
        {AuthMechanism::xoauth2,
         "XOAUTH2",
         "someuser@example.com",
         "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg",
         true,
         SaslCredential::token,
         {"user=someuser@example.com\x01"
          "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"},
         "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
         "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==",
         ""},
        // RFC 7628 section 4.1's user and token, without the optional host and port; RFC 5801
        // escapes ',' and '=' of the name.
        {AuthMechanism::oauthbearer,
         "OAUTHBEARER",
         "user@example.com",
         "vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==",
         true,
         SaslCredential::token,
         {"n,a=user@example.com,\x01"
          "auth=Bearer vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg==\x01\x01"},
         nullptr,
         "AQ=="},
        {AuthMechanism::oauthbearer,
         "OAUTHBEARER",
         "a,b=c",
         "t",
         true,
         SaslCredential::token,
         {"n,a=a=2Cb=3Dc,\x01"
          "auth=Bearer t\x01\x01"},
         nullptr,
         "AQ=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.saslName) + " for " + c.user);
        const SaslMechanism* row = saslMechanism(c.mechanism);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->saslName, c.saslName);
        EXPECT_EQ(row->clientFirst, c.clientFirst);
        EXPECT_EQ(row->credential, c.credential);
        EXPECT_EQ(saslTakesToken(c.mechanism), c.credential == SaslCredential::token);
        EXPECT_STREQ(row->cancel, c.cancel);
        ASSERT_NE(row->answers, nullptr);
        SaslAnswers answers = row->answers(c.user, c.secret);
        EXPECT_EQ(decodedAnswers(answers), c.answers);
        if (c.firstAnswer != nullptr) {
            EXPECT_EQ(answers.at(0).text(), c.firstAnswer);
        }
    }
}

// The OAUTHBEARER cancel answer is the single ^A of RFC 7628 section 3.2.3, in base64.
TEST(SaslMechanism, OauthbearerCancelIsOneControlA) {
    std::string bytes;
    ASSERT_TRUE(base64Decode(saslMechanism(AuthMechanism::oauthbearer)->cancel, bytes));
    EXPECT_EQ(bytes, "\x01");
}

// USER/PASS and APOP are POP3 commands, not SASL: no SASL name, no answers; automatic is a
// choice with no row at all.
TEST(SaslMechanism, OnlyTheSaslRowsAnswerChallenges) {
    for (AuthMechanism m : {AuthMechanism::user, AuthMechanism::apop}) {
        SCOPED_TRACE(saslMechanismName(m));
        const SaslMechanism* row = saslMechanism(m);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->saslName, "");
        EXPECT_EQ(row->answers, nullptr);
        EXPECT_FALSE(saslTakesToken(m));
    }
    EXPECT_EQ(saslMechanism(AuthMechanism::automatic), nullptr);
    EXPECT_STREQ(saslMechanismName(AuthMechanism::automatic), "automatic");
    EXPECT_FALSE(saslTakesToken(AuthMechanism::automatic));
}

} // namespace
