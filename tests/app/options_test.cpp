// tests/app/options_test.cpp — the options before the mode word, and how they fit the server.
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Holds what one optionsParse call gives back, so a test can look at the verdict, the options, the
// index and the reason side by side after the argv built for the call is gone.
struct Parsed {
    bool ok = false;
    QuorbelOptions options;
    // The mode word can stand at index 1 at the earliest, since index 0 is the program name, so a
    // parse that never set the index cannot pass for one that did.
    int modeWordIndex = -1;
    std::string why;
};

// Takes the words by value because it puts the program name in front and hands out writable
// pointers into the strings, as main gets them. A refusal is returned rather than asserted, since
// half of the tests expect one.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "quorbel");
    std::vector<char*> argv;
    // The loop must go by reference: argv points into the strings held in words, and a copy made
    // for each turn would leave dangling pointers. For the same reason words may not grow after
    // this loop.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // As in main, the list ends in a null pointer that the count leaves out: {"--help"} gives a
    // count of 2 and an argv of 3 entries.
    argv.push_back(nullptr);
    Parsed p;
    p.ok = optionsParse(static_cast<int>(words.size()), argv.data(), p.options, p.modeWordIndex,
                        p.why);
    return p;
}

// These are 64 hex digits in lower case without colons, which is also the form in which the parser
// stores a pin. The same constant can therefore serve as input and as expected result.
const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Options, OnlyLeadingDoubleDashWordsAreOptions) {
    // Without options the mode word is the first word, as always.
    Parsed p = parse({"-r", "host", "jdoe", "--secret", "dir", "index"});
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_EQ(p.modeWordIndex, 1);

    // A user and a password beginning with "--" after the mode word stay plain words.
    p = parse({"--keep", "-s", "pop3s://host", "--user", "--timeout=x"});
    ASSERT_TRUE(p.ok) << p.why;
    // One option word stands before "-s", so the index moves from 1 to 2.
    EXPECT_EQ(p.modeWordIndex, 2);
    EXPECT_TRUE(p.options.keep);
    // Had the trailing "--timeout=x" been read as an option, the parse would have failed, as x is
    // no number from 1 to 86400. The 0 lies outside that range and so can only mean that no
    // time-out was given.
    EXPECT_EQ(p.options.timeoutSeconds, 0);

    // A single-dash word before the mode word is the mode word, judged by the caller as before.
    p = parse({"-x", "-r", "host"});
    ASSERT_TRUE(p.ok);
    // Reading stops at the first word that does not begin with "--", known or not, so "-x" is no
    // error at this stage.
    EXPECT_EQ(p.modeWordIndex, 1);

    // Options alone: no mode word.
    p = parse({"--help"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.options.help);
    // With nothing but options the index equals the argument count, here 2, and argv at that index
    // is the closing null pointer. A caller has to compare the index with the count before it uses
    // the word.
    EXPECT_EQ(p.modeWordIndex, 2);
}

TEST(Options, ReadsEveryOptionAndItsValue) {
    // The blanks in the file name and in the command need no quoting here: each option is one argv
    // word, already split by whoever started the program.
    Parsed p = parse({"--help", "--version", "--ca-file=/etc/my ca.pem", "--fingerprint=" + kPin,
                      "--auth=xoauth2", "--password-command=secret-tool lookup host x=y",
                      "--timeout=30", "--keep=7", "-r"});
    ASSERT_TRUE(p.ok) << p.why;
    // Eight options fill the indexes 1 to 8, which puts the mode word at 9.
    EXPECT_EQ(p.modeWordIndex, 9);
    const QuorbelOptions& o = p.options;
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.caFile, "/etc/my ca.pem");
    EXPECT_EQ(o.fingerprint, kPin);
    EXPECT_EQ(o.auth, AuthMechanism::xoauth2);
    // Everything after the first "=" belongs to the value.
    EXPECT_EQ(o.passwordCommand, "secret-tool lookup host x=y");
    EXPECT_EQ(o.timeoutSeconds, 30);
    EXPECT_TRUE(o.keep);
    EXPECT_EQ(o.keepDays, 7);

    // Defaults when nothing is given.
    p = parse({"-s"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.auth, AuthMechanism::automatic);
    EXPECT_FALSE(p.options.keep);
    // The same -1 comes with a bare --keep, so keepDays alone does not tell whether messages are
    // kept; keep has to be looked at first.
    EXPECT_EQ(p.options.keepDays, -1);
    EXPECT_TRUE(p.options.fingerprint.empty());
}

TEST(Options, TheBackgroundReceiversOptions) {
    // This is the largest size accepted, as one byte more is refused in the table of bad values.
    // It does not fit in 32 bits, so the field and the number reader both have to be wider.
    Parsed p = parse({"--quiet", "--check", "--max-size=1000000000000", "-r"});
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_TRUE(p.options.quiet);
    EXPECT_TRUE(p.options.check);
    EXPECT_EQ(p.options.maxSize, 1'000'000'000'000LL);
    p = parse({"-r"});
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_FALSE(p.options.quiet);
    EXPECT_FALSE(p.options.check);
    // A size of 0 stands for an option not given; it cannot come from the command line, where
    // --max-size=0 is refused.
    EXPECT_EQ(p.options.maxSize, 0);
}

// Days of 0 and no days at all must stay apart: "--keep=0" stores 0 and "--keep" stores -1. 36500
// is the upper edge, and 36501 is refused in the table of bad values.
TEST(Options, KeepWithAndWithoutDays) {
    const struct {
        const char* word;
        int days;
    } cases[] = {{"--keep", -1}, {"--keep=0", 0}, {"--keep=30", 30}, {"--keep=36500", 36500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        Parsed p = parse({c.word, "-r"});
        EXPECT_TRUE(p.ok) << p.why;
        EXPECT_TRUE(p.options.keep);
        EXPECT_EQ(p.options.keepDays, c.days);
    }
}

TEST(Options, EveryMechanismByItsName) {
    const struct {
        const char* name;
        AuthMechanism mechanism;
    } cases[] = {{"user", AuthMechanism::user},
                 {"plain", AuthMechanism::plain},
                 {"login", AuthMechanism::login},
                 {"xoauth2", AuthMechanism::xoauth2},
                 {"oauthbearer", AuthMechanism::oauthbearer},
                 {"apop", AuthMechanism::apop}};
    // The names are checked in both directions, from word to mechanism by the parser and back by
    // saslMechanismName, so that the two cannot drift apart when a mechanism is added or renamed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse({std::string("--auth=") + c.name, "-r"});
        EXPECT_TRUE(p.ok) << p.why;
        EXPECT_EQ(p.options.auth, c.mechanism);
        EXPECT_STREQ(saslMechanismName(c.mechanism), c.name);
    }
}

TEST(Options, FingerprintWithOrWithoutColonsKeptInLowerCase) {
    std::string upperWithColons;
    for (std::size_t i = 0; i < kPin.size(); i += 2) {
        // The colon goes before each pair but the first, giving "01:23:45" and so on: 32 pairs and
        // 31 colons, 95 characters in all.
        upperWithColons += (i ? ":" : "") + kPin.substr(i, 2);
    }
    for (char& c : upperWithColons) {
        // The cast to unsigned char is the rule for toupper, whose behaviour is undefined for a
        // negative char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& given : {kPin, upperWithColons}) {
        SCOPED_TRACE(given);
        Parsed p = parse({"--fingerprint=" + given, "-s"});
        EXPECT_TRUE(p.ok) << p.why;
        // Both spellings must end up as one stored form, so code that uses the pin needs to know
        // neither about colons nor about capitals.
        EXPECT_EQ(p.options.fingerprint, kPin);
    }
}

TEST(Options, RefusesUnknownOptionsAndBadValuesWithTheirReason) {
    // The rows press on each limit from outside: 0 and 86401 for a range of 1 to 86400, and a
    // twenty-digit number that overflows 64 bits and must be refused, not wrapped. The pins are
    // too short with 63 digits, too long with 66, hold a "g", or have a colon that does not stand
    // between two whole pairs.
    const struct {
        // A std::string, not a pointer, because the pin rows are put together at run time and a
        // pointer into such a temporary would dangle.
        std::string word;
        const char* whyPart;
    } cases[] = {
        {"--frobnicate", "unknown option --frobnicate"},
        {"--", "unknown option --"},
        {"--Help", "unknown option --Help"},
        {"--help=yes", "takes no value"},
        {"--version=1", "takes no value"},
        {"--ca-file", "needs a value"},
        {"--ca-file=", "needs a value"},
        {"--password-command=", "needs a value"},
        {"--auth=", "needs a value"},
        {"--auth=PLAIN", "not a login this program speaks"},
        {"--auth=cram-md5", "not a login this program speaks"},
        {"--timeout", "needs a value"},
        {"--timeout=0", "from 1 to 86400"},
        {"--timeout=86401", "from 1 to 86400"},
        {"--timeout=99999999999999999999", "from 1 to 86400"},
        {"--timeout=-5", "from 1 to 86400"},
        {"--timeout=10s", "from 1 to 86400"},
        {"--keep=", "whole number of days"},
        {"--keep=-1", "whole number of days"},
        {"--keep=1.5", "whole number of days"},
        {"--keep=36501", "whole number of days"},
        {"--quiet=yes", "takes no value"},
        {"--check=1", "takes no value"},
        {"--max-size", "needs a value"},
        {"--max-size=0", "whole number of bytes"},
        {"--max-size=10k", "whole number of bytes"},
        {"--max-size=1000000000001", "whole number of bytes"},
        {"--fingerprint=" + kPin.substr(1), "64 hex digits"},
        {"--fingerprint=" + kPin + "00", "64 hex digits"},
        {"--fingerprint=" + kPin.substr(1) + "g", "64 hex digits"},
        {"--fingerprint=:" + kPin, "64 hex digits"},
        {"--fingerprint=" + kPin + ":", "64 hex digits"},
        {"--fingerprint=" + kPin.substr(0, 3) + ":" + kPin.substr(3), "64 hex digits"},
        {"--fingerprint=" + kPin.substr(0, 2) + "::" + kPin.substr(2), "64 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The words after the tested one are a proper command line, so the refusal can only come
        // from that word. It also shows that "--timeout" does not take the following "-r" as its
        // value.
        Parsed p = parse({c.word, "-r", "host"});
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.why.find(c.whyPart), std::string::npos) << p.why;
    }
}

// The unit's one command line names both sources of the secret, as the settings file fills
// them: --oauth2=${QUORBEL_OAUTH2} --password-command=${QUORBEL_PASSWORD_COMMAND}.
TEST(Options, TheUnitsWordsForOauth2AndThePasswordCommand) {
    // An empty setting arrives as an option with an empty value. An empty --oauth2= counts as no,
    // and an empty --password-command= is accepted only beside a yes. The first two rows give the
    // pair in both orders, so the verdict on the empty command cannot be reached before all
    // options are read.
    const struct {
        std::vector<std::string> words;
        bool ok;
        bool oauth2;
        std::string command;
        const char* whyPart;
    } cases[] = {
        {{"--oauth2=yes", "--password-command="}, true, true, "", ""},
        {{"--password-command=", "--oauth2=yes"}, true, true, "", ""},
        {{"--oauth2=", "--password-command=pass show mail"}, true, false, "pass show mail", ""},
        {{"--oauth2=no", "--password-command=x"}, true, false, "x", ""},
        {{"--oauth2"}, true, true, "", ""},
        {{"--oauth2=", "--password-command="}, false, false, "", "QUORBEL_PASSWORD_COMMAND="},
        {{"--oauth2=no", "--password-command="}, false, false, "", "needs a value"},
        {{"--oauth2=true"}, false, false, "", "is not yes or no"},
        {{"--oauth2=YES"}, false, false, "", "is not yes or no"},
        {{"--oauth2", "--oauth2=yes"}, false, false, "", "given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> words = c.words;
        // The mode word follows the options under test and closes them, which leaves each row with
        // only the words it is about.
        words.insert(words.end(), {"-r", "pop3s://host"});
        Parsed p = parse(words);
        EXPECT_EQ(p.ok, c.ok) << p.why;
        // The options are compared only after a successful parse; for a refused line just the
        // reason counts.
        if (c.ok) {
            EXPECT_EQ(p.options.oauth2, c.oauth2);
            EXPECT_EQ(p.options.passwordCommand, c.command);
        } else {
            EXPECT_NE(p.why.find(c.whyPart), std::string::npos) << p.why;
        }
    }
}

TEST(Options, RefusesAnOptionGivenTwice) {
    // An option counts as repeated by its name, not by its spelling: "--keep" and "--keep=3" clash
    // although one has a value, and two equal "--help" words clash although they agree.
    for (const auto& pair : std::vector<std::vector<std::string>>{
             {"--keep", "--keep=3"}, {"--auth=plain", "--auth=login"}, {"--help", "--help"}}) {
        SCOPED_TRACE(pair[0] + " " + pair[1]);
        Parsed p = parse({pair[0], pair[1], "-r"});
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.why.find("given twice"), std::string::npos) << p.why;
    }
}

TEST(Options, FitTheServerWordAndTheMode) {
    // The bare form is filled in by hand with a host alone, while the two URL forms come from
    // serverWordParse, so those rows also depend on what that function stores.
    ServerWord bare;
    bare.host = "host";
    ServerWord pop3s;
    std::string why;
    ASSERT_TRUE(serverWordParse("pop3s://host", pop3s, why));
    ServerWord smtps;
    ASSERT_TRUE(serverWordParse("smtps://host", smtps, why));

    // Applies one change to fresh default options, so each set below differs from none only in the
    // fields its lambda names.
    auto with = [](auto change) {
        QuorbelOptions o;
        change(o);
        return o;
    };
    QuorbelOptions none;
    QuorbelOptions keep = with([](QuorbelOptions& o) { o.keep = true; });
    QuorbelOptions caFile = with([](QuorbelOptions& o) { o.caFile = "ca.pem"; });
    QuorbelOptions pin = with([&](QuorbelOptions& o) { o.fingerprint = kPin; });
    QuorbelOptions both = with([&](QuorbelOptions& o) {
        o.caFile = "ca.pem";
        o.fingerprint = kPin;
    });
    auto auth = [&](AuthMechanism m) { return with([m](QuorbelOptions& o) { o.auth = m; }); };
    QuorbelOptions quiet = with([](QuorbelOptions& o) { o.quiet = true; });
    QuorbelOptions check = with([](QuorbelOptions& o) { o.check = true; });
    QuorbelOptions maxSize = with([](QuorbelOptions& o) { o.maxSize = 1000; });

    // The rows cover three kinds of rule. Without TLS, a certificate file or pin is pointless and
    // plain or xoauth2 would expose the secret, while user and apop pass. Keep, quiet, check and
    // max-size belong to receiving. An smtps server only sends, and takes neither user nor apop.
    const struct {
        const char* name;
        QuorbelOptions options;
        // A reference, so the three server words above must outlive the table; the options beside
        // it are copied.
        const ServerWord& server;
        bool sending;
        const char* whyPart; // nullptr: they fit
    } cases[] = {
        {"bare receive", none, bare, false, nullptr},
        {"bare send", none, bare, true, nullptr},
        {"bare keep", keep, bare, false, nullptr},
        {"bare apop", auth(AuthMechanism::apop), bare, false, nullptr},
        {"bare user", auth(AuthMechanism::user), bare, true, nullptr},
        {"bare plain", auth(AuthMechanism::plain), bare, false, "readable on the network"},
        {"bare xoauth2", auth(AuthMechanism::xoauth2), bare, true, "readable on the network"},
        {"bare ca-file", caFile, bare, false, "are for TLS"},
        {"bare pin", pin, bare, true, "are for TLS"},
        {"pop3s pin", pin, pop3s, false, nullptr},
        {"pop3s ca-file", caFile, pop3s, false, nullptr},
        {"pop3s both", both, pop3s, false, "not both"},
        {"pop3s keep", keep, pop3s, false, nullptr},
        {"pop3s keep send", keep, pop3s, true, "for receiving (-r) only"},
        {"pop3s send", none, pop3s, true, nullptr},
        {"bare quiet", quiet, bare, false, nullptr},
        {"bare check", check, bare, false, nullptr},
        {"pop3s max-size", maxSize, pop3s, false, nullptr},
        {"pop3s quiet send", quiet, pop3s, true, "for receiving (-r) only"},
        {"bare check send", check, bare, true, "for receiving (-r) only"},
        {"smtps max-size send", maxSize, smtps, true, "for receiving (-r) only"},
        {"pop3s oauthbearer", auth(AuthMechanism::oauthbearer), pop3s, false, nullptr},
        {"smtps send", none, smtps, true, nullptr},
        {"smtps login", auth(AuthMechanism::login), smtps, true, nullptr},
        {"smtps receive", none, smtps, false, "are for sending (-s)"},
        {"smtps user", auth(AuthMechanism::user), smtps, true, "is a POP login"},
        {"smtps apop", auth(AuthMechanism::apop), smtps, true, "is a POP login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        bool fits = optionsFitServerWord(c.options, c.server, c.sending, reason);
        if (c.whyPart == nullptr) {
            EXPECT_TRUE(fits) << reason;
        } else {
            EXPECT_FALSE(fits);
            EXPECT_NE(reason.find(c.whyPart), std::string::npos) << reason;
        }
    }
}

TEST(Options, UsageLinesNameEveryOptionAndFormAndTheVersionLineIsOneLine) {
    std::string usage = optionsUsageText();
    // "--keep " is searched with its blank because "--keep" alone would also be found inside
    // "--keep=DAYS", and a missing bare form would go unnoticed.
    for (const char* part :
         {"--help", "--version", "--ca-file=FILE", "--fingerprint=SHA256", "--auth=MECH",
          "--password-command=CMD", "--timeout=SECONDS", "--keep ", "--keep=DAYS", "--quiet",
          "--check", "--max-size=BYTES", "pop3://host[:port]", "pop3s://host[:port]",
          "smtp://host[:port]", "smtps://host[:port]", "(default 180 in the URL forms",
          "600 for a bare host)"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(usage.back(), '\n');
    std::string version = optionsVersionText();
    // The first line feed must be the last character, which rules out a second line as well as a
    // missing end. An empty text would pass here, as both sides wrap to the same value, but fails
    // the next check.
    EXPECT_EQ(version.find('\n'), version.size() - 1);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of the prefix.
    EXPECT_EQ(version.rfind("quorbel ", 0), 0u) << version;
}

} // namespace
