// tests/app/runlock_test.cpp — which quorbel runs wait for which: a submission never waits
// for a receiver, receivers of two accounts run side by side, and a run that gives up names
// the process that holds the lock. Every run shares the test's own runtime folder (the lock
// place); each server has a socket_wrapper network of its own.
#include "platform/namedlock.h"
#include "tests/support/popserver_support.h"
#include "tests/support/process.h"
#include "tests/support/testcerts.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kMessage = "From: Ann <ann@x.org>\nTo: bob@y.org\nSubject: hi\n\nbody\n";

// Greeting, EHLO, AUTH, envelope, DATA and QUIT of a submission that goes through.
const char* const kSubmissionScript = "send 220 smtp.test ESMTP\n"
                                      "expect-any\n"
                                      "send 250-smtp.test\n"
                                      "send 250 AUTH PLAIN LOGIN\n"
                                      "expect-any\n"
                                      "send 235 2.7.0 Authentication successful\n"
                                      "expect-any\n"
                                      "send 250 2.1.0 Ok\n"
                                      "expect-any\n"
                                      "send 250 2.1.5 Ok\n"
                                      "expect DATA\\r\n"
                                      "send 354 End data with <CR><LF>.<CR><LF>\n"
                                      "expect-until .\\r\n"
                                      "send 250 2.0.0 Ok: queued as 1234\n"
                                      "expect QUIT\\r\n"
                                      "send 221 2.0.0 Bye\n"
                                      "close\n";

// A server that greets and then says no more: its client waits for an answer, holding its
// locks, until the test ends it.
const char* const kHoldingScript = "send +OK ready\nsilent\n";

// The opens of the lock files `paths` (held by a receiver, which opened them before) while
// `run` runs: a run that never opens another's lock never waits for it, however slow a loaded
// machine makes it. -1 when they cannot be watched.
int opensDuring(const std::vector<std::string>& paths, const std::function<void()>& run) {
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) {
        return -1;
    }
    for (const std::string& path : paths) {
        if (::inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) {
            ::close(watch);
            return -1;
        }
    }
    run();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    return opens;
}

class RunLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTestDir("runlock");
        runtime = dir + "/run";
        ::mkdir(runtime.c_str(), 0700);
        for (const char* sub : {"/a", "/b", "/c", "/mail-a", "/mail-b", "/mail-c", "/certs"}) {
            ::mkdir((dir + sub).c_str(), 0700);
        }
        std::string why;
        ASSERT_TRUE(makeTestCerts(dir + "/certs", certs, why)) << why;
    }
    void TearDown() override {
        for (pid_t pid : clients) {
            ::kill(pid, SIGTERM);
            waitProcess(pid, 10);
        }
        for (pid_t pid : servers) {
            stopPopServer(pid);
        }
        if (!HasFailure()) {
            removeTree(dir);
        }
    }

    // A server in the network `net` (a folder of the test), with a script or a maildrop.
    void startServer(const std::string& net, const std::vector<std::string>& args) {
        pid_t pid = startPopServer(net, args);
        ASSERT_GT(pid, 0) << readFile(net + "/popserver.err");
        servers.push_back(pid);
    }
    void startScript(const std::string& net, const std::string& script,
                     std::vector<std::string> more) {
        writeFile(net + "/script.txt", script);
        more.insert(more.begin(), {"--script", net + "/script.txt", "--timeout", "60"});
        startServer(net, more);
    }
    // TLS from the first byte on `port`, with `more` before it.
    std::vector<std::string> tlsOn(const std::string& port,
                                   std::vector<std::string> more = {}) const {
        more.insert(more.end(), {"--port", port, "--cert", certs.server.cert, "--key",
                                 certs.server.key, "--tls-implicit"});
        return more;
    }

    ProcessRun client(const std::string& net, std::vector<std::string> words) const {
        ProcessRun run;
        run.argv = {suiteProgram("quorbel")};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        run.env = popserverEnv(net);
        run.env.push_back("XDG_RUNTIME_DIR=" + runtime);
        run.env.push_back("QUORBEL=" + dir);
        run.timeoutSeconds = 60;
        return run;
    }
    // A receiver that holds its locks while its server says nothing.
    pid_t startHeldReceiver(const std::string& net, std::vector<std::string> words) {
        std::string name = std::to_string(clients.size());
        pid_t pid = startProcess(client(net, std::move(words)), dir + "/held" + name + ".out",
                                 dir + "/held" + name + ".err");
        EXPECT_GT(pid, 0);
        clients.push_back(pid);
        // The server has its client once the greeting went out; the locks were taken before.
        EXPECT_TRUE(waitUntil([&] { return readFile(net + "/received.bin").size() > 0; }, 20))
            << readFile(dir + "/held" + name + ".err");
        return pid;
    }
    std::string waitLine(pid_t pid) const {
        return "Wait until it has finished (a large message takes a while), or end it with "
               "\"kill " +
               std::to_string(pid) + "\" if it hangs\n";
    }

    std::string dir, runtime;
    TestCerts certs;
    std::vector<pid_t> servers, clients;
};

