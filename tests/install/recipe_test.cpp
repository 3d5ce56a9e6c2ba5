// tests/install/recipe_test.cpp — the README's recipes run as a new user would type them, in a
// private home, against the scripted servers: the commands are read from README.md itself, so
// a recipe that stops working as written fails here.
//
// What stands in for the world outside: the user's home is a folder of the test's, jdoe's
// /home/jdoe in the recipes is that folder, pop.example.org is the scripted POP server on
// localhost (socket_wrapper), the system's trust store is the test CA (SSL_CERT_FILE), and
// /usr/local/bin and the examples folder are the build's own programs and unit.
#include "sasl/authcodec.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const kMessage = "Date: Tue, 15 Mar 1994 10:20:00 +0000\n"
                             "From: Night Desk <desk@harbour.example>\n"
                             "Subject: Meeting notes\n"
                             "\n"
                             "See you at ten.\n";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The code blocks of the README between the first line holding `after` and the next heading:
// each a run of lines indented by four blanks or more, the block's indentation taken off, that
// a blank line or a line of prose ends.
std::vector<std::vector<std::string>> readmeBlocks(const std::string& after) {
    std::istringstream readme(readFile(SUITE_SOURCE_DIR "/README.md"));
    std::vector<std::vector<std::string>> blocks;
    std::string line;
    bool found = false;
    bool inBlock = false;
    std::size_t indent = 0;
    while (std::getline(readme, line)) {
        if (!found) {
            found = line.find(after) != std::string::npos;
            continue;
        }
        if (line.rfind("#", 0) == 0) {
            break;
        }
        std::size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos || text < 4) {
            inBlock = false;
            continue;
        }
        if (!inBlock) {
            blocks.emplace_back();
            indent = text;
        }
        inBlock = true;
        blocks.back().push_back(line.substr(std::min(indent, text)));
    }
    return blocks;
}

// systemd's reading of the unit as far as the example unit needs it, each rule as
// systemd.unit(5), systemd.exec(5) and systemd.service(5) give it; anything else in the unit
// (another specifier, quoting, a prefix, a continued line) fails the test rather than being
// read wrongly.
struct SystemdReading {
    std::vector<std::string> argv;
    std::string why; // what this reading does not cover, or what is missing
};

// Specifiers (systemd.unit(5)): %h the user's home, %i the instance, %% a "%".
bool expandSpecifiers(const std::string& text, const std::string& home, const std::string& instance,
                      std::string& out, std::string& why) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        char c = i + 1 < text.size() ? text[++i] : '\0';
        if (c == 'h') {
            out += home;
        } else if (c == 'i') {
            out += instance;
        } else if (c == '%') {
            out += '%';
        } else {
            why = std::string("the specifier %") + c + " is not read here";
            return false;
        }
    }
    return true;
}

// An EnvironmentFile (systemd.exec(5)): KEY=VALUE lines, "#" and ";" lines and lines without
// "=" ignored; in a value, double quotes (with \" \\ \$ \` escaped) and single quotes group,
// a backslash outside quotes takes the next character as it is, and blanks around an unquoted
// value go.
bool readEnvironmentFile(const std::string& text, std::map<std::string, std::string>& vars,
                         std::string& why) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') {
            continue;
        }
        std::size_t equals = line.find('=', start);
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(start, equals - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value;
        std::size_t keptTo = 0; // the value's length up to its last character that stays
        char quote = '\0';      // the quote the value is in, if any
        std::size_t i = line.find_first_not_of(" \t", equals + 1);
        for (; i != std::string::npos && i < line.size(); ++i) {
            char c = line[i];
            if (quote == '\'' && c != '\'') {
                value += c;
            } else if (c == quote) {
                quote = '\0';
            } else if (quote == '"' && c == '\\' && i + 1 < line.size() &&
                       std::string("\"\\$`").find(line[i + 1]) != std::string::npos) {
                value += line[++i];
            } else if (quote == '"') {
                value += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '\\') {
                if (i + 1 == line.size()) {
                    why = "a continued line in the settings file is not read here";
                    return false;
                }
                value += line[++i];
            } else {
                value += c;
                if (c == ' ' || c == '\t') {
                    continue; // kept only when more follows
                }
            }
            keptTo = value.size();
        }
        if (quote != '\0') {
            why = "a quote that does not end on its line is not read here";
            return false;
        }
        value.resize(keptTo);
        vars[key] = value;
    }
    return true;
}

