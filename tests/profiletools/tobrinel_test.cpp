// tobrinel run as a program: usage, the listing with and without values, its limits.
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the tobrinel program as a child process and compares its exit status, standard output and
// standard error with exact text. Each test writes a profile into its own directory, then calls
// tobrinel() with the words of the command line. The statuses told apart are 0 for a listing, 1
// for a usage error, 2 for a profile that cannot be read and 3 for output that cannot be written.
class TobrinelTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTestDir("tobrinel"); }
    void TearDown() override { removeTree(dir); }

    // The child runs with `dir` as its working directory, so tests pass bare names such as
    // "p.ini", and those names appear unchanged in the expected messages. The words do not include
    // the program itself.
    ProcessResult tobrinel(std::vector<std::string> words) {
        ProcessRun run;
        run.argv = {suiteProgram("tobrinel")};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        run.cwd = dir;
        return runProcess(run);
    }
    // For files the test process handles itself, as its own working directory is not `dir`.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// Applications and keys in an order no sort would give, with a doubled key.
const char* const kProfile = "# settings\n[Zulu]\nwidth=80\nb key=  two blanks\n\n"
                             "[Alpha]\nMailer Name=x.exe\nMailer Name=quorbel.exe\n"
                             "quoted=say \"hi\"\n[Empty]\n";

TEST_F(TobrinelTest, NoWordGivesTheUsage) {
    ProcessResult r = tobrinel({});
    EXPECT_EQ(r.exitCode, 1);
    // The usage goes to standard output and the problem to standard error, so each is checked
    // separately.
    EXPECT_EQ(r.out, "Usage: tobrinel profilename [showval]\n");
    EXPECT_EQ(r.err, "tobrinel: name the profile to list\n");
}

