// tests/net/serverword_test.cpp — the SERVER word: the bare host unchanged, the URL forms read.
#include "net/serverword.h"

#include <gtest/gtest.h>

namespace {

using P = ServerProtocol;
using S = ServerSecurity;

struct WordCase {
    const char* word;
    P protocol;
    S security;
    const char* host;
    int port;
    bool urlForm;
    bool hostIsAddress;
};

TEST(ServerWord, ReadsTheBareHostAndEveryUrlForm) {
    const WordCase cases[] = {
        // The bare word is taken as it stands, whatever it holds: today's lookup judges it.
        {"pop.example.org", P::pop, S::plain, "pop.example.org", 0, false, false},
        {"127.0.0.1", P::pop, S::plain, "127.0.0.1", 0, false, false},
        {"host:110", P::pop, S::plain, "host:110", 0, false, false},
        {"", P::pop, S::plain, "", 0, false, false},
        {"pop3:host", P::pop, S::plain, "pop3:host", 0, false, false},
        // Default ports of each scheme.
        {"pop3://mail.example.org", P::pop, S::stls, "mail.example.org", 110, true, false},
        {"pop3s://mail.example.org", P::pop, S::implicit, "mail.example.org", 995, true, false},
        {"smtp://mail.example.org", P::smtp, S::stls, "mail.example.org", 587, true, false},
        {"smtps://mail.example.org", P::smtp, S::implicit, "mail.example.org", 465, true, false},
        // The scheme in any case, the host kept as written.
        {"POP3S://Mail.Example.ORG", P::pop, S::implicit, "Mail.Example.ORG", 995, true, false},
        {"SmTpS://localhost", P::smtp, S::implicit, "localhost", 465, true, false},
        // Ports at the ends of the range, leading zeros.
        {"pop3s://localhost:1", P::pop, S::implicit, "localhost", 1, true, false},
        {"pop3://localhost:65535", P::pop, S::stls, "localhost", 65535, true, false},
        {"pop3://localhost:0995", P::pop, S::stls, "localhost", 995, true, false},
        // Addresses.
        {"pop3s://192.0.2.7:10995", P::pop, S::implicit, "192.0.2.7", 10995, true, true},
        {"pop3s://[::1]", P::pop, S::implicit, "::1", 995, true, true},
        {"pop3s://[::1]:2995", P::pop, S::implicit, "::1", 2995, true, true},
        {"pop3://[2001:db8::17]", P::pop, S::stls, "2001:db8::17", 110, true, true},
        {"pop3://[2001:db8:0:0:1:0:0:1]", P::pop, S::stls, "2001:db8:0:0:1:0:0:1", 110, true, true},
        {"pop3://[::ffff:192.0.2.1]:99", P::pop, S::stls, "::ffff:192.0.2.1", 99, true, true},
        {"pop3://[::]", P::pop, S::stls, "::", 110, true, true},
        {"pop3://[fe80::]", P::pop, S::stls, "fe80::", 110, true, true},
        // Names that look a little like addresses, underscores, one trailing slash.
        {"pop3s://1.example.org", P::pop, S::implicit, "1.example.org", 995, true, false},
        {"pop3s://mail_1.example.org", P::pop, S::implicit, "mail_1.example.org", 995, true, false},
        {"pop3s://mail.example.org/", P::pop, S::implicit, "mail.example.org", 995, true, false},
        {"pop3s://[::1]:995/", P::pop, S::implicit, "::1", 995, true, true},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.word);
        ServerWord word;
        std::string why;
        EXPECT_TRUE(serverWordParse(c.word, word, why)) << why;
        EXPECT_EQ(word.protocol, c.protocol);
        EXPECT_EQ(word.security, c.security);
        EXPECT_EQ(word.host, c.host);
        EXPECT_EQ(word.port, c.port);
        EXPECT_EQ(word.urlForm, c.urlForm);
        EXPECT_EQ(word.hostIsAddress, c.hostIsAddress);
    }
}

struct BadCase {
    const char* word;
    const char* whyPart; // the reason must name what is wrong
};