// The command line of ExecStart (systemd.service(5)): words at blanks; a word that is "$NAME"
// becomes the variable's value split at blanks (no word when it is unset or empty); "${NAME}"
// anywhere in a word becomes its value, whatever it holds, in that one word; "$$" a "$".
SystemdReading readUnit(const std::string& unit, const std::string& home,
                        const std::string& instance) {
    SystemdReading r;
    std::istringstream lines(unit);
    std::string line, section, envFile, exec;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line;
            continue;
        }
        if (!line.empty() && line.back() == '\\') {
            r.why = "a continued line in the unit is not read here";
            return r;
        }
        if (section == "[Service]" && line.rfind("EnvironmentFile=", 0) == 0) {
            envFile = line.substr(16);
        } else if (section == "[Service]" && line.rfind("ExecStart=", 0) == 0) {
            exec = line.substr(10);
        }
    }
    std::string path, command;
    if (exec.empty()) {
        r.why = "the unit has no ExecStart=";
        return r;
    }
    if (!expandSpecifiers(envFile, home, instance, path, r.why) ||
        !expandSpecifiers(exec, home, instance, command, r.why)) {
        return r;
    }
    std::map<std::string, std::string> vars;
    if (!envFile.empty()) {
        if (!fileExists(path)) {
            r.why = "the settings file " + path + " is missing";
            return r;
        }
        if (!readEnvironmentFile(readFile(path), vars, r.why)) {
            return r;
        }
    }
    if (command.find_first_of("\"'") != std::string::npos ||
        std::string("@-:+!|").find(command[0]) != std::string::npos) {
        r.why = "quotes or a prefix in ExecStart= are not read here";
        return r;
    }
    auto isName = [](const std::string& word) {
        return !word.empty() &&
               word.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                   std::string::npos;
    };
    std::istringstream words(command);
    std::string word;
    while (words >> word) {
        if (word.size() > 1 && word[0] == '$' && isName(word.substr(1))) {
            std::istringstream split(vars[word.substr(1)]);
            for (std::string part; split >> part;) {
                r.argv.push_back(part);
            }
            continue;
        }
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '$') {
                out += word[i];
            } else if (i + 1 < word.size() && word[i + 1] == '$') {
                out += '$';
                ++i;
            } else if (i + 1 < word.size() && word[i + 1] == '{' &&
                       word.find('}', i) != std::string::npos &&
                       isName(word.substr(i + 2, word.find('}', i) - i - 2))) {
                std::size_t end = word.find('}', i);
                out += vars[word.substr(i + 2, end - i - 2)];
                i = end;
            } else {
                r.why = "the word " + word + " of ExecStart= is not read here";
                return r;
            }
        }
        r.argv.push_back(out);
    }
    return r;
}

// A word for /bin/sh, quoted.
std::string shellWord(const std::string& word) {
    return "'" + replaceAll(word, "'", "'\\''") + "'";
}

class RecipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("recipe");
        home = dir + "/home";
        for (const std::string& sub : {home, dir + "/tmp", dir + "/certs"}) {
            fs::create_directories(sub);
        }
        ::chmod(home.c_str(), 0755);
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
        bin = fs::path(suiteProgram("quorbel")).parent_path();
    }
    void TearDown() override {
        for (pid_t pid : servers) {
            stopPopServer(pid);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // A recipe's line as it applies to this test's user and servers.
    std::string forThisUser(const std::string& line) const {
        std::string out = replaceAll(line, "/home/jdoe", home);
        out = replaceAll(out, "pop.example.org", "localhost");
        return replaceAll(out, "/usr/local/bin", bin);
    }

    // What every program of a recipe needs to reach the scripted servers, and nothing of the
    // user's: the socket_wrapper network, the test CA as the system's trust store, a temporary
    // folder of the test's own (the lock folder under it stands for /tmp's).
    std::vector<std::string> plumbing() const {
        std::vector<std::string> env = popserverEnv(dir);
        env.push_back("SSL_CERT_FILE=" + certs.caFile);
        env.push_back("TMPDIR=" + dir + "/tmp");
        return env;
    }

    // A shell line of a recipe, typed by the user at a terminal's shell in the home folder.
    ProcessResult typed(const std::string& line, const std::string& input = "") const {
        ProcessRun run;
        run.argv = {"/bin/sh", "-c", forThisUser(line)};
        run.env = plumbing();
        run.env.push_back("HOME=" + home);
        run.env.push_back("PATH=" + bin + ":/usr/bin:/bin");
        run.cwd = home;
        run.input = input;
        ProcessResult r = runProcess(run);
        show("$ " + line + "\n" + r.out + r.err);
        return r;
    }

    // With RECIPE_SHOW set, the recipe as the test follows it: each command typed and what it
    // printed, for a reader who wants to see the README's steps run.
    static void show(const std::string& text) {
        if (std::getenv("RECIPE_SHOW") != nullptr) {
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        }
    }

    // The maildrop of jdoe on the TLS port 995, with `messages`.
    void startMailServer(const std::string& user, int messages) {
        std::string drop = dir + "/drop";
        fs::create_directories(drop);
        for (int n = 1; n <= messages; ++n) {
            writeFile(drop + "/0" + std::to_string(n) + ".txt", kMessage);
        }
        pid_t pid = startPopServer(dir, {"--maildrop", drop, "--user", user, "--pass", "secret",
                                         "--port", "995", "--cert", certs.server.cert, "--key",
                                         certs.server.key, "--tls-implicit"});
        ASSERT_GT(pid, 0) << readFile(dir + "/popserver.err");
        servers.push_back(pid);
    }

    // The examples folder of an installation: the unit as `cmake --install` writes it for the
    // build's programs.
    std::string examples() const {
        std::string folder = dir + "/examples";
        if (!fileExists(folder + "/quorbel-receive@.service")) {
            fs::create_directories(folder);
            std::string unit = readFile(SUITE_SOURCE_DIR "/packaging/quorbel-receive@.service");
            unit = replaceAll(unit, "@BINDIR@", bin);
            writeFile(folder + "/quorbel-receive@.service",
                      replaceAll(unit, "@EXAMPLES_DIR@", folder));
        }
        return folder;
    }
    std::string forThisUnit(const std::string& line) const {
        return replaceAll(forThisUser(line), "/usr/share/doc/vorlane-pop-suite/examples",
                          examples());
    }

    // `systemd-analyze --user verify` of the instance `instance` of the user's copy of the unit,
    // as the user's manager would load it: with the user's home, and the manual page of its
    // Documentation= line installed.
    void expectUnitVerifies(const std::string& instance) const {
        std::string units = dir + "/units";
        fs::create_directories(units);
        fs::create_directories(dir + "/man/man1");
        fs::create_directories(dir + "/runtime");
        ::chmod((dir + "/runtime").c_str(), 0700);
        std::error_code ignored;
        fs::copy_file(SUITE_SOURCE_DIR "/man/quorbel.1", dir + "/man/man1/quorbel.1",
                      fs::copy_options::overwrite_existing, ignored);
        std::string name = "quorbel-receive@" + instance + ".service";
        writeFile(units + "/" + name, readFile(userUnit()));
        ProcessRun run;
        run.argv = {"/usr/bin/systemd-analyze", "--user", "verify", "./" + name};
        run.cwd = units;
        run.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + dir + "/runtime",
                   "MANPATH=" + dir + "/man"};
        ProcessResult r = runProcess(run);
        show("$ systemd-analyze --user verify ./" + name + "\n" + r.out + r.err + "(exit " +
             std::to_string(r.exitCode) + ")\n");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << "systemd-analyze verify warns about the unit";
    }
    std::string userUnit() const { return home + "/.config/systemd/user/quorbel-receive@.service"; }

    // The environment a user's service manager gives a unit's process, with the test's own
    // runtime folder and `more`.
    std::vector<std::string> managerEnv(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> env = {"HOME=" + home, "LOGNAME=jdoe", "USER=jdoe",
                                        "PATH=/usr/local/bin:/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + dir + "/runtime"};
        std::vector<std::string> wires = plumbing();
        env.insert(env.end(), wires.begin(), wires.end());
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    std::string dir, home, bin;
    TestCerts certs;
    std::vector<pid_t> servers;
};

bool haveAll(const std::vector<std::string>& programs, std::string& missing) {
    for (const std::string& program : programs) {
        if (::access(program.c_str(), X_OK) != 0) {
            missing = program;
            return false;
        }
    }
    return true;
}

// The cron recipe used to set XDG_RUNTIME_DIR=/run/user/1000, which is gone once the user has
// logged out (and is someone else's uid): every pass ended with 10. Now it sets none, and runs
// as cron runs it: `env -i` with the crontab's PATH, HOME, LOGNAME and SHELL, the line given to
// /bin/sh -c.
TEST_F(RecipeTest, CronLineRunsUnderEnvIAndLogsOnlyPassesThatBringMail) {
    std::vector<std::vector<std::string>> blocks = readmeBlocks("The same job from cron");
    ASSERT_EQ(blocks.size(), 2u) << "the setup commands, then the crontab lines";
    for (const std::string& line : blocks[0]) {
        if (line.rfind("crontab", 0) == 0) {
            continue; // the lines below are the crontab
        }
        ProcessResult r = typed(line, line.find("cat >") != std::string::npos ? "secret\n" : "");
        ASSERT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    }
    EXPECT_EQ(fileModeOf(home + "/Mail"), 0700u);
    EXPECT_EQ(fileModeOf(home + "/.config/quorbel"), 0700u);
    EXPECT_EQ(fileModeOf(home + "/.config/quorbel/jdoe.pass"), 0600u);

    ASSERT_EQ(blocks[1].size(), 2u);
    ASSERT_EQ(blocks[1][0].rfind("PATH=", 0), 0u) << blocks[1][0];
    std::string path = forThisUser(blocks[1][0].substr(5));
    std::string job = blocks[1][1];
    for (int field = 0; field < 5; ++field) {
        job = job.substr(job.find(' ') + 1);
    }
    ASSERT_EQ(job.find("XDG_RUNTIME_DIR"), std::string::npos) << job;
    ProcessRun cron;
    cron.argv = {"/usr/bin/env", "-i",           "PATH=" + path,
                 "HOME=" + home, "LOGNAME=jdoe", "SHELL=/bin/sh"};
    for (const std::string& entry : plumbing()) {
        cron.argv.push_back(entry);
    }
    cron.argv.insert(cron.argv.end(), {"/bin/sh", "-c", forThisUser(job)});
    cron.cwd = home;

    startMailServer("jdoe", 2);
    ProcessResult first = runProcess(cron);
    EXPECT_EQ(first.exitCode, 0) << readFile(home + "/Mail/quorbel.log");
    EXPECT_EQ(first.out + first.err, "") << "everything goes to the log";
    std::string log = readFile(home + "/Mail/quorbel.log");
    EXPECT_TRUE(inOrder(log, {"   [430F0A50.pop] (desk@harbour.example) Meeting notes",
                              "   [430F0A51.pop] (desk@harbour.example) Meeting notes"}))
        << log;
    EXPECT_EQ(log.find("Startup Complete"), std::string::npos) << "--quiet: no banner\n" << log;
    EXPECT_TRUE(fileExists(home + "/Mail/430F0A51.pop"));

    // A pass that finds nothing adds nothing to the log.
    show("cron runs: " + job + "\n" + log);
    ProcessResult second = runProcess(cron);
    EXPECT_EQ(second.exitCode, 0) << readFile(home + "/Mail/quorbel.log");
    EXPECT_EQ(readFile(home + "/Mail/quorbel.log"), log);
    // The account's lock lay in the private folder, as under /tmp.
    std::string lockFolder = dir + "/tmp/quorbel-" + std::to_string(::geteuid());
    EXPECT_EQ(fileModeOf(lockFolder), 0700u);
    std::vector<std::string> locks = folderNames(lockFolder);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].rfind("quorbel.", 0), 0u) << locks[0];
}