// A pass that holds the user's lock for long (a big download, a keyring prompt) used to make
// the mail reader's submission give up with 10 after 7.5 seconds.
TEST_F(RunLockTest, SubmissionGoesThroughWhileAReceiverHoldsItsLocks) {
    startScript(dir + "/a", kHoldingScript, {});
    pid_t receiver = startHeldReceiver(
        dir + "/a", {"-r", "localhost", "alice", "secret", dir + "/mail-a", dir + "/mail-a.idx"});
    ASSERT_TRUE(waitUntil([&] { return fileExists(runtime + "/quorbel.lock"); }, 10));

    startScript(dir + "/b", kSubmissionScript, tlsOn("465"));
    ProcessRun send =
        client(dir + "/b", {"--ca-file=" + certs.caFile, "--password-command=echo secret", "-s",
                            "smtps://localhost", "alice", "-"});
    send.input = kMessage;
    ProcessResult sent;
    EXPECT_EQ(opensDuring({runtime + "/quorbel.lock"}, [&] { sent = runProcess(send); }), 0)
        << "it tried the receiver's lock";
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(popserverResult(dir + "/b"), "met\n");

    // The bare form still shares the user's lock with the receiver, and now says who holds it.
    startScript(dir + "/c", kHoldingScript, {});
    ProcessRun bare = client(dir + "/c", {"-s", "localhost", "alice", "secret"});
    bare.input = kMessage;
    ProcessResult refused = runProcess(bare);
    EXPECT_EQ(refused.exitCode, 10);
    EXPECT_EQ(refused.err, "Unable to obtain lock semaphore (rc = 183)\n"
                           "   Another quorbel (process " +
                               std::to_string(receiver) + ") holds " + runtime +
                               "/quorbel.lock: it talks to a server for this user. " +
                               waitLine(receiver));
    EXPECT_EQ(readFile(dir + "/c/received.bin"), "") << "no connection while the lock is held";
}

// Two accounts cycling side by side used to block each other through the user's lock; the
// same account twice still waits, whatever mail directory each one fills.
TEST_F(RunLockTest, ReceiversOfTwoAccountsRunSideBySide) {
    startScript(dir + "/a", kHoldingScript, tlsOn("995"));
    pid_t first = startHeldReceiver(dir + "/a", {"--ca-file=" + certs.caFile, "-r",
                                                 "pop3s://localhost", "alice", "secret",
                                                 dir + "/mail-a", dir + "/mail-a.idx", "60"});

    ::mkdir((dir + "/b/drop").c_str(), 0700);
    writeFile(dir + "/b/drop/01.txt", "Date: 15 Mar 94 10:20\nSubject: for bob\n\nbody\n");
    startServer(dir + "/b", tlsOn("995", {"--maildrop", dir + "/b/drop", "--user", "bob", "--pass",
                                          "hunter2"}));
    // The first receiver's locks: its account's in the runtime folder, its mail directory's.
    std::vector<std::string> held = {dir + "/mail-a/.quorbel.lock"};
    for (const std::string& name : folderNames(runtime)) {
        held.push_back(runtime + "/" + name);
    }
    ProcessResult other;
    EXPECT_EQ(opensDuring(held,
                          [&] {
                              other = runProcess(
                                  client(dir + "/b",
                                         {"--ca-file=" + certs.caFile, "-r", "pop3s://localhost",
                                          "bob", "hunter2", dir + "/mail-b", dir + "/mail-b.idx"}));
                          }),
              0)
        << "it tried the first receiver's locks";
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_TRUE(fileExists(dir + "/mail-b/430F0A50.pop"));

    // The first account again (the host in other letters, the port spelled out), into another
    // mail directory: it waits for the first receiver, and names it.
    startScript(dir + "/c", kHoldingScript, tlsOn("995"));
    ProcessResult same =
        runProcess(client(dir + "/c", {"--ca-file=" + certs.caFile, "-r", "pop3s://LocalHost:995",
                                       "alice", "secret", dir + "/mail-c", dir + "/mail-c.idx"}));
    EXPECT_EQ(same.exitCode, 10);
    std::string holder = same.err.substr(same.err.find("\n") + 1);
    EXPECT_EQ(same.err.substr(0, same.err.find("\n") + 1),
              "Unable to obtain lock of account alice at pop3s://LocalHost:995 (rc = 183)\n");
    EXPECT_EQ(holder.rfind("   Another quorbel (process " + std::to_string(first) + ") holds " +
                               runtime + "/quorbel.",
                           0),
              0u)
        << holder;
    EXPECT_NE(holder.find(".lock: it receives mail for this account. " + waitLine(first)),
              std::string::npos)
        << holder;
    EXPECT_EQ(readFile(dir + "/c/received.bin"), "");
    // The URL-form receivers never took the user's lock.
    EXPECT_FALSE(fileExists(runtime + "/quorbel.lock"));
}

