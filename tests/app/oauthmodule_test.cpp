// tests/app/oauthmodule_test.cpp — where quorbel finds its OAuth2 module: only in
// lib/quorbel/ beside the running program, never through the environment or the current
// folder; one that is missing, a link, replaceable by others, not loadable or of another build
// ends an --oauth2 pass with 60 and a message naming the file, before any connection; and a
// pass without --oauth2 never looks for it.
#include "report/exitcodes.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// How the test's installation holds its module.
enum class Holding {
    right,          // the built module, 0644, in a folder of 0755
    absent,         // no module; a working one in the current folder and on LD_LIBRARY_PATH
    symlink,        // a symbolic link to the built module
    groupWritable,  // the built module, 0664
    folderWritable, // the built module in a folder of 0777
    othersOwn,      // the built module owned by another user (root only)
    notAModule,     // a text file by the module's name
    otherBuild,     // a module whose entry point speaks another interface
};

struct Installation {
    std::string dir;
    std::string program;
    std::string moduleFolder;
    std::string module;
};

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

// DIR/usr/bin/quorbel, a copy of the built program, with its module as `holding` says.
Installation install(const std::string& dir, Holding holding) {
    Installation at{dir, dir + "/usr/bin/quorbel", dir + "/usr/lib/quorbel",
                    dir + "/usr/lib/quorbel/quorbel-oauth.so"};
    fs::create_directories(dir + "/usr/bin");
    ::mkdir((dir + "/run").c_str(), 0700); // the lock folder of quorbelClientEnv
    copyFile(suiteProgram("quorbel"), at.program, 0755);
    if (holding == Holding::absent) {
        // Decoys where a careless loader would look: the current folder and the library path.
        fs::create_directories(dir + "/decoy");
        copyFile(OAUTH_MODULE_FILE, dir + "/decoy/quorbel-oauth.so", 0644);
        copyFile(OAUTH_MODULE_FILE, dir + "/quorbel-oauth.so", 0644);
        return at;
    }
    fs::create_directories(at.moduleFolder);
    ::chmod(at.moduleFolder.c_str(), holding == Holding::folderWritable ? 0777 : 0755);
    switch (holding) {
    case Holding::symlink:
        copyFile(OAUTH_MODULE_FILE, dir + "/real-module.so", 0644);
        fs::create_symlink(dir + "/real-module.so", at.module);
        break;
    case Holding::notAModule:
        writeFile(at.module, "not a module\n");
        ::chmod(at.module.c_str(), 0644);
        break;
    case Holding::otherBuild:
        copyFile(OAUTH_STUB_MODULE_FILE, at.module, 0644);
        break;
    default:
        copyFile(OAUTH_MODULE_FILE, at.module, holding == Holding::groupWritable ? 0664 : 0644);
        break;
    }
    if (holding == Holding::othersOwn) {
        EXPECT_EQ(::chown(at.module.c_str(), 65534, 65534), 0);
    }
    return at;
}

// `program` with `words` in the socket_wrapper network of `dir`, where no server listens, and
// with the decoys of Holding::absent on its library path and in its current folder.
ProcessResult runIn(const Installation& at, const std::vector<std::string>& words,
                    const std::string& input = "") {
    ProcessRun run;
    run.argv = {at.program};
    run.argv.insert(run.argv.end(), words.begin(), words.end());
    run.env = quorbelClientEnv(at.dir);
    run.env.insert(run.env.end(), {"XDG_CONFIG_HOME=" + at.dir + "/config",
                                   "LD_LIBRARY_PATH=" + at.dir + "/decoy"});
    run.cwd = at.dir;
    run.input = input;
    return runProcess(run);
}

TEST(OauthModule, FoundOnlyBesideTheProgramAndOnlyWhenSafe) {
    struct Row {
        const char* name;
        Holding holding;
        QuorbelExit exit;
        std::string errPart;
    };
    const Row rows[] = {
        {"the built module beside the program", Holding::right, kExitOauthNone,
         "No OAuth2 token is stored for alice"},
        {"no module beside the program, decoys elsewhere", Holding::absent, kExitOauthModule,
         "is missing"},
        {"a symbolic link", Holding::symlink, kExitOauthModule, "is a symbolic link"},
        {"a module group may write", Holding::groupWritable, kExitOauthModule,
         "could be replaced by others"},
        {"a folder anyone may write", Holding::folderWritable, kExitOauthModule,
         "could be replaced by others"},
        {"a module of another user", Holding::othersOwn, kExitOauthModule,
         "could be replaced by others"},
        {"a file that is no module", Holding::notAModule, kExitOauthModule, "cannot be loaded"},
        {"a module of another build", Holding::otherBuild, kExitOauthModule,
         "belongs to another build of quorbel"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.holding == Holding::othersOwn && ::geteuid() != 0) {
            continue; // only root gives a file away
        }
        Installation at = install(makeTestDir("oauthmod" + std::to_string(number++)), row.holding);

        ProcessResult r = runIn(at, {"--oauth2", "-s", "pop3s://localhost", "alice", "-"});
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.errPart));
        if (row.exit == kExitOauthModule) {
            EXPECT_THAT(r.err, HasSubstr(at.module));
            EXPECT_THAT(r.err, HasSubstr("reinstall the package vorlane-pop-suite"));
            // Before any connection: none would find a server here (14).
            ProcessResult authorize = runIn(at,
                                            {"--oauth2-authorize=https://127.0.0.1:8443",
                                             "--client-id=c", "--client-secret=-", "alice"},
                                            "client-s3cret\n");
            EXPECT_EQ(authorize.exitCode, kExitOauthModule) << authorize.err;
        }
        // A pass without OAuth2 goes its way whatever the module: to the connection (14).
        ProcessResult plain = runIn(at, {"-s", "pop3s://localhost", "alice", "secret"}, "");
        EXPECT_EQ(plain.exitCode, kExitConnect) << plain.err;
        EXPECT_EQ(runIn(at, {"--version"}).exitCode, kExitOk);
        if (!HasFailure()) {
            removeTree(at.dir);
        }
    }
}

} // namespace