TEST(ServerWord, RefusesWhatDoesNotBelongInAUrlFormWithItsReason) {
    const BadCase cases[] = {
        {"imaps://mail.example.org", "imaps://"},
        {"http://mail.example.org", "http://"},
        {"pop://mail.example.org", "pop://"},
        {"://mail.example.org", "not a server form"},
        {"pop3s://jdoe@mail.example.org", "user name"},
        {"pop3s://jdoe:secret@mail.example.org", "user name"},
        {"pop3s://mail.example.org/inbox", "path"},
        {"pop3s://mail.example.org//", "path"},
        {"pop3s://mail.example.org?x=1", "query"},
        {"pop3s://mail.example.org/?x=1", "query"},
        {"pop3s://mail.example.org#top", "fragment"},
        {"pop3s://mail.example.org/#top", "fragment"},
        {"pop3s://", "host is missing"},
        {"pop3s:///", "host is missing"},
        {"pop3s://:995", "host is missing"},
        {"pop3s://mail.example.org:", "port after ':' is missing"},
        {"pop3s://mail.example.org:0", "outside 1-65535"},
        {"pop3s://mail.example.org:65536", "outside 1-65535"},
        {"pop3s://mail.example.org:99999999999999999999", "outside 1-65535"},
        {"pop3s://mail.example.org:999999x", "the port '999999x' is not a number"},
        {"pop3s://mail.example.org:-1", "not a number"},
        {"pop3s://mail.example.org:pop3", "not a number"},
        {"pop3s://mail.example.org:+995", "not a number"},
        {"pop3s://::1", "brackets"},
        {"pop3s://2001:db8::1:995", "brackets"},
        {"pop3s://[::1", "closing ']'"},
        {"pop3s://[::1]995", "only ':' and a port"},
        {"pop3s://[]", "not a valid IPv6"},
        {"pop3s://[1::2::3]", "not a valid IPv6"},
        {"pop3s://[1:2:3:4:5:6:7:8:9]", "not a valid IPv6"},
        {"pop3s://[1:2:3:4:5:6:7]", "not a valid IPv6"},
        {"pop3s://[12345::]", "not a valid IPv6"},
        {"pop3s://[::1:]", "not a valid IPv6"},
        {"pop3s://[fe80::1%eth0]", "not a valid IPv6"},
        {"pop3s://[::256.1.1.1]", "not a valid IPv6"},
        {"pop3s://[mail.example.org]", "not a valid IPv6"},
        {"pop3s://192.0.2.256", "not a valid IPv4"},
        {"pop3s://192.0.2", "not a valid IPv4"},
        {"pop3s://mail..example.org", "not a valid host name"},
        {"pop3s://mail.example.org..", "'mail.example.org..' is not a valid host name"},
        {"pop3s://192.0.2.1.", "'192.0.2.1.' is not a valid host name"},
        {"pop3s://.", "'.' is not a valid host name"},
        // Each refusal names its own reason: a second colon after a name is a bad port.
        {"pop3s://host:1:2", "the port '1:2' is not a number"},
        {"pop3s://cafe:1:2", "the port '1:2' is not a number"},
        {"pop3s://fe80::1%eth0", "brackets"},
        {"pop3s://-mail.example.org", "not a valid host name"},
        {"pop3s://mail example.org", "not a valid host name"},
        {"pop3s://mail\x01.example.org", "not a valid host name"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.word);
        ServerWord word;
        word.host = "untouched";
        std::string why;
        EXPECT_FALSE(serverWordParse(c.word, word, why));
        EXPECT_NE(why.find(c.whyPart), std::string::npos) << why;
        EXPECT_EQ(word.host, "untouched");
    }
}

// A name may end in the root's dot: it is looked up as written, and certificates name the host
// without it.
TEST(ServerWord, ANameMayEndInOneDot) {
    const struct {
        const char* word;
        const char* host;
        bool absoluteName;
    } cases[] = {
        {"pop3s://localhost.", "localhost", true},
        {"smtps://Mail.Example.ORG.:465", "Mail.Example.ORG", true},
        {"pop3s://localhost", "localhost", false},
        {"pop3s://192.0.2.1", "192.0.2.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ServerWord word;
        std::string why;
        ASSERT_TRUE(serverWordParse(c.word, word, why)) << why;
        EXPECT_EQ(word.host, c.host);
        EXPECT_EQ(word.absoluteName, c.absoluteName);
        EXPECT_EQ(serverWordLookupName(word), std::string(c.host) + (c.absoluteName ? "." : ""));
    }
}

TEST(ServerWord, RefusesHostNamesBeyondTheDnsLimits) {
    std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    ServerWord word;
    std::string why;
    EXPECT_TRUE(serverWordParse("pop3s://" + name253, word, why)) << why;
    EXPECT_EQ(word.host, name253);
    EXPECT_FALSE(serverWordParse("pop3s://" + name253 + "b", word, why));
    EXPECT_NE(why.find("longer than 253"), std::string::npos) << why;
    EXPECT_FALSE(serverWordParse("pop3s://" + std::string(64, 'a') + ".org", word, why));
}

} // namespace
