// tests/app/commandline_test.cpp — the command lines of the four programs that end before
// any work: each word position of quorbel that is refused, and --help and --version of all
// four. A refused line names its problem first and touches nothing; a question is answered on
// standard output with status 0.
#include "app/startup.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef SUITE_VERSION
#error "SUITE_VERSION is set by the build from the project's version"
#endif

namespace {

// Runs the programs as child processes, one table row at a time, and compares exit code, standard
// output and standard error with the row's texts as a whole, not in part. The usage texts of three
// programs are spelled out here, while quorbel's comes from startupUsageText(). All rows share one
// test directory that is looked at once, after the last row, so a stray file shows up there
// without telling which row made it.
const std::string kBrundelUsage =
    "Brundel: Vorlane Index Builder v1.0 Beta, by the Vorlane POP team\n"
    "Usage: brundel index_filename message_filename[s]\n"
    "\n"
    "Warning: Using this utility to rebuild an existing index may result in the\n"
    "loss of index file information, such as marked or read status of messages.\n";
const std::string kPelwinUsage = "Usage: pelwin inifile host user password\n";
// Built from kPelwinUsage, so it must stay below it: strings at namespace scope in one source are
// constructed from top to bottom. A line short of words expects the short text; --help and an
// unknown option expect this long one.
const std::string kPelwinOptionsUsage =
    kPelwinUsage + "       pelwin [--ca-file=FILE] [--fingerprint=SHA256] [--auth=MECH]\n"
                   "              [--password-command=CMD] [--timeout=SECONDS]\n"
                   "              inifile host user password\n";
const std::string kTobrinelUsage = "Usage: tobrinel profilename [showval]\n";

std::string versionOf(const std::string& program) {
    // SUITE_VERSION must expand to a quoted literal, because the compiler joins it with the "\n"
    // beside it. With "1.2", versionOf("pelwin") gives "pelwin (Vorlane POP Interface) 1.2" and a
    // line end.
    return program + " (Vorlane POP Interface) " SUITE_VERSION "\n";
}

const std::string kOptionsFirst = "options go before -r or -s\n";

TEST(CommandLine, EveryRefusedWordIsNamedAndEveryQuestionAnswered) {
    std::string dir = makeTestDir("cmdline");
    std::string mail = dir + "/mail";
    // Only a path: the index file is never created here, and the listing at the end fails if a
    // program makes it.
    std::string index = dir + "/index";
    ::mkdir(mail.c_str(), 0700);
    // A complete receive line of six words, so whatever is added lands in the cycle time's place.
    // receiveWith({"300", "--keep"}) makes eight words: 300 is the cycle time and --keep the word
    // refused after it.
    const std::vector<std::string> receive = {"-r", "localhost", "alice", "secret", mail, index};
    auto receiveWith = [&](std::vector<std::string> more) {
        // Works on a copy, so the words added for one row don't leak into the next.
        std::vector<std::string> words = receive;
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    const std::string noMode = "give -s to send a message or -r to receive mail\n";
    const std::string quorbelUsage = startupUsageText();

    // The rows fill these fields by position, so a new field or another order changes what every
    // row means. A refused line expects 1, the usage on standard output and the problem on
    // standard error; a question expects 0 and an empty standard error.
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> words;
        int exitCode;
        std::string out;
        std::string err;
    };
    // Two rows hold more than they show. The word "1\x1b[2J" is expected back as "1?[2J": the
    // escape character becomes one question mark and the rest stays. In the send with "ignored"
    // and "--keep" after the password, the message names "--keep", not the plain word before it.
    const Case cases[] = {
        // quorbel: the mode word and the count of words.
        {"no word", "quorbel", {}, 1, quorbelUsage, "quorbel: no mode word: " + noMode},
        {"options only",
         "quorbel",
         {"--keep"},
         1,
         quorbelUsage,
         "quorbel: no mode word: " + noMode},
        {"unknown mode",
         "quorbel",
         {"-x", "localhost", "alice", "secret"},
         1,
         quorbelUsage,
         "quorbel: \"-x\" is no mode word: " + noMode},
        {"send without password",
         "quorbel",
         {"-s", "localhost", "alice"},
         1,
         quorbelUsage,
         "quorbel: -s needs a server, a user and a password\n"},
        {"receive without index",
         "quorbel",
         {"-r", "localhost", "alice", "secret", mail},
         1,
         quorbelUsage,
         "quorbel: -r needs a server, a user, a password, a mail directory and an index file\n"},
        // quorbel: the cycle time and what follows it.
        {"cycle time with a unit", "quorbel", receiveWith({"1h"}), 1, quorbelUsage,
         "quorbel: the cycle time \"1h\" is not a whole number of seconds (300 for five "
         "minutes); " +
             kOptionsFirst},
        {"negative cycle time", "quorbel", receiveWith({"-30"}), 1, quorbelUsage,
         "quorbel: the cycle time \"-30\" is not a whole number of seconds (300 for five "
         "minutes); " +
             kOptionsFirst},
        {"empty cycle time", "quorbel", receiveWith({""}), 1, quorbelUsage,
         "quorbel: the cycle time \"\" is not a whole number of seconds (300 for five minutes); " +
             kOptionsFirst},
        {"option in the cycle time's place", "quorbel", receiveWith({"--ca-file=ca.pem"}), 1,
         quorbelUsage,
         "quorbel: the cycle time \"--ca-file=ca.pem\" is not a whole number of seconds (300 for "
         "five minutes); " +
             kOptionsFirst},
        {"option after the cycle time", "quorbel", receiveWith({"300", "--keep"}), 1, quorbelUsage,
         "quorbel: the word \"--keep\" after the cycle time is not taken: " + kOptionsFirst},
        {"plain word after the cycle time", "quorbel", receiveWith({"300", "extra"}), 1,
         quorbelUsage,
         "quorbel: the word \"extra\" after the cycle time is not taken: " + kOptionsFirst},
        {"control character in a word", "quorbel", receiveWith({"1\x1b[2J"}), 1, quorbelUsage,
         "quorbel: the cycle time \"1?[2J\" is not a whole number of seconds (300 for five "
         "minutes); " +
             kOptionsFirst},
        // quorbel: words after a send's password, and the password word.
        {"option after the password",
         "quorbel",
         {"-s", "localhost", "alice", "secret", "ignored", "--keep"},
         1,
         quorbelUsage,
         "quorbel: the word \"--keep\" after the password is not taken: " + kOptionsFirst},
        {"dash without a password command",
         "quorbel",
         {"-s", "localhost", "alice", "-"},
         1,
         quorbelUsage,
         "quorbel: the password word \"-\" stands for --password-command=CMD, which is not given: "
         "give the password, '*' to be asked for it, or --password-command=CMD before the mode "
         "word\n"},
        {"receive with dash",
         "quorbel",
         {"-r", "localhost", "alice", "-", mail, index},
         1,
         quorbelUsage,
         "quorbel: the password word \"-\" stands for --password-command=CMD, which is not given: "
         "give the password, '*' to be asked for it, or --password-command=CMD before the mode "
         "word\n"},
        {"password command with a password",
         "quorbel",
         {"--password-command=true", "-s", "pop3s://localhost", "alice", "secret"},
         1,
         quorbelUsage,
         "quorbel: With --password-command the password word must be \"-\"\n"},
        // The questions.
        {"quorbel --help", "quorbel", {"--help"}, 0, quorbelUsage, ""},
        {"quorbel --version", "quorbel", {"--version"}, 0, versionOf("quorbel"), ""},
        {"brundel --help", "brundel", {"--help"}, 0, kBrundelUsage, ""},
        {"brundel --version", "brundel", {"--version"}, 0, versionOf("brundel"), ""},
        {"pelwin --help", "pelwin", {"--help"}, 0, kPelwinOptionsUsage, ""},
        {"pelwin --version", "pelwin", {"--version"}, 0, versionOf("pelwin"), ""},
        {"tobrinel --help", "tobrinel", {"--help"}, 0, kTobrinelUsage, ""},
        {"tobrinel --version", "tobrinel", {"--version"}, 0, versionOf("tobrinel"), ""},
        // The tools' usage errors name their problem too.
        {"brundel without a pattern",
         "brundel",
         {index},
         1,
         kBrundelUsage,
         "brundel: give the index file and at least one message file pattern\n"},
        {"pelwin without a password",
         "pelwin",
         {dir + "/p.ini", "host", "user"},
         1,
         kPelwinUsage,
         "pelwin: give the profile, the server, the user and the password\n"},
        {"pelwin with an unknown option",
         "pelwin",
         {"--keep", dir + "/p.ini", "h", "u", "p"},
         1,
         kPelwinOptionsUsage,
         "pelwin: unknown option --keep: the mailer line takes --ca-file=, --fingerprint=, "
         "--auth=, --password-command= and --timeout=\n"},
        {"tobrinel without a profile",
         "tobrinel",
         {},
         1,
         kTobrinelUsage,
         "tobrinel: name the profile to list\n"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure below; the EXPECT checks let the remaining rows run
        // after a mismatch.
        SCOPED_TRACE(c.name);
        ProcessRun run;
        run.argv = {suiteProgram(c.program)};
        // Each word becomes its own argv entry, so the row with the empty cycle time still passes
        // a seventh word.
        run.argv.insert(run.argv.end(), c.words.begin(), c.words.end());
        // Both variables and the working directory point at the test directory, so a file made
        // directly in any of them appears in the listing after the loop.
        run.env = {"XDG_RUNTIME_DIR=" + dir, "QUORBEL=" + dir};
        run.cwd = dir;
        // Bounds a row whose line is accepted by mistake and goes on to wait for something.
        run.timeoutSeconds = 20;
        ProcessResult r = runProcess(run);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was made or locked: the mail directory is empty, and the folder holds only it.
    EXPECT_TRUE(std::filesystem::is_empty(mail));
    // The listing does not descend into folders, which is why mail is checked for emptiness on its
    // own. It does include names that begin with a dot, so a hidden lock file would count as well.
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        made.push_back(entry.path().filename().string());
    }
    // The order of a directory listing is unspecified; with a single expected name no sorting is
    // needed, with more there would be.
    EXPECT_EQ(made, std::vector<std::string>{"mail"});
    // After a failure the directory is kept, so what the programs left can be looked at.
    if (!HasFailure()) {
        removeTree(dir);
    }
}

} // namespace
