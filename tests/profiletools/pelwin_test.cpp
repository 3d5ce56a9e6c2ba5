// pelwin run as a program: usage, the two keys it writes, and profiles it must not damage.
#include "platform/profile.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Each test gets its own directory, removed afterwards. pelwin runs with that directory as its
// working directory, so the relative name "p.ini" on its command line and path("p.ini") in a test
// are the same file.
class PelwinTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("pelwin"); }
    void TearDown() override { removeTree(dir); }

    ProcessResult pelwin(std::vector<std::string> words) {
        ProcessRun run;
        run.argv = {suiteProgram("pelwin")};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        run.cwd = dir;
        return runProcess(run);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// Reads a value back through the profile API instead of comparing file text. A missing key comes
// back as "-Unknown-", which no test expects, so it cannot pass for an empty value. The 1024 bytes
// leave room beyond the 519 characters that the mailer options can hold.
std::string mailerValue(const std::string& profile, const char* key) {
    HINI hini = PrfOpenProfile(0, profile.c_str());
    char value[1024];
    PrfQueryProfileString(hini, "VRL", key, "-Unknown-", value, sizeof value);
    PrfCloseProfile(hini);
    return value;
}

TEST_F(PelwinTest, FewerThanFourWordsGiveTheUsageAndMakeNoFile) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"p.ini"}, {"p.ini", "host"}, {"p.ini", "host", "user"}};
    for (const auto& words : cases) {
        ProcessResult r = pelwin(words);
        EXPECT_EQ(r.exitCode, 1) << words.size();
        EXPECT_EQ(r.out, "Usage: pelwin inifile host user password\n");
        EXPECT_EQ(r.err, "pelwin: give the profile, the server, the user and the password\n");
        EXPECT_FALSE(fileExists(path("p.ini")));
    }
}