TEST_F(TobrinelTest, ListsInFileOrderWithValuesOnlyWhenASecondWordIsGiven) {
    writeFile(path("p.ini"), kProfile);
    // Mailer Name stands twice in the profile but is listed once, and Empty has its heading
    // although it has no keys.
    const std::string names = "Application: Zulu\n"
                              "     Key = width\n"
                              "     Key = b key\n"
                              "Application: Alpha\n"
                              "     Key = Mailer Name\n"
                              "     Key = quoted\n"
                              "Application: Empty\n";
    // The blanks after "b key=" are not part of the value, the second Mailer Name is the one
    // shown, and quotes inside a value are printed without escapes.
    const std::string values = "Application: Zulu\n"
                               "     Key = width\n"
                               "        Value = \"80\"\n"
                               "     Key = b key\n"
                               "        Value = \"two blanks\"\n"
                               "Application: Alpha\n"
                               "     Key = Mailer Name\n"
                               "        Value = \"quorbel.exe\"\n"
                               "     Key = quoted\n"
                               "        Value = \"say \"hi\"\"\n"
                               "Application: Empty\n";
    // Only the presence of a second word counts, not what it says: "no" and even an empty word
    // turn the values on. Further words are ignored.
    const std::pair<std::vector<std::string>, const std::string*> cases[] = {
        {{"p.ini"}, &names},
        {{"p.ini", "showval"}, &values},
        {{"p.ini", "no"}, &values},
        {{"p.ini", ""}, &values},
        {{"p.ini", "showval", "ignored"}, &values},
    };
    for (const auto& [words, expected] : cases) {
        ProcessResult r = tobrinel(words);
        EXPECT_EQ(r.exitCode, 0) << words.size() << r.err;
        EXPECT_EQ(r.out, *expected) << words.back();
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(TobrinelTest, ShowsWhatPelwinWrote) {
    ProcessRun run;
    run.argv = {suiteProgram("pelwin"), path("vrl.ini"), "pop.example", "bob", "*"};
    // Without the file from pelwin the listing has nothing to show, so a failure ends the test
    // here.
    ASSERT_EQ(runProcess(run).exitCode, 0);
    ProcessResult r = tobrinel({"vrl.ini", "showval"});
    EXPECT_EQ(r.exitCode, 0);
    // This ties the two programs together: pelwin stores server, user and password behind "-s" in
    // a single key, with the '*' kept as it was given.
    EXPECT_EQ(r.out, "Application: VRL\n"
                     "     Key = Mailer Name\n"
                     "        Value = \"quorbel.exe\"\n"
                     "     Key = Mailer Options\n"
                     "        Value = \"-s pop.example bob *\"\n");
}

// A profile with no applications is a valid one, so it ends with status 0 and prints neither a
// listing nor a complaint.
TEST_F(TobrinelTest, ProfileWithoutApplicationsListsNothing) {
    for (const char* text : {"", "# only a comment\n\n"}) {
        writeFile(path("p.ini"), text);
        ProcessResult r = tobrinel({"p.ini", "showval"});
        EXPECT_EQ(r.exitCode, 0) << text;
        EXPECT_EQ(r.out, "") << text;
        EXPECT_EQ(r.err, "") << text;
    }
}

TEST_F(TobrinelTest, LongValuesShowTheirFirst1023Characters) {
    // The lengths lie on both sides of the limit: 1022 and 1023 are shown whole, 1024 loses its
    // last character and 5000 loses all after the first 1023.
    for (std::size_t length : {1022u, 1023u, 1024u, 5000u}) {
        std::string value;
        for (std::size_t i = 0; i < length; ++i) {
            // A running alphabet instead of one repeated letter, so that a value cut or joined at
            // the wrong place differs in content and not just in length.
            value += static_cast<char>('a' + i % 26);
        }
        writeFile(path("p.ini"), "[A]\nk=" + value + "\n");
        ProcessResult r = tobrinel({"p.ini", "v"});
        // For values shorter than the limit, substr returns the whole value, so one expression
        // serves all four lengths.
        EXPECT_EQ(r.out, "Application: A\n     Key = k\n        Value = \"" +
                             value.substr(0, 1023) + "\"\n")
            << length;
    }
}

TEST_F(TobrinelTest, ListsLongerThanTheirBuffersStopAtTheBuffersEnd) {
    // Names of ten characters take eleven bytes; 186 of them and the end mark fill 2047 of the
    // 2048 bytes, so the 187th does not fit.
    std::string text;
    // All 300 keys go under one application, so this file reaches the limit of the key list, while
    // apps.ini reaches that of the application list.
    std::string keys = "[Keys]\n";
    std::string appLines;
    std::string keyLines = "Application: Keys\n";
    for (int i = 0; i < 300; ++i) {
        char name[16];
        // Six digits keep every name at ten characters, which the count of 186 depends on: 186 *
        // 11 + 1 = 2047.
        std::snprintf(name, sizeof name, "name%06d", i);
        text += std::string("[") + name + "]\n";
        keys += std::string(name) + "=1\n";
        // The last name expected is name000185. Names after it are in the files but must not
        // appear, not even in part.
        if (i < 186) {
            appLines += std::string("Application: ") + name + "\n";
            keyLines += std::string("     Key = ") + name + "\n";
        }
    }
    writeFile(path("apps.ini"), text);
    writeFile(path("keys.ini"), keys);
    ProcessResult apps = tobrinel({"apps.ini"});
    // A list that was cut still counts as a successful listing.
    EXPECT_EQ(apps.exitCode, 0);
    EXPECT_EQ(apps.out, appLines);
    ProcessResult inOne = tobrinel({"keys.ini"});
    EXPECT_EQ(inOne.exitCode, 0);
    EXPECT_EQ(inOne.out, keyLines);
}

TEST_F(TobrinelTest, ControlCharactersFromTheFileAreShownAsQuestionMarks) {
    // The line mixes escapes of the profile format, \n and \t, with raw ESC and DEL bytes. The
    // escapes are turned into characters first and then replaced, so all four show as '?', while
    // "[31m" is ordinary text and stays.
    writeFile(path("p.ini"), "[A]\nk=one\\ntwo\x1b[31m\\t\x7f\n");
    ProcessResult r = tobrinel({"p.ini", "showval"});
    EXPECT_EQ(r.out, "Application: A\n     Key = k\n        Value = \"one?two?[31m??\"\n");

    // C1 controls drive terminals too: 0x9B alone (8-bit) and C2 9B (UTF-8) both start an
    // escape sequence. Whole UTF-8 letters stay as they are.
    writeFile(path("c1.ini"), "[A\x9b"
                              "1m]\nk\xc2\x9b"
                              "2J=caf\xc3\xa9 \x9b"
                              "0m \xc2\x85\n");
    // The literals above are split after \x9b because a hex escape takes in every hex digit that
    // follows it, and the digits of 1m, 2J and 0m would be swallowed.
    r = tobrinel({"c1.ini", "showval"});
    // One '?' stands for one character, not one byte: C2 9B and C2 85 give a single mark each, as
    // does the lone 9B. Application and key names are treated like values.
    EXPECT_EQ(r.out, "Application: A?1m\n     Key = k?2J\n        Value = \"caf\xc3\xa9 ?0m ?\"\n");
}

TEST_F(TobrinelTest, MissingOrUnreadableProfileIsReported) {
    writeFile(path("junk.ini"), "no profile here\n");
    // "." is the working directory of the child, so it stands for a path that exists but is no
    // file.
    const std::pair<const char*, const char*> cases[] = {
        {"missing.ini", "Unable to read profile missing.ini : No such file or directory\n"},
        {"junk.ini", "Unable to read profile junk.ini : Not in profile format\n"},
        {".", "Unable to read profile . : Is a directory\n"},
    };
    for (const auto& [file, err] : cases) {
        ProcessResult r = tobrinel({file, "showval"});
        EXPECT_EQ(r.exitCode, 2) << file;
        EXPECT_EQ(r.out, "") << file;
        EXPECT_EQ(r.err, err) << file;
    }
    // Listing must not create the profile it failed to find.
    EXPECT_FALSE(fileExists(path("missing.ini")));
}

TEST_F(TobrinelTest, ListingThatCannotBeWrittenIsAFailure) {
    writeFile(path("p.ini"), kProfile);
    ProcessRun run;
    // The shell takes the word after its script as $0, here the path of tobrinel, so the path
    // needs no quoting inside the script. With exec the status is the program's own. Writes to
    // /dev/full fail with "No space left on device"; only standard output goes there, so the
    // message still arrives on standard error.
    run.argv = {"/bin/sh", "-c", "exec \"$0\" p.ini showval >/dev/full", suiteProgram("tobrinel")};
    run.cwd = dir;
    ProcessResult r = runProcess(run);
    // A listing this short can fit in a stream's buffer, where the error shows only when the
    // buffer is flushed, so the status has to take the flush into account.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "Unable to write the listing : No space left on device\n");
}

} // namespace
