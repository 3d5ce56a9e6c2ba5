// tests/sasl/authcodec_test.cpp — base64, the APOP time stamp and digest, the SASL responses.
#include "sasl/authcodec.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesTheVectorsOfRfc4648) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\0\xff\xfe"s, "AP/+"}, // the two last letters of the alphabet
        {"\0jdoe\0secret"s, "AGpkb2UAc2VjcmV0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        std::string decoded = "untouched";
        EXPECT_TRUE(base64Decode(c.text, decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

TEST(Base64, RefusesTextThatIsNotStrictBase64) {
    for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n",
                             "Zm 9v", "Zm9v-_==", "Zh==", "Zm9=", "*m9v"}) {
        SCOPED_TRACE(text);
        std::string decoded = "untouched";
        EXPECT_FALSE(base64Decode(text, decoded));
        EXPECT_EQ(decoded, "untouched");
    }
}

TEST(Apop, FindsTheTimeStampOfAValidForm) {
    const struct {
        const char* greeting;
        const char* stamp; // nullptr: no valid time stamp
    } cases[] = {
        {"+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>",
         "<1896.697170952@dbc.mtview.ca.us>"},
        {"+OK Dovecot ready. <1a2b.3c4d.5e@mail>", "<1a2b.3c4d.5e@mail>"},
        {"+OK <a@b> trailing words", "<a@b>"},
        {"+OK <not a stamp> then <12.34@host.example>", "<12.34@host.example>"},
        {"+OK <x+y!z#$%&'*/=?^_`{|}~@h-1>", "<x+y!z#$%&'*/=?^_`{|}~@h-1>"},
        {"+OK POP3 server ready", nullptr},
        {"+OK <>", nullptr},
        {"+OK <1896.697170952>", nullptr}, // no '@'
        {"+OK <@host>", nullptr},          // empty local part
        {"+OK <id@>", nullptr},            // empty domain
        {"+OK <a@b@c>", nullptr},          // '@' is a special
        {"+OK <a b@c>", nullptr},          // blank
        {"+OK <a\t@c>", nullptr},          // control
        {"+OK <.a@c>", nullptr},           // dot at an end
        {"+OK <a..b@c>", nullptr},         // empty atom
        {"+OK <a@c.>", nullptr},
        {"+OK <a@[192.0.2.1]>", nullptr}, // a domain literal holds specials
        {"+OK <\"a\"@c>", nullptr},       // a quoted string holds specials
        {"+OK <a,b@c>", nullptr},
        {"+OK <a@c", nullptr},            // unclosed
        {"+OK <caf\xc3\xa9@c>", nullptr}, // 8-bit bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        std::string stamp = "untouched";
        bool found = apopTimestamp(c.greeting, stamp);
        EXPECT_EQ(found, c.stamp != nullptr);
        EXPECT_EQ(stamp, c.stamp != nullptr ? c.stamp : "untouched");
    }
}

TEST(Apop, DigestOfTheExampleOfRfc1939) {
    std::string hex;
    ASSERT_TRUE(apopDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf", hex));
    EXPECT_EQ(hex, "c4c9334bac560ecc979e58001b3e22fb");
    // The digest is of the stamp followed by the secret, nothing between them (RFC 1321's
    // "abc" vector: MD5 of "a" + "bc").
    ASSERT_TRUE(apopDigest("a", "bc", hex));
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

std::string decoded(const std::string& text) {
    std::string bytes;
    EXPECT_TRUE(base64Decode(text, bytes)) << text;
    return bytes;
}

TEST(Sasl, InitialResponsesHoldExactlyTheirBytes) {
    EXPECT_EQ(decoded(saslPlainResponse("jdoe", "tanstaaf")), "\0jdoe\0tanstaaf"s);
    EXPECT_EQ(decoded(saslXoauth2Response("jdoe@example.org", "ya29.tok")),
              "user=jdoe@example.org\x01"
              "auth=Bearer ya29.tok\x01\x01");
    EXPECT_EQ(decoded(saslOauthbearerResponse("jdoe@example.org", "ya29.tok")),
              "n,a=jdoe@example.org,\x01"
              "auth=Bearer ya29.tok\x01\x01");
    // RFC 5801: ',' and '=' in the authorization name are escaped, nothing else.
    EXPECT_EQ(decoded(saslOauthbearerResponse("a,b=c", "t")), "n,a=a=2Cb=3Dc,\x01"
                                                              "auth=Bearer t\x01\x01");
    EXPECT_EQ(decoded(saslLoginUserAnswer("jdoe")), "jdoe");
    EXPECT_EQ(decoded(saslLoginSecretAnswer("p\xe4ss word")), "p\xe4ss word");
    // The XOAUTH2 example of its published description.
    EXPECT_EQ(saslXoauth2Response("someuser@example.com",
                                  "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
              "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

TEST(Sasl, LongTokensAreEncodedWhole) {
    std::string token(4096, 'T');
    std::string bytes = decoded(saslXoauth2Response("u", token));
    EXPECT_EQ(bytes, "user=u\x01"
                     "auth=Bearer " +
                         token + "\x01\x01");
}

} // namespace
