// tests/imap/mutf7_test.cpp — mailbox names in modified UTF-7 both ways, and the form each name
// goes out in.
#include "imap/mutf7.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names and their modified UTF-7, both ways (the examples of RFC 3501 section 5.1.3 among them).
TEST(Mutf7, EncodesAndDecodesNames) {
    const struct {
        std::string utf8;
        std::string mutf7;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"&", "&-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xC3\xA9"
         "a",
         "&AOk-a"},                             // a run ends where printable ASCII begins
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},       // beyond the BMP: a surrogate pair
        {"tab\there\x7F", "tab&AAk-here&AH8-"}, // controls are shifted too
        {"\xC3\xA9&\xC3\xA9", "&AOk-&-&AOk-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutf7);
        std::string out;
        ASSERT_TRUE(mutf7Encode(c.utf8, out));
        EXPECT_EQ(out, c.mutf7);
        ASSERT_TRUE(mutf7Decode(c.mutf7, out));
        EXPECT_EQ(out, c.utf8);
    }
}

TEST(Mutf7, RefusesWhatIsNotUtf8OrNotModifiedUtf7) {
    const std::string badUtf8[] = {
        std::string("a\0b", 3), "\xC3", "\xC0\xAF", "\xED\xA0\x80",
        "\xF4\x90\x80\x80",     "\x80", "\xE2\x82", "\xFF",
    };
    for (const std::string& text : badUtf8) {
        std::string out;
        EXPECT_FALSE(mutf7Encode(text, out)) << text;
    }
    const char* badMutf7[] = {
        "&",           // a run not closed
        "&AOk",        // nor here
        "&AGE-",       // "a" must stand as itself
        "&ACY-",       // and "&" as "&-"
        "&AAA-",       // NUL
        "&Jjo!-",      // outside the alphabet
        "&AOk/-",      // "/" is RFC 2045's, not this alphabet's
        "&2D0-",       // a high surrogate alone
        "&3gA-",       // a low surrogate alone
        "&AOl-",       // bits left over that are not zero
        "&AOkA-",      // a whole sextet left over
        "caf\xC3\xA9", // 8-bit bytes stand only in a run
        "a\tb",        // and so do controls
    };
    for (const char* text : badMutf7) {
        std::string out;
        EXPECT_FALSE(mutf7Decode(text, out)) << text;
    }
}

// A name goes out as an atom where it can, quoted where it must, as a literal where nothing
// else carries it; INBOX in any case as INBOX.
TEST(Mutf7, SendsEachNameInTheFormItNeeds) {
    const struct {
        std::string name;
        bool utf8;
        ImapAstringForm form;
        std::string text;
    } cases[] = {
        {"INBOX", false, ImapAstringForm::atom, "INBOX"},
        {"inbox", false, ImapAstringForm::atom, "INBOX"},
        {"Archive/2024]", false, ImapAstringForm::atom, "Archive/2024]"},
        {"Sent Items", false, ImapAstringForm::quoted, "\"Sent Items\""},
        {"", false, ImapAstringForm::quoted, "\"\""},
        {"a\"b\\c", false, ImapAstringForm::quoted, "\"a\\\"b\\\\c\""},
        {"50%", false, ImapAstringForm::quoted, "\"50%\""},
        {"(x)", false, ImapAstringForm::quoted, "\"(x)\""},
        {"Entw\xC3\xBCrfe", false, ImapAstringForm::atom, "Entw&APw-rfe"},
        {"Entw\xC3\xBCrfe", true, ImapAstringForm::quoted, "\"Entw\xC3\xBCrfe\""},
        {"Gel\xC3\xB6scht Mails", true, ImapAstringForm::quoted, "\"Gel\xC3\xB6scht Mails\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImapAstring out;
        std::string why;
        ASSERT_TRUE(imapMailboxArgument(c.name, c.utf8, out, why)) << why;
        EXPECT_EQ(out.form, c.form);
        EXPECT_EQ(out.text, c.text);
    }
    // Bytes that no quoted string carries need a literal; NUL nothing at all.
    EXPECT_EQ(imapAstring("a\r\nb", true).form, ImapAstringForm::literal);
    EXPECT_EQ(imapAstring("caf\xC3\xA9", false).form, ImapAstringForm::literal);
    EXPECT_EQ(imapAstring(std::string("a\0b", 3), true).form, ImapAstringForm::refused);
    ImapAstring out;
    std::string why;
    EXPECT_FALSE(imapMailboxArgument("a\nb", true, out, why));
    EXPECT_FALSE(imapMailboxArgument("\xC3", false, out, why));
    EXPECT_FALSE(imapMailboxArgument("\xC3", true, out, why));
}

} // namespace
