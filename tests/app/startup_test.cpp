// quorbel's command-line rules and start-up texts, and the password keys, as pure functions.
#include "app/password.h"
#include "app/startup.h"

#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(StartupMode, ModeWordAndWordCount) {
    struct Case {
        int words;
        const char* word;
        QuorbelMode mode;
    };
    const Case cases[] = {
        {0, "", QuorbelMode::none},      {1, "-r", QuorbelMode::none},
        {2, "-s", QuorbelMode::send},    {2, "-S", QuorbelMode::send},
        {6, "-r", QuorbelMode::receive}, {6, "-R", QuorbelMode::receive},
        {6, "-x", QuorbelMode::none},    {6, "r", QuorbelMode::none},
        {6, "-rr", QuorbelMode::none},   {6, "", QuorbelMode::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startupMode(c.words, c.word), c.mode) << c.words << " " << c.word;
    }
}

TEST(StartupMode, EnoughWordsForEachMode) {
    EXPECT_FALSE(startupHasEnoughWords(QuorbelMode::send, 3));
    EXPECT_TRUE(startupHasEnoughWords(QuorbelMode::send, 4));
    EXPECT_TRUE(startupHasEnoughWords(QuorbelMode::send, 9));
    EXPECT_FALSE(startupHasEnoughWords(QuorbelMode::receive, 5));
    EXPECT_TRUE(startupHasEnoughWords(QuorbelMode::receive, 6));
    EXPECT_FALSE(startupHasEnoughWords(QuorbelMode::none, 9));
}

TEST(StartupCycle, ReadLikeAtolWithinTheThirtyTwoBitRange) {
    struct Case {
        const char* word;
        std::int32_t seconds;
    };
    const Case cases[] = {
        {"60", 60},
        {"abc", 0},
        {"12abc", 12},
        {" \t 7", 7},
        {"+5", 5},
        {"", 0},
        {"\n5", 0}, // only blanks and tabs are skipped
        {"-", 0},
        {"-30", 0}, // a negative pause: one pass
        {"-0", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647}, // beyond the range: the longest cycle
        {"99999999999999999999999", 2147483647},
        {"4294968", 4294968}, // kept whole: its milliseconds do not fit 32 bits
        {"0007", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startupCycleSeconds(c.word), c.seconds) << "'" << c.word << "'";
    }
}

TEST(StartupMailDir, SeparatorAddedOnce) {
    EXPECT_EQ(startupMailDir("mail"), "mail/");
    EXPECT_EQ(startupMailDir("mail/"), "mail/");
    EXPECT_EQ(startupMailDir("C:\\MAIL\\"), "C:\\MAIL\\") << "a backslash ends it too";
    EXPECT_EQ(startupMailDir("/"), "/");
    EXPECT_EQ(startupMailDir(""), "./") << "an empty word is the current directory, not /";
}