// A runtime folder that cannot hold the lock (not set, removed at logout, another user's or
// writable by others) used to end every pass with 10 after five tries, blaming the lock file.
// Now the lock goes to the private folder under the temporary directory; when that folder is
// unusable too, the run gives up at once and says what it met.
TEST_F(RunLockTest, RuntimeFolderThatCannotHoldTheLockGivesWayToThePrivateFolder) {
    std::string shared = dir + "/shared";
    ::mkdir(shared.c_str(), 0700);
    ::chmod(shared.c_str(), 0777);
    std::string tmp = dir + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    std::string own = tmp + "/quorbel-" + std::to_string(::geteuid());
    struct Row {
        const char* what;
        std::string runtime; // empty: not set
        std::string said;
    };
    const Row rows[] = {
        {"not set", "", "   XDG_RUNTIME_DIR is not set, so the lock is kept in " + own + "\n"},
        {"gone at logout", dir + "/run/user/1000",
         "   XDG_RUNTIME_DIR=" + dir +
             "/run/user/1000 does not exist (a login session's folder is removed at logout), so "
             "the lock is kept in " +
             own + "\n"},
        {"others may write it", shared,
         "   XDG_RUNTIME_DIR=" + shared +
             " is not a folder of your own that only you may write, so the lock is kept in " + own +
             "\n"},
    };
    ::mkdir((dir + "/drop").c_str(), 0700);
    startServer(dir + "/a", {"--maildrop", dir + "/drop"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        removeTree(own);
        ProcessRun run = client(dir + "/a", {"-r", "localhost", "alice", "secret", dir + "/mail-a",
                                             dir + "/mail-a.idx"});
        run.env.push_back("TMPDIR=" + tmp);
        std::erase_if(run.env,
                      [](const std::string& e) { return e.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
        if (row.runtime.empty()) {
            run.unsetEnv.push_back("XDG_RUNTIME_DIR");
        } else {
            run.env.push_back("XDG_RUNTIME_DIR=" + row.runtime);
        }
        ProcessResult passed = runProcess(run);
        EXPECT_EQ(passed.exitCode, 0) << passed.err;
        EXPECT_TRUE(fileExists(own + "/quorbel.lock"));
        EXPECT_EQ(fileModeOf(own), 0700u);

        // The private folder made writable by others: refused at once, with both reasons.
        ::chmod(own.c_str(), 0777);
        auto begun = Clock::now();
        ProcessResult refused = runProcess(run);
        EXPECT_EQ(refused.exitCode, 10);
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(2)) << "no tries for a lost cause";
        EXPECT_EQ(refused.err, "Unable to obtain lock semaphore (rc = 5)\n"
                               "   The lock folder " +
                                   own +
                                   " cannot be used (Permission denied) - it must be a folder of "
                                   "your own that no one else may write: remove it, or set TMPDIR "
                                   "to a folder of your own\n" +
                                   row.said);
    }
    EXPECT_FALSE(fileExists(runtime + "/quorbel.lock"));
}

} // namespace