// The keyring recipe as a new user follows it, from the package to the running unit: the
// folders, the copied unit, the password stored with secret-tool in a Secret Service
// (gnome-keyring on a private session bus), the settings file; then, in place of systemctl,
// the unit verified and its command line as systemd expands it, run with the manager's
// environment until it has fetched the mail, and stopped with SIGTERM.
TEST_F(RecipeTest, KeyringAccountRunsAsTheUnit) {
    std::string missing;
    if (!haveAll({"/usr/bin/secret-tool", "/usr/bin/gnome-keyring-daemon",
                  "/usr/bin/dbus-run-session", "/usr/bin/dbus-send", "/usr/bin/systemd-analyze"},
                 missing)) {
        GTEST_SKIP() << "needs " << missing
                     << " (Debian packages libsecret-tools, gnome-keyring, dbus-daemon, dbus-bin, "
                        "systemd; scripts/install-deps --tests)";
    }
    std::vector<std::vector<std::string>> blocks = readmeBlocks("### A receiver in the background");
    ASSERT_FALSE(blocks.empty());
    std::string recipe;
    bool installsTools = false;
    for (const std::string& line : blocks[0]) {
        if (line.rfind("sudo apt install", 0) == 0) {
            installsTools = line.find("libsecret-tools") != std::string::npos;
            continue; // installed on this machine by scripts/install-deps
        }
        if (line.rfind("systemctl ", 0) == 0 || line.rfind("journalctl ", 0) == 0) {
            continue; // what the test does in their place follows
        }
        // quorbel as the manager's PATH finds it in /usr/local/bin.
        recipe += (line.rfind("quorbel ", 0) == 0 ? bin + "/" : std::string()) +
                  forThisUnit(line) + "\n";
    }
    EXPECT_TRUE(installsTools) << "the recipe must install secret-tool's package";
    startMailServer("jdoe@example.org", 1);

    // One session bus for the recipe and the receiver: the keyring must be there for both.
    // Only quorbel needs the network: the keyring's programs run without the preloads, which in
    // a sanitizer build would bring them its runtime.
    std::string exports;
    for (const std::string& entry : managerEnv()) {
        if (entry.rfind("LD_PRELOAD=", 0) != 0) {
            exports += "export " + shellWord(entry) + "\n";
        }
    }
    writeFile(dir + "/recipe.sh", recipe);
    writeFile(dir + "/session.sh",
              exports +
                  "mkdir -p \"$HOME/.local/share/keyrings\"\n"
                  "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets "
                  ">/dev/null 2>&1 &\n"
                  "keyring=$!\n"
                  "for i in $(seq 200); do\n"
                  "  dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                  "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
                  "  sleep 0.05\n"
                  "done\n"
                  "cd \"$HOME\" && printf 'secret\\n' | sh -e " +
                  shellWord(dir + "/recipe.sh") + " >" + shellWord(dir + "/recipe.out") +
                  " 2>&1\n"
                  "echo $? >" +
                  shellWord(dir + "/recipe.rc") +
                  "\n"
                  "for i in $(seq 1200); do [ -e " +
                  shellWord(dir + "/go.sh") +
                  " ] && break; sleep 0.05; done\n"
                  ". " +
                  shellWord(dir + "/go.sh") +
                  "\n"
                  "kill $keyring; wait $keyring\n");
    ProcessRun session;
    session.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", dir + "/session.sh"};
    session.env = {"HOME=" + home};
    pid_t pid = startProcess(session, dir + "/session.out", dir + "/session.err");
    ASSERT_GT(pid, 0);
    bool recipeDone = waitUntil([&] { return fileExists(dir + "/recipe.rc"); }, 60);
    if (!recipeDone || readFile(dir + "/recipe.rc") != "0\n") {
        writeFile(dir + "/go.sh", "");
        waitProcess(pid, 30);
        FAIL() << "the recipe failed:\n"
               << recipe << readFile(dir + "/recipe.out") << readFile(dir + "/session.err");
    }
    show("$ sh -e (the README's keyring recipe)\n" + recipe + readFile(dir + "/recipe.out"));
    EXPECT_EQ(fileModeOf(home + "/Mail"), 0700u);
    EXPECT_EQ(fileModeOf(home + "/.config/quorbel"), 0700u);
    // The recipe's own look at the accounts file, as quorbel read it.
    EXPECT_NE(readFile(dir + "/recipe.out")
                  .find("[jdoe] jdoe@example.org at pop3s://localhost, every 300 seconds: no "
                        "pass yet\n"),
              std::string::npos)
        << readFile(dir + "/recipe.out");

    expectUnitVerifies("jdoe");
    SystemdReading unit = readUnit(readFile(userUnit()), home, "jdoe");
    std::vector<std::string> expected = {bin + "/quorbel", "--account=jdoe", "-r"};
    EXPECT_EQ(unit.argv, expected) << unit.why;
    // The password command that quorbel starts inherits the preloads; in a sanitizer build the
    // sanitizer's runtime, preloaded into secret-tool (not built with it), hangs it: there a
    // stand-in first in PATH runs the real one without the preloads.
    std::vector<std::string> env = managerEnv();
    if (preloadEntry({}).find("asan") != std::string::npos) {
        fs::create_directories(dir + "/shim");
        writeFile(dir + "/shim/secret-tool",
                  "#!/bin/sh\nunset LD_PRELOAD\nexec /usr/bin/secret-tool \"$@\"\n");
        ::chmod((dir + "/shim/secret-tool").c_str(), 0755);
        env.push_back("PATH=" + dir + "/shim:/usr/local/bin:/usr/bin:/bin");
    }
    std::string command = "/usr/bin/env -i DBUS_SESSION_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\"";
    for (const std::string& entry : env) {
        command += " " + shellWord(entry);
    }
    for (const std::string& word : unit.argv) {
        command += " " + shellWord(word);
    }
    // The receiver until its first pass is over (the server counts the session), then
    // `systemctl stop`: SIGTERM.
    writeFile(dir + "/go.sh", command + " >" + shellWord(dir + "/receiver.out") + " 2>" +
                                  shellWord(dir + "/receiver.err") +
                                  " &\n"
                                  "receiver=$!\n"
                                  "for i in $(seq 600); do grep -q quit " +
                                  shellWord(dir + "/sessions.txt") +
                                  " 2>/dev/null && break; sleep 0.05; done\n"
                                  "kill -TERM $receiver; wait $receiver\n"
                                  "echo $? >" +
                                  shellWord(dir + "/receiver.rc") + "\n");
    waitProcess(pid, 60);
    std::string words;
    for (const std::string& word : unit.argv) {
        words += " " + word;
    }
    show("the unit runs, as systemd expands it:" + words + "\n" + readFile(dir + "/receiver.out") + readFile(dir + "/receiver.err") +
         "(stopped by SIGTERM, exit " + readFile(dir + "/receiver.rc").substr(0, 1) + ")\n");
    EXPECT_EQ(readFile(dir + "/receiver.rc"), "0\n") << readFile(dir + "/receiver.err");
    EXPECT_EQ(popserverSessions(dir), "session 1: quit, deleted 1\n");
    EXPECT_TRUE(fileExists(home + "/Mail/430F0A50.pop"));
    EXPECT_NE(readFile(dir + "/receiver.out").find("[430F0A50.pop] (desk@harbour.example)"),
              std::string::npos)
        << readFile(dir + "/receiver.out");
}