TEST_F(PelwinTest, WritesBothKeysUnderVrlIgnoringLaterWords) {
    ProcessResult r = pelwin({"p.ini", "mail.example.org", "alice", "*", "extra", "words"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Mailer name first, options with no blank at the end, the "*" password as it is.
    EXPECT_EQ(readFile(path("p.ini")), "[VRL]\n"
                                       "Mailer Name=quorbel.exe\n"
                                       "Mailer Options=-s mail.example.org alice *\n");
    struct stat st {};
    ASSERT_EQ(::stat(path("p.ini").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: a new profile is
    // open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the options hold the password";
}

TEST_F(PelwinTest, SecondRunReplacesTheValuesAndKeepsEverythingElse) {
    const std::string other = "# kept\n[Window]\nPos=1 2\n\n[VRL]\nFolder=c:\\mail\n"
                              "Mailer Options=-s old olduser oldpass\n[Fonts]\nSize=12\n";
    // 0640 differs from the 0600 a new profile gets, so the check at the end can tell a kept mode
    // from a newly set one.
    writeFile(path("p.ini"), other);
    ::chmod(path("p.ini").c_str(), 0640);
    // The first run replaces Mailer Options where it stands and adds the absent Mailer Name at the
    // end of [VRL]. The second finds both keys, so its result shows that values are replaced in
    // place and blank lines do not pile up.
    ASSERT_EQ(pelwin({"p.ini", "one.example", "u1", "p1"}).exitCode, 0);
    ProcessResult r = pelwin({"p.ini", "two.example", "u2", "p2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only a blank line before each group is added by the first rewrite, and no more later.
    EXPECT_EQ(readFile(path("p.ini")), "# kept\n\n[Window]\nPos=1 2\n\n[VRL]\nFolder=c:\\mail\n"
                                       "Mailer Options=-s two.example u2 p2\n"
                                       "Mailer Name=quorbel.exe\n\n[Fonts]\nSize=12\n");
    struct stat st {};
    ASSERT_EQ(::stat(path("p.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing profile keeps its mode";
}

// A reader that takes the first of two equal keys would go on using an old password: every
// copy is replaced, and doubled "VRL" groups become one, the first.
TEST_F(PelwinTest, DoubledKeysAndGroupsLeaveOneCopyWithTheNewValues) {
    // The last line has no newline on purpose, so the end of the file is parsed too. keep=1 stands
    // only in the second [VRL] and must move to the first, ahead of [Other], while neither old
    // password may remain.
    writeFile(path("p.ini"), "# top\n[VRL]\nMailer Options=-s old u OLDPASS1\nMailer Name=a.exe\n"
                             "Folder=c:\\mail\n[Other]\nx=1\n[VRL]\n"
                             "Mailer Options=-s old u OLDPASS2\nkeep=1\nMailer Name=b.exe");
    ProcessResult r = pelwin({"p.ini", "new.example", "u", "newpass"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(path("p.ini")), "# top\n\n[VRL]\nMailer Options=-s new.example u newpass\n"
                                       "Mailer Name=quorbel.exe\nFolder=c:\\mail\nkeep=1\n\n"
                                       "[Other]\nx=1\n");
}

// The forms and options of quorbel pass into the mailer options as they were given, in order.
TEST_F(PelwinTest, QuorbelOptionsAndServerFormsAreWrittenAsGiven) {
    struct Case {
        std::vector<std::string> words;
        std::string options;
    };
    // Options come before the profile name on the command line and before -s in the written value.
    // The last case has a word after the password, which is dropped here too.
    const Case cases[] = {
        {{"p.ini", "pop3s://pop.example.org", "jdoe", "secret"},
         "-s pop3s://pop.example.org jdoe secret"},
        {{"p.ini", "pop3://[::1]:1100", "jdoe", "secret"}, "-s pop3://[::1]:1100 jdoe secret"},
        {{"--password-command=/home/jdoe/bin/token", "--auth=xoauth2", "p.ini",
          "smtps://smtp.example.org", "jdoe@example.org", "-"},
         "--password-command=/home/jdoe/bin/token --auth=xoauth2 -s smtps://smtp.example.org "
         "jdoe@example.org -"},
        {{"--ca-file=/etc/home-ca.pem", "--fingerprint=AB:CD:EF", "--timeout=30", "p.ini",
          "smtp://mail.home:587", "jdoe", "*", "ignored"},
         "--ca-file=/etc/home-ca.pem --fingerprint=AB:CD:EF --timeout=30 -s smtp://mail.home:587 "
         "jdoe *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Each case starts without a profile, so a value left by the case before cannot satisfy
        // the checks. For the first case there is nothing to remove, and the result is ignored.
        std::remove(path("p.ini").c_str());
        ProcessResult r = pelwin(c.words);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(mailerValue(path("p.ini"), "Mailer Options"), c.options);
        EXPECT_EQ(mailerValue(path("p.ini"), "Mailer Name"), "quorbel.exe");
    }
}

// An account of quorbel's accounts file: the mailer line names it alone, and the words the
// account gives (server, user, secret) are refused beside it.
TEST_F(PelwinTest, MailerLineNamingAnAccount) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string options; // written (status 0), or the reason line (otherwise)
    };
    // With an account the value ends in a bare -s, with no server, user or password after it.
    // Wrong combinations of words end with 1, a blank inside the account name with 5.
    const Case cases[] = {
        {{"--account=work", "p.ini"}, 0, "--account=work -s"},
        {{"--accounts-file=/home/jdoe/mail.conf", "--account=work", "--timeout=30", "p.ini"}, 0,
         "--accounts-file=/home/jdoe/mail.conf --account=work --timeout=30 -s"},
        {{"--account=work", "p.ini", "smtps://smtp.example.org", "jdoe", "-"}, 1,
         "pelwin: with --account=NAME give the profile alone: quorbel's accounts file gives the "
         "server, the user and the secret\n"},
        {{"--account=work", "--oauth2", "p.ini"}, 1,
         "pelwin: with --account=NAME the account's keys say how it logs in: leave out --oauth2 "
         "and --password-command=\n"},
        {{"--accounts-file=/home/jdoe/mail.conf", "p.ini", "host", "user", "pw"}, 1,
         "pelwin: --accounts-file= goes with --account=NAME\n"},
        {{"--account=", "p.ini"}, 1, "pelwin: the option --account needs a value: --account=...\n"},
        {{"--account=my work", "p.ini"}, 5,
         "Option --account=my work holds a blank, which the mail reader would take as two words: "
         "give the account a name without blanks\n"},
    };
    for (const Case& c : cases) {
        // Every case has at least two words, so both indexes are in range; a new case must keep to
        // that.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        std::remove(path("p.ini").c_str());
        ProcessResult r = pelwin(c.words);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(mailerValue(path("p.ini"), "Mailer Options"), c.options);
        } else {
            // The whole of standard error is compared, so an extra warning would fail the case as
            // well.
            EXPECT_EQ(r.err, c.options);
            EXPECT_FALSE(fileExists(path("p.ini")));
        }
    }
}

TEST_F(PelwinTest, OptionsItDoesNotTakeAreRefusedBeforeTheProfileIsTouched) {
    // This longer usage is expected as soon as an option is on the command line, even if only a
    // word is missing, as in the --timeout=30 case. Without options, the first line alone is
    // printed.
    const std::string usage =
        "Usage: pelwin inifile host user password\n"
        "       pelwin [--ca-file=FILE] [--fingerprint=SHA256] [--auth=MECH]\n"
        "              [--password-command=CMD] [--timeout=SECONDS]\n"
        "              inifile host user password\n";
    struct Case {
        std::vector<std::string> words;
        int exitCode;
        std::string out;
        std::string err;
    };
    // Mistakes in the command line end with 1 and the usage; values that cannot be stored end with
    // 5 or 2 and print no usage. An option's value must be joined by "=", so "--auth plain" is
    // refused like an empty one. In the last case the option alone is 19 + 500 = 519 characters,
    // and " -s host user -" adds 15, giving 534 where 519 fit.
    const Case cases[] = {
        {{"--verbose", "p.ini", "h", "u", "p"},
         1,
         usage,
         "pelwin: unknown option --verbose: the mailer line takes --ca-file=, --fingerprint=, "
         "--auth=, --password-command= and --timeout=\n"},
        {{"--auth=", "p.ini", "h", "u", "p"},
         1,
         usage,
         "pelwin: the option --auth needs a value: --auth=...\n"},
        {{"--auth", "plain", "p.ini", "h", "u", "p"},
         1,
         usage,
         "pelwin: the option --auth needs a value: --auth=...\n"},
        {{"--timeout=30", "p.ini", "h", "u"},
         1,
         usage,
         "pelwin: give the profile, the server, the user and the password\n"},
        {{"--password-command=secret-tool lookup mail jdoe", "p.ini", "h", "u", "-"},
         5,
         "",
         "Option --password-command=secret-tool lookup mail jdoe holds a blank, which the mail "
         "reader would take as two words: put the command in a script and name the script\n"},
        {{"--password-command=" + std::string(500, 'c'), "p.ini", "host", "user", "-"},
         2,
         "",
         "Options, host, user and password are too long: the mailer options hold at most 519 "
         "characters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        // No profile is removed between cases, because none may ever come into being: the check
        // below would also catch one left by an earlier case.
        ProcessResult r = pelwin(c.words);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fileExists(path("p.ini")));
    }
}

TEST_F(PelwinTest, PasswordWithAwkwardCharactersIsStoredExactly) {
    // Blanks at both ends, the characters = ; # " and \, and a letter outside ASCII: a reader or
    // writer that trims, unquotes or looks for comments would change this value.
    const std::string password = " p=a;s#s\"w\\ord ü ";
    ASSERT_EQ(pelwin({"p.ini", "h", "u", password}).exitCode, 0);
    // Two blanks follow the user: the separator, then the password's own first character.
    EXPECT_EQ(mailerValue(path("p.ini"), "Mailer Options"), "-s h u" + std::string(" ") + password);
    EXPECT_EQ(mailerValue(path("p.ini"), "Mailer Name"), "quorbel.exe");
}

TEST_F(PelwinTest, ProfileThatCannotBeReadOrWrittenIsLeftAsItWas) {
    const std::string secret = "s3cret-pass";
    writeFile(path("junk.ini"), "this is no profile\n");
    // The length is given because the text holds a NUL, at which a plain C string would end. It
    // counts 6 for the group line, 12 for "Mailer Name=", and 4 for a, NUL, b and the newline.
    writeFile(path("nul.ini"), std::string("[VRL]\nMailer Name=a\0b\n", 22));
    // This one is a valid profile that can be read, so the run gets past reading and fails only on
    // writing.
    writeFile(path("readonly.ini"), "[VRL]\nFolder=x\n");
    ::chmod(path("readonly.ini").c_str(), 0444);
    ::mkdir(path("folder.ini").c_str(), 0700);
    struct FailCase {
        std::string file;
        int exitCode;
        std::string err;
    };
    // Exit code 3 stands for a failed read, 4 for a failed write. A profile that does not exist is
    // no read error, which is why nodir/p.ini fails only when it is to be written.
    const FailCase cases[] = {
        {"junk.ini", 3, "Unable to read profile junk.ini : Not in profile format\n"},
        {"nul.ini", 3, "Unable to read profile nul.ini : Not in profile format\n"},
        {"folder.ini", 3, "Unable to read profile folder.ini : Is a directory\n"},
        {"readonly.ini", 4, "Unable to write profile readonly.ini : Permission denied\n"},
        {"nodir/p.ini", 4, "Unable to write profile nodir/p.ini : No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::string before = fileExists(path(c.file)) ? readFile(path(c.file)) : "";
        ProcessResult r = pelwin({c.file, "host", "user", secret});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.file;
        EXPECT_EQ(r.err, c.err) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        // One of these is a directory and the other never exists, so neither has contents to
        // compare; the listing below covers them.
        if (c.file != "folder.ini" && c.file != "nodir/p.ini") {
            EXPECT_EQ(readFile(path(c.file)), before) << c.file;
        }
    }
    // Nothing was made beside them: no temporary file, no new folder.
    ProcessRun ls;
    // -A also lists names that begin with a dot, so a hidden temporary file would show. ls sorts
    // its output, which makes the exact comparison possible.
    ls.argv = {"/bin/ls", "-A", dir};
    ProcessResult listing = runProcess(ls);
    EXPECT_EQ(listing.out, "folder.ini\njunk.ini\nnul.ini\nreadonly.ini\n");
}

TEST_F(PelwinTest, OptionsLongerThanTheirBufferAreRefusedNotCut) {
    std::string host(200, 'h');
    std::string user(200, 'u');
    // 200 + 200 + 114 = 514 characters, with "-s " and two blanks 519: the most that fits
    // the 520-byte options with their NUL.
    ASSERT_EQ(pelwin({"fits.ini", host, user, std::string(114, 'p')}).exitCode, 0);
    EXPECT_EQ(mailerValue(path("fits.ini"), "Mailer Options"),
              "-s " + host + " " + user + " " + std::string(114, 'p'));

    // One character more: 515 together and 520 with "-s " and the two blanks, which leaves no room
    // for the NUL.
    ProcessResult r = pelwin({"long.ini", host, user, std::string(115, 'p')});
    EXPECT_EQ(r.exitCode, 2);
    // The limit is given as 514 because, with no options on the command line, the fixed 5
    // characters are already taken off. With options the message names the full 519 instead.
    EXPECT_EQ(r.err, "Host, user and password are too long: at most 514 characters together\n");
    EXPECT_FALSE(fileExists(path("long.ini")));
}

} // namespace
