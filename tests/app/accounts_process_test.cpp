// tests/app/accounts_process_test.cpp — the accounts file and the receiver of every account
// against several scripted POP servers (one socket_wrapper network, a port each): the table of
// file errors, each refused before any connection; every account filed in one pass; a refused
// login among three; a silent server beside two cycling accounts; SIGUSR1 and SIGTERM; two
// receivers for one account.
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Made once in SetUpTestSuite and shared by every test of the fixture: the servers show
// certs.server, and group() hands certs.caFile to the client. Nothing changes it after that.
TestCerts certs;
std::string certsDir;

std::string message(const std::string& subject) {
    // The blank line ends the header, as a mail message needs; the subject is what a test can look
    // for later in the receiver's output.
    return "From: Ann <ann@example.org>\nSubject: " + subject + "\n\nA few words.\n";
}

int lineCount(const std::string& text) {
    // Counts newline characters, so empty text gives 0 and a last line without its newline is not
    // counted: "a\nb" gives 1.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Each test: one socket_wrapper network and lock folder; account N (a, b, c, ...) has the
// server on port 995 + N with its maildrop drop-N, and files into mail-N.
class AccountsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // The name is stored before the certificates are made, so TearDownTestSuite has the folder
        // to remove even when the assertion below ends the set-up early.
        certsDir = makeTestDir("acctcerts");
        ASSERT_TRUE(makeTestCerts(certsDir, certs, why)) << why;
    }
    static void TearDownTestSuite() { removeTree(certsDir); }

    void SetUp() override {
        // A fresh folder for each test keeps its servers' records, its accounts file and its mail
        // apart from those of the test before.
        dir = makeTestDir("ac");
        ::mkdir((dir + "/run").c_str(), 0700);
        traceOn(dir);
    }
    // Clients are ended before the servers they talk to. A client is still listed here only when
    // its test stopped before terminate(), so it gets SIGKILL rather than a chance to finish its
    // pass, and is then waited for.
    void TearDown() override {
        for (pid_t pid : clients) {
            ::kill(pid, SIGKILL);
            waitProcess(pid, 10);
        }
        for (pid_t pid : servers) {
            stopPopServer(pid);
        }
        // After a failure the folder stays, with the servers' records, the clients' .out and .err
        // files and the filed mail to look through.
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // Account 1 is on 996, 2 on 997 and 3 on 998. Some tests write these ports out in their
    // expected text, so a change of the base must be made there too.
    static int portOf(int n) { return 995 + n; }
    std::string drop(int n) const { return dir + "/drop-" + std::to_string(n); }
    std::string mail(int n) const { return dir + "/mail-" + std::to_string(n); }
    // The file given to the server as --status; sessions() counts its lines.
    std::string sessionsFile(int n) const { return dir + "/sessions-" + std::to_string(n); }

    // The maildrop server of account `n`, with `messages` waiting.
    void startServer(int n, int messages, std::vector<std::string> args = {}) {
        ::mkdir(drop(n).c_str(), 0700);
        ::mkdir(mail(n).c_str(), 0700);
        // Names run 01.txt, 02.txt and so on. Tests that add mail later use other names, such as
        // 05.txt, so that they add a message and don't overwrite one. The subject "Mail 2 of 3"
        // means the second message of account 3, not the second of three.
        for (int i = 1; i <= messages; ++i) {
            writeFile(drop(n) + "/0" + std::to_string(i) + ".txt",
                      message("Mail " + std::to_string(i) + " of " + std::to_string(n)));
        }
        std::string tag = std::to_string(n);
        // The common options go in front, so those a test passes, such as --pass, come last on the
        // command line. Each record file carries the account's number, because several servers
        // share one folder and would otherwise write over each other's files. `args` is a copy, so
        // the caller's list stays as it was.
        args.insert(args.begin(),
                    {"--maildrop", drop(n), "--port", std::to_string(portOf(n)), "--cert",
                     certs.server.cert, "--key", certs.server.key, "--tls-implicit", "--status",
                     sessionsFile(n), "--record", dir + "/received-" + tag, "--wire",
                     dir + "/wire-" + tag, "--inflight", dir + "/inflight-" + tag,
                     "--retr-inflight", dir + "/retrinflight-" + tag, "--result",
                     dir + "/result-" + tag});
        pid_t pid = startPopServer(dir, args);
        // A fatal assertion returns from this helper before the push below, so a server that did
        // not start is never put on the list that TearDown stops.
        ASSERT_GT(pid, 0) << readFile(dir + "/popserver.err");
        servers.push_back(pid);
    }
    // A server on account n's port that greets and then says nothing more.
    void startSilentServer(int n) {
        ::mkdir(mail(n).c_str(), 0700);
        // The script has no maildrop, and no --status file is asked for, so drop(n) and
        // sessionsFile(n) don't exist for such an account: only filed(n) may be asked about it,
        // which is why its mail folder is made above. The time-out of 120 seconds below keeps the
        // server silent for longer than the account's own time-out in the test.
        writeFile(dir + "/silent.txt", "send +OK ready\nsilent\n");
        pid_t pid = startPopServer(
            dir, {"--script", dir + "/silent.txt", "--port", std::to_string(portOf(n)), "--cert",
                  certs.server.cert, "--key", certs.server.key, "--tls-implicit", "--timeout",
                  "120", "--result", dir + "/result-silent", "--record", dir + "/received-silent",
                  "--wire", dir + "/wire-silent"});
        ASSERT_GT(pid, 0) << readFile(dir + "/popserver.err");
        servers.push_back(pid);
    }

    // The group of account n: its server, the test CA, password "secret", its mail folder.
    std::string group(int n, const std::string& more = "") const {
        // Account 1 is "a", 2 is "b", 3 is "c"; the tests look for these names in brackets at the
        // start of output lines.
        std::string name(1, static_cast<char>('a' + n - 1));
        return "[" + name + "]\nserver = pop3s://localhost:" + std::to_string(portOf(n)) +
               "\nuser = alice\npassword = secret\nca-file = " + certs.caFile +
               "\nmaildir = " + mail(n) + "\nindex = " + mail(n) + "/index\n" + more;
    }
    // The default mode is 0600 because the groups hold a password, and the program refuses such a
    // file when others may read it. The mode is set by chmod after the writing, so the umask has
    // no say in it, and a row of the error table gets exactly the bits it names.
    std::string writeAccounts(const std::string& text, mode_t mode = 0600) {
        std::string path = dir + "/accounts.conf";
        writeFile(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::vector<std::string> quorbel(const std::vector<std::string>& words) const {
        // The path must be the one writeAccounts() uses. The program stands at index 0 and the
        // file option at 1, so a test can insert a further option at begin() + 1, and an empty
        // `words` gives just these two.
        std::vector<std::string> argv{suiteProgram("quorbel"),
                                      "--accounts-file=" + dir + "/accounts.conf"};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }
    // Runs the program to its end and returns its status and both outputs. It suits accounts
    // without `every`, which end by themselves; a cycling receiver needs start() and terminate().
    ProcessResult run(const std::vector<std::string>& words, int timeoutSeconds = 60) {
        ProcessRun r;
        r.argv = quorbel(words);
        r.env = quorbelClientEnv(dir);
        r.timeoutSeconds = timeoutSeconds;
        return runProcess(r);
    }
    // Leaves the program running, with its outputs going to NAME.out and NAME.err, which out() and
    // err() read even while it runs. The process is listed so that TearDown ends it if the test
    // stops early.
    pid_t start(const std::vector<std::string>& words, const std::string& name = "q") {
        ProcessRun r;
        r.argv = quorbel(words);
        r.env = quorbelClientEnv(dir);
        pid_t pid = startProcess(r, dir + "/" + name + ".out", dir + "/" + name + ".err");
        EXPECT_GT(pid, 0);
        clients.push_back(pid);
        return pid;
    }
    int terminate(pid_t pid, int seconds = 20) {
        ::kill(pid, SIGTERM);
        ProcessResult r = waitProcess(pid, seconds);
        // The process has been waited for, so its number may be given to another one; taking it
        // off the list keeps TearDown from sending SIGKILL to that number.
        clients.erase(std::remove(clients.begin(), clients.end(), pid), clients.end());
        return r.exitCode;
    }
    std::string out(const std::string& name = "q") const {
        return readFile(dir + "/" + name + ".out");
    }
    std::string err(const std::string& name = "q") const {
        return readFile(dir + "/" + name + ".err");
    }
    // The server writes its line when a session ends, so a session still open is not counted yet.
    // Tests that need an exact count wait for it with waitUntil().
    int sessions(int n) const { return lineCount(readFile(sessionsFile(n))); }
    // Messages filed in account n's folder (the hidden files and the index are not).
    int filed(int n) const {
        int count = 0;
        // The folder must exist, or the iterator throws; startServer() and startSilentServer()
        // both make it.
        for (const auto& e : fs::directory_iterator(mail(n))) {
            std::string name = e.path().filename().string();
            // The condition adds 1 or 0: the entries .x and index add nothing, a message file adds
            // one.
            count += name[0] != '.' && name != "index";
        }
        return count;
    }
    int onServer(int n) const {
        // Counts what is left in the maildrop: a message that was fetched and deleted is gone from
        // here. The default-made iterator is the end of the range.
        return static_cast<int>(
            std::distance(fs::directory_iterator(drop(n)), fs::directory_iterator()));
    }

    std::string dir;
    // Both lists are what TearDown works through: a process started without being put on one of
    // them would outlive its test.
    std::vector<pid_t> servers;
    std::vector<pid_t> clients;
};

// Every line of `text` begins with one of `prefixes`.
::testing::AssertionResult everyLineLed(const std::string& text,
                                        const std::vector<std::string>& prefixes) {
    // Empty text has no lines and passes, so a test that needs some output must also look for a
    // line of it.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tries only the start of the line, so a prefix further along does
        // not count: "x [a] y" is not led by "[a] ". An empty line fails too, unless an empty
        // prefix is given.
        bool led = std::any_of(prefixes.begin(), prefixes.end(),
                               [&](const std::string& p) { return line.rfind(p, 0) == 0; });
        if (!led) {
            return ::testing::AssertionFailure() << "a line names no account: \"" << line
                                                 << "\" in\n"
                                                 << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// Each problem of the file ends the run with its status and a message that names the file, the
// line, the group and the key, and nothing is connected: the server with mail for the account
// sees no session.
TEST_F(AccountsTest, FileErrorsAreRefusedBeforeAnyConnection) {
    // One message waits, so a run that wrongly connected would leave a trace: a session noted, a
    // message filed or the maildrop emptied.
    startServer(1, 1);
    const std::string good = group(1);
    const std::string file = dir + "/accounts.conf";
    const std::string at = "The accounts file " + file;
    struct Row {
        const char* name;
        // The empty text stands for a file that is not there at all, not for an empty file; a file
        // without any group is tried by the row that holds only a comment.
        std::string text; // empty with `missing`
        mode_t mode;
        int status;
        std::string message; // the first line of standard error
        // Most rows receive for every account; a row gives words of its own where the fault shows
        // only with another command, such as -s without a send key or the name of an account that
        // isn't there.
        std::vector<std::string> words = {"--all-accounts", "-r"};
    };
    // The status tells the kind of fault: 70 no file, 71 a line that cannot be parsed, 72 a key or
    // group that is unknown, repeated or lacking, 73 a value that won't do, 74 the file's mode, 75
    // no account to run, 76 one mailbox in two groups. Sending as "all" ends with 1 and does not
    // name the file, since the command line is at fault. The NUL row gives its length, 13, because
    // a string made from the bare literal would stop at the NUL. The last row differs from [a]
    // only in capitals and a closing slash, and must still count as the same mailbox.
    const Row rows[] = {
        {"no file", "", 0, 70,
         at + ": cannot be read (No such file or directory) - write your accounts there (see "
              "quorbel(1), ACCOUNTS FILE), or name the file with --accounts-file=FILE"},
        {"others may write it", good, 0620, 74,
         at + ": writable by others, and it names the commands quorbel runs as you - make it a "
              "file of your own that only you may change (chmod 600 " +
             file + ")"},
        {"a password others may read", good, 0644, 74,
         at + ", line 4, [a] password: a password may stand only in a file of your own that "
              "nobody else may read - chmod 600 " +
             file + ", or take it out and give password-command in its place"},
        {"a line that is no key-file line", "# mine\n" + good + "every 300\n", 0600, 71,
         at + ", line 9: it is neither a [NAME] group line, a key=value line nor a # comment - "
              "see quorbel(1), ACCOUNTS FILE"},
        {"a key before the first group", "every = 300\n" + good, 0600, 71,
         at + ", line 1: a key=value line stands before the first [NAME] group line - see "
              "quorbel(1), ACCOUNTS FILE"},
        {"a broken group line", good + "[b\n", 0600, 71,
         at + ", line 8: it is no [NAME] group line: a group name stands alone between [ and ], "
              "without [, ] or control characters - see quorbel(1), ACCOUNTS FILE"},
        {"a NUL byte", good + std::string("keep = tr\0ue\n", 13), 0600, 71,
         at + ", line 8: it holds a NUL byte - see quorbel(1), ACCOUNTS FILE"},
        {"a value that is no UTF-8", good + "every = 3\xff\n", 0600, 71,
         at + ", line 8, [a] every: its value is no key-file text: a \\ begins only \\s, \\n, "
              "\\t, \\r or \\\\, and the text must be UTF-8"},
        {"an unknown key", good + "kepp = true\n", 0600, 72,
         at + ", line 8, [a] kepp: no such key - the keys of an account are server, send, user, "
              "password, password-command, oauth2, auth, maildir, index, keep, max-size, every, "
              "ca-file, fingerprint and timeout"},
        {"a key twice", good + "user = bob\n", 0600, 72,
         at + ", line 8, [a] user: the key stood before in this group, at line 3 - give each key "
              "once"},
        {"a group twice", good + "[a]\n", 0600, 72,
         at + ", line 8, [a]: the group stood before, at line 1 - give each account one group, "
              "under a name of its own"},
        {"no server", "[a]\nuser = alice\nmaildir = " + mail(1) + "\nindex = " + mail(1) + "/i\n",
         0600, 72,
         at + ", line 1, [a]: no key server - every account needs server, user, maildir and "
              "index"},
        {"sending without send", good, 0600, 72,
         at + ", line 1, [a]: no key send - give the smtp:// or smtps:// server the account "
              "sends through",
         {"--account=a", "-s"}},
        {"a server word that is not one", good + "[b]\nserver = imap4://x\n", 0600, 73,
         at + ", line 9, [b] server: 'imap4://' is not a server form this program speaks: use "
              "pop3://, pop3s://, imap://, imaps://, smtp://, smtps:// or a bare host name"},
        {"submission as the receiving server", "[a]\nserver = smtps://localhost\n", 0600, 73,
         at + ", line 2, [a] server: smtp:// and smtps:// are for sending - put that server under "
              "send, and the receiving one (pop3s://, pop3://, imaps://, imap:// or a bare host) under server"},
        {"a receiving server to send through", good + "send = pop3s://localhost\n", 0600, 73,
         at + ", line 8, [a] send: the sending server is smtp://HOST[:PORT] (STARTTLS) or "
              "smtps://HOST[:PORT] (TLS)"},
        {"keep neither true, false nor days", good + "keep = yes\n", 0600, 73,
         at + ", line 8, [a] keep: give false, true, or the number of days (0 to 36500) after "
              "which a message fetched is deleted from the server"},
        {"every that is no number", good + "every = 5m\n", 0600, 73,
         at + ", line 8, [a] every: give the seconds between passes in digits (300 for five "
              "minutes), or leave the key out for one pass"},
        {"a time-out out of range", good + "timeout = 0\n", 0600, 73,
         at + ", line 8, [a] timeout: --timeout needs a whole number of seconds from 1 to 86400"},
        {"oauth2 neither true nor false", good + "oauth2 = 1\n", 0600, 73,
         at + ", line 8, [a] oauth2: give true or false"},
        {"a relative path", "[a]\nserver = pop3s://localhost\nuser = alice\nmaildir = Mail\n",
         0600, 73,
         at + ", line 4, [a] maildir: a path here starts with \"/\" or \"~/\": a relative one "
              "would change with the folder quorbel is started in"},
        {"an empty value", good + "max-size =\n", 0600, 73,
         at + ", line 8, [a] max-size: no value - give one, or leave the key out"},
        {"two sources of the secret", good + "password-command = echo x\n", 0600, 73,
         at + ", line 8, [a] password-command: give one of password, password-command and "
              "oauth2=true: the account's secret comes from one place"},
        {"a CA file with the bare form",
         "[a]\nserver = localhost\nuser = alice\nca-file = " + certs.caFile + "\nmaildir = " +
             mail(1) + "\nindex = " + mail(1) + "/i\n",
         0600, 73,
         at + ", line 4, [a] ca-file: --ca-file and --fingerprint are for TLS: give the server as "
              "pop3://, pop3s://, smtp:// or smtps://"},
        {"a POP login for sending", good + "auth = apop\nsend = smtps://localhost\n", 0600, 73,
         at + ", line 8, [a] auth: for sending, --auth=apop is a POP login: for smtp:// and "
              "smtps:// use plain, login, xoauth2 or oauthbearer"},
        {"an account named all", good + "[all]\n", 0600, 73,
         at + ", line 8, [all]: the name all stands for every account (--account=all, "
              "quorbel-receive@all.service) - give this account another name"},
        {"sending as every account", good, 0600, 1,
         "quorbel: --account=all stands for every account, which receive (-r): give the account "
         "to send as by its name",
         {"--account=all", "-s"}},
        {"no account at all", "# nothing yet\n", 0600, 75,
         at + ": holds no account - write a [NAME] group for each, with its server, user, "
              "maildir and index (see quorbel(1), ACCOUNTS FILE)"},
        {"no account of that name", good, 0600, 75,
         at + ": holds no account [b] - its accounts are a", {"--account=b", "-r"}},
        {"one mailbox twice",
         good + "[b]\nserver = pop3s://LOCALHOST:996/\nuser = alice\nmaildir = " + mail(2) +
             "\nindex = " + mail(2) + "/i\n",
         0600, 76,
         at + ", line 8, [b]: the mailbox of user alice at pop3s://LOCALHOST:996/ is the account "
              "[a] of line 1 again - give each mailbox one account"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(file.c_str());
        // The file of the row before is already removed, so skipping the write leaves no file for
        // the "no file" row.
        if (!row.text.empty()) {
            writeAccounts(row.text, row.mode);
        }
        ProcessResult r = run(row.words);
        EXPECT_EQ(r.exitCode, row.status) << r.err;
        // Only the first line is compared. Should there be no newline, find() gives npos and the
        // whole text is taken.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.message);
        EXPECT_EQ(sessions(1), 0) << "nothing may connect";
    }
    // Checked once after all rows: the one message is still on the server and none was filed,
    // whatever the session notes say.
    EXPECT_EQ(onServer(1), 1);
    EXPECT_EQ(filed(1), 0);
}

// Three accounts without `every`: one pass of each, every message filed in its own folder, the
// status 0, each line led by its account's name, and --accounts shows each last pass.
TEST_F(AccountsTest, EveryAccountIsFiledInOnePass) {
    for (int n = 1; n <= 3; ++n) {
        // Account n gets n messages, so the counts 1, 2 and 3 differ and mail filed in the wrong
        // folder would show.
        startServer(n, n);
    }
    // The comment and the blank line between groups belong to the test: both must be passed over.
    writeAccounts("# three\n" + group(1) + group(2) + "\n" + group(3));
    ProcessResult r = run({"--all-accounts", "-r"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(filed(n), n);
        // No group sets `keep`, so each message is deleted from the server once it is filed.
        EXPECT_EQ(onServer(n), 0);
        // The server notes a session once its client has gone.
        EXPECT_TRUE(waitUntil([&] { return sessions(n) == 1; }, 10)) << sessions(n);
    }
    // The banner and the lines that begin with "---" belong to the whole run and not to one
    // account, so they are allowed without a name.
    std::string banner = "Vorlane POP Interface v1.0";
    EXPECT_TRUE(everyLineLed(r.out, {"[a] ", "[b] ", "[c] ", banner, "---"}));
    // An account without `every` reports a cycle of 0 seconds, which stands for a single pass.
    EXPECT_NE(r.out.find("[c] [ Startup Complete - New mail scan every 0 seconds ]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Mail 2 of 3"), std::string::npos) << r.out;

    // A second process must know the result of the first, so this also checks that each account's
    // last pass is kept after the run has ended.
    ProcessResult listed = run({"--accounts"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(lineCount(listed.out), 3) << listed.out;
    EXPECT_NE(listed.out.find("[c] alice at pop3s://localhost:998, one pass: last pass "),
              std::string::npos)
        << listed.out;
    // Only account c had three messages, so this count can come from no other line of the list.
    EXPECT_NE(listed.out.find(", 3 messages filed, status 0 (ok)\n"), std::string::npos)
        << listed.out;
}

// A refused login among three: that account ends with its status, the run with the same, and
// the other two accounts' mail is filed all the same. "--account=all" is the unit's
// quorbel-receive@all.service.
TEST_F(AccountsTest, RefusedLoginEndsOnlyItsAccount) {
    startServer(1, 1);
    // This server wants the password "other" while group(2) gives "secret", so the login of
    // account b is refused and the other two go through.
    startServer(2, 1, {"--pass", "other"});
    startServer(3, 1);
    writeAccounts(group(1) + group(2) + group(3));
    ProcessResult r = run({"--account=all", "-r"});
    // One account failed and two ended well; the status of the failed one must not be hidden by
    // theirs.
    EXPECT_EQ(r.exitCode, 102) << r.err;
    EXPECT_EQ(filed(1), 1);
    EXPECT_EQ(filed(2), 0);
    EXPECT_EQ(onServer(2), 1);
    EXPECT_EQ(filed(3), 1);
    EXPECT_NE(r.err.find("[b]    PASS failed.\n"), std::string::npos) << r.err;
    // Accounts a and c must write nothing to standard error. The search above has made sure that
    // there is text to check.
    EXPECT_TRUE(everyLineLed(r.err, {"[b] "}));

    ProcessResult listed = run({"--accounts"});
    EXPECT_NE(listed.out.find("[b] alice at pop3s://localhost:997, one pass: last pass "),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("0 messages filed, status 102 (failed, permanent: it needs you - "
                              "see quorbel(1), EXIT STATUS)\n"),
              std::string::npos)
        << listed.out;
}

// A server that greets and then never answers, beside two cycling accounts: their new mail
// still arrives within seconds, and SIGTERM ends all three with 0 once the silent one's
// time-out has passed. The two pass every second: SIGTERM may meet one at work, which then
// says so, once.
TEST_F(AccountsTest, SilentServerDelaysNoOtherAccount) {
    // Both working accounts start with empty maildrops, so filed() later counts just the messages
    // that the rounds add.
    startServer(1, 0);
    startSilentServer(2);
    startServer(3, 0);
    // Only the silent account has the short time-out of 8 seconds. The limits below are set around
    // it: 5 seconds for mail to arrive, 30 for the end.
    writeAccounts(group(1, "every = 1\n") + group(2, "every = 1\ntimeout = 8\n") +
                  group(3, "every = 1\n"));
    pid_t q = start({"--all-accounts", "-r"});
    // Waits for a finished session of both working accounts, so the rounds time running cycles and
    // not the start of the program.
    ASSERT_TRUE(waitUntil([&] { return sessions(1) >= 1 && sessions(3) >= 1; }, 20)) << err();
    for (int round = 1; round <= 2; ++round) {
        std::string name = "/new-" + std::to_string(round) + ".txt";
        writeFile(drop(1) + name, message("Round " + std::to_string(round)));
        writeFile(drop(3) + name, message("Round " + std::to_string(round)));
        auto begin = Clock::now();
        // filed() grows over the rounds: 1 after the first, 2 after the second. The wait may take
        // 20 seconds, so slow mail fails at the time check below with its round named, and only
        // missing mail ends the test here.
        ASSERT_TRUE(waitUntil([&] { return filed(1) == round && filed(3) == round; }, 20))
            << err();
        // Five seconds is less than account b's time-out of 8, so a pass that had to sit out that
        // time-out in full would be too late.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "round " << round;
    }
    EXPECT_EQ(filed(2), 0);
    // The silent account may have to use up its 8 seconds before it can end, so the wait is longer
    // than the usual 20.
    EXPECT_EQ(terminate(q, 30), 0) << err();
    EXPECT_TRUE(everyLineLed(out(), {"[a] ", "[b] ", "[c] ", "Vorlane", "---"}));
    // Begins with the closing bracket, so "[a" or "[c" put in front gives the whole start of the
    // line for that account.
    const std::string stopped = "]    Stopped by SIGTERM before the pass was done - what was "
                                "not filed stays on the server for the next pass";
    const std::string said = err();
    for (const std::string cycling : {"[a", "[c"}) {
        std::size_t first = said.find(cycling + stopped);
        // Either the line is absent, because SIGTERM met the account in its pause, or a second
        // search from just behind the first hit finds no other.
        EXPECT_TRUE(first == std::string::npos ||
                    said.find(cycling + stopped, first + 1) == std::string::npos)
            << said;
    }
    // Account b may say anything about its silent server, but a and c may say nothing except that
    // they were stopped.
    EXPECT_TRUE(everyLineLed(said, {"[b] ", "[a" + stopped, "[c" + stopped}));
}

// SIGUSR1 starts a pass of every account at once, however long their cycle; SIGTERM ends them
// all with 0 in their pauses, at once.
TEST_F(AccountsTest, Usr1WakesEveryAccountAndTermEndsThemAll) {
    startServer(1, 1);
    startServer(2, 1);
    // An hour between passes means that a second pass during the test can only come from the
    // signal.
    writeAccounts(group(1, "every = 3600\n") + group(2, "every = 3600\n"));
    pid_t q = start({"--quiet", "--all-accounts", "-r"});
    ASSERT_TRUE(waitUntil([&] { return filed(1) == 1 && filed(2) == 1; }, 20)) << err();
    writeFile(drop(1) + "/05.txt", message("Woken 1"));
    writeFile(drop(2) + "/05.txt", message("Woken 2"));
    // Gives a receiver that wrongly passes without the signal time to show itself; the sum of 2 is
    // the one message per account filed at the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(filed(1) + filed(2), 2) << "no pass before SIGUSR1";
    ::kill(q, SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return filed(1) == 2 && filed(2) == 2; }, 10)) << err();
    // The server notes a session once it has ended: a second, and no third.
    EXPECT_TRUE(waitUntil([&] { return sessions(1) == 2 && sessions(2) == 2; }, 10));
    // The wait above ends as soon as the count is 2, so a third session would go unseen without
    // this pause and the second look.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sessions(1), 2);
    EXPECT_EQ(sessions(2), 2);
    auto begin = Clock::now();
    EXPECT_EQ(terminate(q), 0) << err();
    // The accounts have almost an hour of their pause left, so ending within 3 seconds shows that
    // the signal breaks the pause off.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
    // No stop message is expected here: both accounts were pausing, and only a pass cut short has
    // something to report.
    EXPECT_EQ(err(), "");
    EXPECT_NE(out().find("[b]    ["), std::string::npos) << out();
}

// A receiver of every account holds each account's lock for as long as it runs: a one-account
// run, a command line of the same mailbox and a second receiver of every account file nothing
// for it, name the holder, say how to ask it for a pass, and end with 10 at once.
TEST_F(AccountsTest, TwoReceiversForOneAccount) {
    startServer(1, 1);
    writeAccounts(group(1, "every = 3600\n"));
    pid_t q = start({"--all-accounts", "-r"});
    // The session must be over as well as the message filed: the check further down that there is
    // still just one session would otherwise not rest on a settled count.
    ASSERT_TRUE(waitUntil([&] { return filed(1) == 1 && sessions(1) == 1; }, 20)) << err();
    // Bait for the other runs: if one of them got past the lock, it would file this message and
    // the counts after the loop would change.
    writeFile(drop(1) + "/05.txt", message("For the holder"));

    std::string holder = "(process " + std::to_string(q) + ") holds ";
    std::string ask = "To fetch now, send it SIGUSR1 (\"kill -USR1 " + std::to_string(q) + "\")\n";
    // The same mailbox, folder and index as account a, but given as arguments without any accounts
    // file: the lock must hold between the two ways of naming a mailbox.
    std::vector<std::string> commandLine{"--ca-file=" + certs.caFile, "-r",
                                         "pop3s://localhost:996", "alice", "secret", mail(1),
                                         mail(1) + "/index", "60"};
    const std::vector<std::string> others[] = {
        {"--account=a", "-r"},
        {"--all-accounts", "-r"},
        commandLine,
    };
    for (const std::vector<std::string>& words : others) {
        SCOPED_TRACE(words[0]);
        auto begin = Clock::now();
        ProcessRun r;
        // The plain command line gets only the program's name in front; the other two also need
        // the --accounts-file option, which quorbel({}) supplies.
        r.argv = words == commandLine ? std::vector<std::string>{suiteProgram("quorbel")}
                                      : quorbel({});
        r.argv.insert(r.argv.end(), words.begin(), words.end());
        r.env = quorbelClientEnv(dir);
        ProcessResult second = runProcess(r);
        EXPECT_EQ(second.exitCode, 10) << second.err;
        // A refused run must give up at once and not wait for the holder, which would keep the
        // lock for its whole hour.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "no tries against it";
        EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
        EXPECT_NE(second.err.find(ask), std::string::npos) << second.err;
    }
    EXPECT_EQ(sessions(1), 1) << "only the holder talked to the server";
    EXPECT_EQ(onServer(1), 1);
    ::kill(q, SIGUSR1);
    // The holder does what its message promised: the signal makes it fetch the waiting message, so
    // the failed attempts did not disturb it.
    ASSERT_TRUE(waitUntil([&] { return filed(1) == 2; }, 10)) << err();
    EXPECT_EQ(terminate(q), 0) << err();
}

// The mail reader's mailer line that pelwin writes for an account sends through the account's
// send server with its login, and the message's own envelope.
TEST_F(AccountsTest, PelwinsMailerLineSendsAsTheAccount) {
    // The server goes through these steps in order and holds the client to each expected line. The
    // doubled backslashes put the two characters \r into the script file, not a carriage return.
    // No server is started on account a's receiving port, so sending has to work with the send
    // server alone.
    writeFile(dir + "/smtp.txt", "send 220 smtp.test ESMTP\n"
                                 "expect-any\n"
                                 "send 250-smtp.test\n"
                                 "send 250 AUTH PLAIN LOGIN\n"
                                 "expect AUTH PLAIN AGFsaWNlAHNlY3JldA==\\r\n"
                                 "send 235 2.7.0 Authentication successful\n"
                                 "expect MAIL FROM:<ann@example.org>\\r\n"
                                 "send 250 2.1.0 Ok\n"
                                 "expect RCPT TO:<bob@example.org>\\r\n"
                                 "send 250 2.1.5 Ok\n"
                                 "expect DATA\\r\n"
                                 "send 354 End data with <CR><LF>.<CR><LF>\n"
                                 "expect-until .\\r\n"
                                 "send 250 2.0.0 Ok: queued as 1234\n"
                                 "expect QUIT\\r\n"
                                 "send 221 2.0.0 Bye\n"
                                 "close\n");
    pid_t smtp = startPopServer(dir, {"--script", dir + "/smtp.txt", "--port", "465", "--cert",
                                      certs.server.cert, "--key", certs.server.key,
                                      "--tls-implicit", "--timeout", "30"});
    ASSERT_GT(smtp, 0) << readFile(dir + "/popserver.err");
    servers.push_back(smtp);
    ::mkdir(mail(1).c_str(), 0700);
    std::string file = writeAccounts(group(1, "send = smtps://localhost:465\n"));

    ProcessRun pelwin;
    pelwin.argv = {suiteProgram("pelwin"), "--accounts-file=" + file, "--account=a",
                   dir + "/vrl.ini"};
    ProcessResult written = runProcess(pelwin);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    std::string profile = readFile(dir + "/vrl.ini");
    std::string key = "Mailer Options=";
    std::size_t at = profile.find(key);
    ASSERT_NE(at, std::string::npos) << profile;
    std::string options = profile.substr(at + key.size());
    // Keeps the value up to the end of its line; the profile may go on with other keys.
    options = options.substr(0, options.find('\n'));
    // The options carry no address and no password: the sender and recipient that the script
    // expects come from the message's header, and the login from the accounts file.
    EXPECT_EQ(options, "--accounts-file=" + file + " --account=a -s");

    // The mail reader starts the mailer with those words, split at blanks (here with --syslog
    // before them, whose line is looked at below).
    ProcessRun mailer;
    mailer.argv = {suiteProgram("quorbel"), "--syslog"};
    // Splits at white space, without quoting, so this works only while the path of the test folder
    // holds no blank.
    std::istringstream words(options);
    for (std::string word; words >> word;) {
        mailer.argv.push_back(word);
    }
    mailer.env = quorbelClientEnv(dir, {QUORBEL_SYSLOGFILE_LIBRARY});
    mailer.env.push_back("QUORBEL_TEST_SYSLOG=" + dir + "/syslog");
    mailer.input = "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: hi\n\nbody\n";
    ProcessResult sent = runProcess(mailer);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    waitPopServer(smtp, 10);
    // The server has been waited for above and is the last one on the list, so it is taken off
    // before TearDown would try to stop it.
    servers.pop_back();
    EXPECT_EQ(popserverResult(dir), "met\n") << popserverReceived(dir) << sent.err;
    // The 6 is the syslog level for information, used for a success.
    EXPECT_EQ(readFile(dir + "/syslog"), "6 quorbel: [a]: message sent to 1 recipient, status 0\n");
}

// --syslog: one line for each pass of each account, with its count and status, at the level
// of its outcome; without it, nothing goes to the system log.
TEST_F(AccountsTest, SyslogHasALineForEachPass) {
    startServer(1, 2);
    startServer(2, 1, {"--pass", "other"});
    writeAccounts(group(1) + group(2));
    std::string syslog = dir + "/syslog";
    // The order matters: the run without --syslog comes first, so the file must still be empty
    // after it, and it fetches both messages of account a, which is why the logged run reports 0
    // messages filed.
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged);
        ProcessRun r;
        r.argv = quorbel({"--all-accounts", "-r"});
        if (logged) {
            // Behind the program's name and before the other options.
            r.argv.insert(r.argv.begin() + 1, "--syslog");
        }
        r.env = quorbelClientEnv(dir, {QUORBEL_SYSLOGFILE_LIBRARY});
        r.env.push_back("QUORBEL_TEST_SYSLOG=" + syslog);
        ProcessResult done = runProcess(r);
        // Account b is refused in both runs, so both end with its status, logged or not.
        EXPECT_EQ(done.exitCode, 102) << done.err;
        std::string lines = readFile(syslog);
        if (!logged) {
            EXPECT_EQ(lines, "");
            continue;
        }
        // The two passes run side by side: their lines in either order.
        EXPECT_EQ(lineCount(lines), 2) << lines;
        EXPECT_NE(lines.find("6 quorbel: [a]: 0 messages filed, status 0\n"), std::string::npos)
            << lines;
        // Level 3 is the syslog level for errors: the refused login is logged as one, while the
        // pass of account a, which found nothing new, stays at 6.
        EXPECT_NE(lines.find("3 quorbel: [b]: 0 messages filed, status 102 (permanent: see "
                             "quorbel(1), EXIT STATUS)\n"),
                  std::string::npos)
            << lines;
    }
    EXPECT_EQ(filed(1), 2) << "the first run filed both";
}

} // namespace