// The provider sections of the OAuth2 accounts, followed to the letter one after the other by
// one user: the folders, authorizing once (against the scripted authorization server, with
// --device in place of the browser), then the same unit with the section's settings lines
// only; its command line, as systemd expands it, logs in with the stored token and fetches.
TEST_F(RecipeTest, OAuth2AccountsRunAsTheSameUnit) {
    std::string missing;
    if (!haveAll({"/usr/bin/systemd-analyze", "/usr/bin/setsid"}, missing)) {
        GTEST_SKIP() << "needs " << missing << " (Debian packages systemd, util-linux)";
    }
    struct Section {
        const char* heading;
        const char* provider; // the word of --oauth2-authorize=
        std::string user;
        const char* host; // the provider's POP server
        const char* instance;
        const char* filed; // the name the account's message gets in the shared mail folder
    };
    const Section sections[] = {
        {"#### Outlook.com / Microsoft 365", "microsoft", "jdoe@outlook.com",
         "outlook.office365.com", "outlook", "430F0A50.pop"},
        {"#### Gmail", "google", "jdoe@gmail.com", "pop.gmail.com", "gmail", "430F0A51.pop"},
    };
    writeFile(dir + "/auth-script.txt", "tokens\ntokens\n");
    ProcessRun auth;
    auth.argv = {AUTHSERVER_PROGRAM,
                 "--dir",
                 dir,
                 "--port",
                 "8443",
                 "--cert",
                 certs.server.cert,
                 "--key",
                 certs.server.key,
                 "--script",
                 dir + "/auth-script.txt"};
    auth.env = popserverEnv(dir);
    pid_t authServer = startProcess(auth, dir + "/auth.out", dir + "/auth.err");
    ASSERT_GT(authServer, 0);
    servers.push_back(authServer);
    ASSERT_TRUE(waitUntil([&] { return fileExists(popserverSocketFile(dir, 8443)); }, 10))
        << readFile(dir + "/auth.err");
    // The unit as the background recipe installs it.
    fs::create_directories(home + "/.config/systemd/user");
    writeFile(userUnit(), readFile(examples() + "/quorbel-receive@.service"));

    int grants = 0;
    for (const Section& section : sections) {
        SCOPED_TRACE(section.heading);
        std::vector<std::vector<std::string>> blocks = readmeBlocks(section.heading);
        ASSERT_GE(blocks.size(), 3u) << "authorize, receive and send, the settings file";
        const std::vector<std::string>* settingsLines = nullptr;
        for (const auto& block : blocks) {
            if (block[0] == std::string("[") + section.instance + "]") {
                settingsLines = &block;
            }
        }
        ASSERT_NE(settingsLines, nullptr) << "the section gives the account's group of the "
                                             "accounts file";

        // The section's commands as typed; a client secret, where asked, typed at the prompt
        // (no terminal here: it comes from standard input).
        for (const std::string& line : blocks[0]) {
            if (line.rfind("$ ", 0) != 0) {
                continue; // what the command prints
            }
            std::string command = line.substr(2);
            std::string authorize = std::string("--oauth2-authorize=") + section.provider;
            bool authorizing = command.find(authorize) != std::string::npos;
            if (authorizing) {
                // The provider is the scripted server, trusted through its CA; no browser.
                command = replaceAll(command, authorize,
                                     "--ca-file=" + certs.caFile +
                                         " --oauth2-authorize=https://127.0.0.1:8443 --device");
                std::size_t id = command.find("--client-id=");
                ASSERT_NE(id, std::string::npos) << command;
                command = command.substr(0, id) + "--client-id=test-client" +
                          command.substr(command.find(' ', id));
                command = "setsid -w " + command;
            }
            ProcessResult r = typed(command, authorizing ? "client-secret\n" : "");
            ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
            if (authorizing) {
                ++grants;
                EXPECT_NE(r.out.find(forThisUser("Authorized: the tokens of " + section.user +
                                                 " are stored in /home/jdoe/.config/quorbel/"
                                                 "oauth2-" +
                                                 section.user + ".json\n")),
                          std::string::npos)
                    << r.out;
            }
        }
        EXPECT_EQ(fileModeOf(home + "/.config/quorbel"), 0700u);
        EXPECT_EQ(fileModeOf(home + "/Mail"), 0700u);

        // The section's group, added to the accounts file (both sections' accounts in one).
        std::string group;
        for (const std::string& line : *settingsLines) {
            group += forThisUser(line) + "\n";
        }
        ASSERT_NE(group.find("\noauth2 = true\n"), std::string::npos) << group;
        EXPECT_EQ(group.find("password"), std::string::npos) << group;
        std::string conf = home + "/.config/quorbel/accounts.conf";
        writeFile(conf, readFile(conf) + replaceAll(group, section.host, "localhost"));
        expectUnitVerifies(section.instance);
        SystemdReading unit = readUnit(readFile(userUnit()), home, section.instance);
        std::vector<std::string> expected = {bin + "/quorbel",
                                             std::string("--account=") + section.instance, "-r"};
        ASSERT_EQ(unit.argv, expected) << unit.why;

        // A POP server that takes the token this account's grant issued.
        std::string net = dir + "/" + section.instance;
        fs::create_directories(net);
        writeFile(net + "/message.txt", kMessage);
        writeFile(net + "/script.txt",
                  "send +OK ready\nexpect CAPA\\r\nsend +OK\nsend SASL XOAUTH2\nsend UIDL\n"
                  "send .\nexpect AUTH XOAUTH2\\r\nsend + \nexpect " +
                      saslXoauth2Response(section.user, "acc-tok-" + std::to_string(grants)) +
                      "\\r\nsend +OK logged in\nexpect stat\\r\nsend +OK 1 120\nexpect uidl\\r\n"
                      "send +OK\nsend 1 m1\nsend .\nexpect retr 1\\r\nsend +OK\n"
                      "message message.txt\nexpect dele 1\\r\nsend +OK\nexpect quit\\r\n"
                      "send +OK bye\nclose\n");
        // The POP server shares the network of the authorization server (a refresh would reach
        // it); its own files go to a folder of its own.
        ProcessRun pop;
        pop.argv = {popserverProgram(), "--dir",    net,
                    "--port",           "995",      "--cert",
                    certs.server.cert,  "--key",    certs.server.key,
                    "--tls-implicit",   "--script", net + "/script.txt",
                    "--timeout",        "30"};
        pop.env = popserverEnv(dir);
        pid_t popServer = startProcess(pop, net + "/popserver.out", net + "/popserver.err");
        ASSERT_GT(popServer, 0);
        ASSERT_TRUE(waitUntil([&] { return fileExists(popserverSocketFile(dir, 995)); }, 10))
            << readFile(net + "/popserver.err");
        ProcessRun receiver;
        receiver.argv = {"/usr/bin/env", "-i"};
        for (const std::string& entry : managerEnv()) {
            receiver.argv.push_back(entry);
        }
        receiver.argv.insert(receiver.argv.end(), unit.argv.begin(), unit.argv.end());
        pid_t running = startProcess(receiver, net + "/receiver.out", net + "/receiver.err");
        ASSERT_GT(running, 0);
        EXPECT_TRUE(waitUntil([&] { return fileExists(net + "/result.txt"); }, 30));
        waitPopServer(popServer, 10);
        ::kill(running, SIGTERM);
        ProcessResult ended = waitProcess(running, 20);
        std::string words;
        for (const std::string& word : unit.argv) {
            words += " " + word;
        }
        show("the unit runs, as systemd expands it:" + words + "\n" +
             readFile(net + "/receiver.out") + readFile(net + "/receiver.err") +
             "(stopped by SIGTERM, exit " + std::to_string(ended.exitCode) + ")\n");
        EXPECT_EQ(ended.exitCode, 0) << readFile(net + "/receiver.err");
        EXPECT_EQ(popserverResult(net), "met\n")
            << popserverReceived(net) << readFile(net + "/receiver.err");
        EXPECT_TRUE(fileExists(home + "/Mail/" + section.filed)) << readFile(net + "/receiver.err");
        std::error_code ignored;
        fs::remove(popserverSocketFile(dir, 995), ignored);
    }
}

} // namespace
