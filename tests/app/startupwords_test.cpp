// tests/app/startupwords_test.cpp — options before the mode word leave the words after it in
// their places: the mail directory and the index file are the ones named, however many
// options stand in front.
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace {

TEST(StartupWords, MailDirectoryAndIndexFileCountFromTheModeWord) {
    std::string dir = makeTestDir("startupwords");
    std::string missingDir = dir + "/no-such-folder";
    std::string missingIndex = dir + "/no-such-folder/index";
    const std::vector<std::vector<std::string>> prefixes = {
        {}, {"--keep"}, {"--timeout=5", "--auth=user"}, {"--keep=3", "--timeout=9", "--auth=apop"}};
    for (const auto& prefix : prefixes) {
        const struct {
            std::string mailDir;
            std::string index;
            int exit;
            std::string message;
        } cases[] = {
            {missingDir, dir + "/index", 4,
             "Unable to create files in mail directory " + missingDir},
            {dir, missingIndex, 9, "index file " + missingIndex + " does not exist"},
        };
        for (const auto& c : cases) {
            ProcessRun run;
            run.argv = {suiteProgram("quorbel")};
            run.argv.insert(run.argv.end(), prefix.begin(), prefix.end());
            for (const std::string& word :
                 {std::string("-r"), std::string("localhost"), std::string("jdoe"),
                  std::string("secret"), c.mailDir, c.index}) {
                run.argv.push_back(word);
            }
            run.unsetEnv = {"QUORBEL"};
            run.timeoutSeconds = 20;
            SCOPED_TRACE(testing::PrintToString(run.argv));
            ProcessResult r = runProcess(run);
            EXPECT_EQ(r.exitCode, c.exit) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
    removeTree(dir);
}

} // namespace