TEST(StartupTexts, UsageAndBannerHaveHyphenLinesAsLongAsTheirFirstLine) {
    for (const std::string& text : {startupUsageText(), startupBannerText(0)}) {
        std::size_t first = text.find('\n');
        std::size_t second = text.find('\n', first + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_EQ(text.substr(first + 1, second - first - 1), std::string(first, '-'));
    }
    EXPECT_EQ(startupUsageText().rfind("Quorbel: Vorlane POP Interface v1.01 Beta", 0), 0u);
    // The classic lines stand word for word; the options and the server forms follow them.
    EXPECT_EQ(startupUsageText().rfind(startupClassicUsageText(), 0), 0u);
    EXPECT_NE(startupUsageText().find("pop3s://"), std::string::npos);
    EXPECT_NE(startupUsageText().find("--password-command="), std::string::npos);
    std::string usage = startupClassicUsageText();
    std::size_t body = usage.find('\n', usage.find('\n') + 1) + 1;
    EXPECT_EQ(usage.substr(body), "\n"
                                  "For sending mail:\n"
                                  "   quorbel -s host user password [...]\n"
                                  "For receiving mail:\n"
                                  "   quorbel -r host user password maildir indexfile [cycletime]\n"
                                  "\n"
                                  "In either case, you can specify '*' as a password to be\n"
                                  "prompted for the password.\n"
                                  "\n"
                                  "For receiving, if 'cycle' is specified, quorbel will loop\n"
                                  "continuously, checking for new mail every 'cycle' seconds.\n");
    std::string banner = startupBannerText(300);
    EXPECT_EQ(banner.rfind("Vorlane POP Interface v1.0", 0), 0u);
    EXPECT_NE(banner.find("\n[ Startup Complete - New mail scan every 300 seconds ]\n\n"),
              std::string::npos);
}

TEST(StartupTexts, CommandLineRecordMasksOnlyThePasswordWord) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const char* words[] = {"./quorbel", "-r", "pop.example", "ann", "hunter2", "mail", "idx"};
    std::string record = startupCommandLineRecord(7, const_cast<char* const*>(words), 1796292007);
    EXPECT_EQ(record, "Quorbel: Starting execution (Thu Dec 03 10:00:07 2026).  Command line:\n"
                      "   ./quorbel -r pop.example ann ******** mail idx \n");
    EXPECT_EQ(startupCommandLineRecord(2, const_cast<char* const*>(words), 0).find("hunter2"),
              std::string::npos);
}

// Options before the mode word move the password word along; a word after the mode word is
// never an option, even when it begins with "--".
TEST(StartupTexts, CommandLineRecordFindsThePasswordWordAfterOptions) {
    struct Case {
        std::vector<const char*> words;
        int modeIndex;
        std::string shown;
    } cases[] = {
        {{"q", "--timeout=30", "--auth=plain", "-s", "pop3s://h", "ann", "hunter2"},
         3,
         "   q --timeout=30 --auth=plain -s pop3s://h ann ******** \n"},
        {{"q", "-r", "h", "--ann", "--hunter2", "m", "i"}, 1, "   q -r h --ann ******** m i \n"},
        {{"q", "--help"}, 2, "   q --help \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        int argc = static_cast<int>(c.words.size());
        auto argv = const_cast<char* const*>(c.words.data());
        EXPECT_EQ(startupModeWordIndex(argc, argv), c.modeIndex);
        std::string record = startupCommandLineRecord(argc, argv, 0);
        EXPECT_EQ(record.substr(record.find('\n') + 1), c.shown);
    }
}

TEST(PasswordKeys, EchoAndStoredText) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        std::string echo;
        std::string password;
    };
    const Case cases[] = {
        {"three and one backspace", {'a', 'b', 'c', kKeyBackspace, kKeyEnter}, "***\b \b", "ab"},
        {"backspace on nothing", {kKeyBackspace, 'x', kKeyEnter}, "*", "x"},
        {"more backspaces than keys", {'x', kKeyBackspace, kKeyBackspace, kKeyEnter}, "*\b \b", ""},
        {"empty", {kKeyEnter}, "", ""},
        {"eight-bit and blanks kept", {0xe9, ' ', kKeyEnter}, "**", "\xe9 "},
        {"end of terminal input ends it", {'q', kKeyNone}, "*", "q"},
    };
    for (const Case& c : cases) {
        std::string typed, echo;
        bool done = false;
        for (int key : c.keys) {
            EXPECT_FALSE(done) << c.name;
            echo += passwordApplyKey(typed, key, done);
        }
        EXPECT_TRUE(done) << c.name;
        EXPECT_EQ(echo, c.echo) << c.name;
        EXPECT_EQ(typed, c.password) << c.name;
    }
}

TEST(PasswordKeys, NoLengthLimit) {
    std::string typed;
    bool done = false;
    for (int i = 0; i < 300; ++i) {
        passwordApplyKey(typed, 'a' + i % 26, done);
    }
    passwordApplyKey(typed, kKeyEnter, done);
    EXPECT_EQ(typed.size(), 300u);
}

} // namespace
