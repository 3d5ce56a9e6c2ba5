// tests/imap/imapurl_test.cpp — the imap:// and imaps:// server words.
#include "imap/imapurl.h"

#include <gtest/gtest.h>

namespace {

using S = ServerSecurity;

// Two tables drive imapUrlParse: words it must read, with the parts expected from each, and words
// it must refuse, with the exact message expected. Each row starts from a fresh ImapServerWord, so
// no value carries over from the row before, and SCOPED_TRACE names the row's word in a failure.
// The verdict is the return value; the parts and the reason for a refusal come back through the
// two reference arguments.
TEST(ImapUrl, ReadsHostPortAndMailbox) {
    const struct {
        const char* word;
        // The scheme decides this and the default port: imaps gives implicit and 993, imap gives
        // stls and 143. A port in the word, as in localhost:10993, replaces the default.
        S security;
        const char* host;
        int port;
        // True for a numeric host, IPv4 or IPv6; the brackets around ::1 are not kept in the host.
        bool hostIsAddress;
        // INBOX when the word has no path or just "/". Otherwise later slashes stay and escapes
        // are decoded, with hex digits in either case: a%3Bb%3fc gives a;b?c.
        const char* mailbox;
        bool absoluteName = false; // the host ended in the root's dot
    } cases[] = {
        {"imaps://mail.example.org", S::implicit, "mail.example.org", 993, false, "INBOX"},
        {"imap://mail.example.org", S::stls, "mail.example.org", 143, false, "INBOX"},
        {"IMAPS://Mail.Example.ORG/", S::implicit, "Mail.Example.ORG", 993, false, "INBOX"},
        {"imaps://localhost:10993/Archive", S::implicit, "localhost", 10993, false, "Archive"},
        {"imap://[::1]:1143/INBOX", S::stls, "::1", 1143, true, "INBOX"},
        {"imaps://192.0.2.7/Lists/debian-devel", S::implicit, "192.0.2.7", 993, true,
         "Lists/debian-devel"},
        {"imaps://h.example/Sent%20Items", S::implicit, "h.example", 993, false, "Sent Items"},
        {"imaps://h.example/Entw%C3%BCrfe", S::implicit, "h.example", 993, false,
         "Entw\xC3\xBCrfe"},
        {"imaps://h.example/a%3Bb%3fc%23d%25e", S::implicit, "h.example", 993, false, "a;b?c#d%e"},
        {"imaps://h.example/Tom&Jerry=~x:@y", S::implicit, "h.example", 993, false,
         "Tom&Jerry=~x:@y"},
        {"imaps://h.example./x", S::implicit, "h.example", 993, false, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ImapServerWord word;
        std::string why;
        // A refused word ends the test here, since the field checks below would have no parsed
        // result to compare.
        ASSERT_TRUE(imapUrlParse(c.word, word, why)) << why;
        EXPECT_EQ(word.security, c.security);
        EXPECT_EQ(word.host, c.host);
        EXPECT_EQ(word.port, c.port);
        EXPECT_EQ(word.hostIsAddress, c.hostIsAddress);
        EXPECT_EQ(word.mailbox, c.mailbox);
        EXPECT_EQ(word.absoluteName, c.absoluteName);
    }
}

// Each refusal says what to change; the host and port rules are the other URL forms' own.
TEST(ImapUrl, RefusesWhatIsNoMailboxOfAServer) {
    const struct {
        const char* word;
        const char* why;
    } cases[] = {
        {"pop3s://h.example", "'pop3s://h.example' is not an IMAP server word: use imaps://HOST "
                              "or imap://HOST"},
        {"h.example", "'h.example' is not an IMAP server word: use imaps://HOST or imap://HOST"},
        {"imaps://", "the host is missing after 'imaps://'"},
        {"imaps:///INBOX", "the host is missing after 'imaps://'"},
        {"imaps://user@h.example", "a user name does not belong in the server word: give it as "
                                   "the USER word"},
        {"imaps://h.example/INBOX?x", "a query ('?...') does not belong in the server word: "
                                      "write a '?' of the mailbox name as %3F"},
        {"imaps://h.example/INBOX#x", "a fragment ('#...') does not belong in the server word: "
                                      "write a '#' of the mailbox name as %23"},
        {"imaps://h.example/INBOX;UIDVALIDITY=5",
         "a ';' part (such as ;UIDVALIDITY= or ;UID=) does not belong in the server word: write "
         "a ';' of the mailbox name as %3B"},
        {"imaps://h.example/a%2", "a '%' in the mailbox name must begin an escape of two hex "
                                  "digits, as in %20"},
        {"imaps://h.example/a%zz", "a '%' in the mailbox name must begin an escape of two hex "
                                   "digits, as in %20"},
        {"imaps://h.example/a%00b", "the mailbox name holds NUL, CR or LF"},
        {"imaps://h.example/a%0D%0Ab", "the mailbox name holds NUL, CR or LF"},
        {"imaps://h.example/%C3", "the mailbox name is not UTF-8 once its escapes are decoded"},
        {"imaps://h.example/%C0%AF", "the mailbox name is not UTF-8 once its escapes are decoded"},
        {"imaps://h.example:0", "the port 0 is outside 1-65535"},
        {"imaps://h.example:99999/x", "the port 99999 is outside 1-65535"},
        {"imaps://h.example:/x", "the port after ':' is missing"},
        {"imaps://h..example", "'h..example' is not a valid host name"},
        {"imaps://[::1", "the IPv6 address has no closing ']'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ImapServerWord word;
        // A marker that must survive the refusal: h.example:0 has a valid host and fails at the
        // port, so storing the host early would show up below.
        word.host = "kept";
        std::string why;
        EXPECT_FALSE(imapUrlParse(c.word, word, why));
        // Comparing the whole text also pins which rule refused the word: %C0%AF is two
        // well-formed escapes refused for their decoded bytes, while a%2 is refused as an escape.
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(word.host, "kept");
    }
}

} // namespace
