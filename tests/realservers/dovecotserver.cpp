// tests/realservers/dovecotserver.cpp — starting, feeding and stopping a private Dovecot in a
// namespace.
#include "tests/realservers/dovecotserver.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs a private Dovecot for one test, in a network namespace of its own. startDovecot makes a
// folder under /tmp, writes the password file and configuration there, prepares the namespace and
// polls until the server greets. The DovecotServer it fills records what was made, and stopDovecot
// undoes the work from that record. Mail is delivered and inspected directly in the Maildir
// folders, not through the server, while client programs reach it by being run inside the same
// namespace.
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDovecotImap = "/usr/lib/dovecot/imap"; // dovecot-imapd's mail process
constexpr int kGreetingWaitSeconds = 20;
constexpr int kStopWaitSeconds = 15;

// Numbers both the probe namespaces and the real ones, so no two made by this process share a
// name; the pid in the name keeps separate processes apart.
std::atomic<int> serverSerial{0};

bool runQuiet(const std::vector<std::string>& argv) {
    ProcessRun run;
    run.argv = argv;
    run.timeoutSeconds = 30;
    ProcessResult r = runProcess(run);
    return r.exitCode == 0;
}

// A gid without an entry in the group database falls back to its decimal form, such as "65534".
std::string groupName(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// The private configuration: nothing is read from the system's own. Plaintext login is left
// at the server's default, which allows it only on a secured (TLS or same-address) connection.
std::string configuration(const DovecotServer& server, const std::string& passwdPath) {
    // The certificate path alone switches TLS on; keyFile is then written out too, so a caller
    // sets both.
    bool tls = !server.certFile.empty();
    std::ostringstream c;
    c << "base_dir = " << server.root << "/run\n"
      << "state_dir = " << server.root << "/state\n"
      << "log_path = " << server.logPath << "\n"
      << "protocols = pop3" << (server.imap ? " imap" : "") << "\n"
      << "listen = " << server.address << "\n";
    if (tls) {
        // In Dovecot's syntax the "<" makes the setting take the content of the file; without it
        // the path itself would be read as the certificate.
        c << "ssl = required\n"
          << "ssl_cert = <" << server.certFile << "\n"
          << "ssl_key = <" << server.keyFile << "\n"
          << "ssl_min_protocol = TLSv1.2\n";
    } else {
        c << "ssl = no\n";
    }
    c << "disable_plaintext_auth = yes\n"
      << "auth_mechanisms = plain"
      << (server.oauth2Introspection.empty() ? "" : " xoauth2 oauthbearer") << "\n"
      << "default_internal_user = nobody\n"
      << "default_internal_group = " << groupName(server.mailGid) << "\n"
      << "default_login_user = nobody\n"
      << "first_valid_uid = " << server.mailUid << "\n"
      << "first_valid_gid = " << server.mailGid << "\n"
      << "mail_location = maildir:%h/Maildir\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << passwdPath << "\n}\n";
    // This second passdb is limited to the two OAuth mechanisms, so a plain login is still settled
    // by the password file above.
    if (!server.oauth2Introspection.empty()) {
        c << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = "
          << server.root << "/oauth2.conf\n}\n";
    }
    // The same file serves as userdb: its home field becomes %h in mail_location, which is how
    // each user gets a separate Maildir.
    c << "userdb {\n  driver = passwd-file\n  args = " << passwdPath << "\n}\n"
      << "service pop3-login {\n  chroot =\n"
      << "  inet_listener pop3 {\n    address = " << server.address << "\n    port = 110\n  }\n";
    if (tls) {
        c << "  inet_listener pop3s {\n    address = " << server.address
          << "\n    port = 995\n    ssl = yes\n  }\n";
    }
    c << "}\n";
    if (server.imap) {
        c << "service imap-login {\n  chroot =\n"
          << "  inet_listener imap {\n    address = " << server.address
          << "\n    port = 143\n  }\n";
        if (tls) {
            c << "  inet_listener imaps {\n    address = " << server.address
              << "\n    port = 993\n    ssl = yes\n  }\n";
        }
        c << "}\n";
    }
    // extraConfig comes last because Dovecot lets a later setting override an earlier one, so a
    // test can change what is written above.
    c << "service anvil {\n  chroot =\n}\n" << server.extraConfig;
    return c.str();
}

std::vector<std::string> inNamespace(const DovecotServer& server, std::vector<std::string> argv) {
    std::vector<std::string> full = {kIp, "netns", "exec", server.netns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Whether the server greets on `port` with `greeting`'s first bytes.
bool greetsOn(const DovecotServer& server, int port, const std::string& greeting) {
    // bash opens the TCP connection through /dev/tcp, and head stops after exactly as many bytes
    // as the greeting has: 3 for "+OK", 4 for "* OK". It therefore need not wait for the server to
    // close the connection. A refused connection gives no output, which compares unequal.
    ProcessRun probe;
    probe.argv = inNamespace(server, {"/bin/bash", "-c",
                                      "exec 3<>/dev/tcp/" + server.address + "/" +
                                          std::to_string(port) + " && head -c " +
                                          std::to_string(greeting.size()) + " <&3"});
    probe.timeoutSeconds = 10;
    return runProcess(probe).out == greeting;
}

// Port 143 is probed only when IMAP is configured; otherwise nothing listens there and the wait
// could never succeed.
bool greets(const DovecotServer& server) {
    return greetsOn(server, 110, "+OK") && (!server.imap || greetsOn(server, 143, "* OK"));
}

// waitpid with WNOHANG returns 0 only while the child still runs. If it has ended, this call also
// reaps it, so after a false result the caller must forget the pid, which the system may give to
// another process.
bool masterRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The recursive iterator does not yield the starting folder, so that one is changed first. A
// failed chown is printed and the walk goes on.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) {
        std::perror(path.c_str());
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
        if (::chown(e.path().c_str(), uid, gid) != 0) {
            std::perror(e.path().c_str());
        }
    }
}

void killNamespacePids(const std::string& netns) {
    ProcessRun pids;
    pids.argv = {kIp, "netns", "pids", netns};
    std::istringstream list(runProcess(pids).out);
    for (pid_t pid; list >> pid;) {
        ::kill(pid, SIGKILL);
    }
}

// A test process that was killed (a time-out of the test runner) could not clean up: its
// namespaces, named "qdv<pid>-<n>" after a process that is gone, are swept here with what
// still runs in them.
void removeStaleNamespaces() {
    ProcessRun list;
    list.argv = {kIp, "netns", "list"};
    std::istringstream names(runProcess(list).out);
    for (std::string line; std::getline(names, line);) {
        // A list line may carry an id after the name, as in "qdv4321-0 (id: 0)"; only the part
        // before the space is the name.
        std::string name = line.substr(0, line.find(' '));
        std::size_t dash = name.find('-');
        // The first non-digit after "qdv" must be the dash, with at least one digit before it. In
        // "qdv4321-0" both positions are 7, so it passes with pid 4321; in "qdvprobe4321-0" the
        // first non-digit is at 3 and the dash at 12, so it is skipped.
        if (name.rfind("qdv", 0) != 0 || dash == std::string::npos || dash == 3 ||
            name.find_first_not_of("0123456789", 3) != dash) {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 3));
        // Signal 0 delivers nothing and only tests for the process. Any error but ESRCH counts as
        // alive, so a namespace is swept only when its owner is surely gone; this process's own
        // are kept.
        if (::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        // The processes go first: once the name is deleted, "ip netns pids" can no longer find
        // them.
        killNamespacePids(name);
        runQuiet({kIp, "netns", "del", name});
        removeTree("/etc/netns/" + name);
    }
}

} // namespace

// Returns an empty string when the tests can run, otherwise the text a fixture shows as its skip
// reason.
std::string dovecotUnavailableReason() {
    if (::geteuid() != 0) {
        return "needs root: the POP server runs on port 110 in a network namespace of its own";
    }
    if (::access(kDovecot, X_OK) != 0 || ::access(kIp, X_OK) != 0) {
        return std::string("needs ") + kDovecot + " and " + kIp +
               " (Debian packages dovecot-core, dovecot-pop3d, iproute2; scripts/install-deps --tests)";
    }
    // Root may still be denied namespaces (a container without the capability): try one.
    std::string probe =
        "qdvprobe" + std::to_string(::getpid()) + "-" + std::to_string(serverSerial++);
    ProcessRun add;
    add.argv = {kIp, "netns", "add", probe};
    add.timeoutSeconds = 30;
    ProcessResult made = runProcess(add);
    if (made.exitCode != 0) {
        std::string why = made.err;
        // Trailing newlines of ip's error output are dropped so that the reason stays on one line.
        while (!why.empty() && why.back() == '\n') {
            why.pop_back();
        }
        return "network namespaces cannot be used here: ip netns add: " + why;
    }
    runQuiet({kIp, "netns", "del", probe});
    return "";
}

std::string dovecotImapUnavailableReason() {
    std::string reason = dovecotUnavailableReason();
    if (reason.empty() && ::access(kDovecotImap, X_OK) != 0) {
        reason = std::string("needs ") + kDovecotImap +
                 " (Debian package dovecot-imapd; scripts/install-deps --tests)";
    }
    return reason;
}

// Returns an empty string once the server greets, otherwise the reason it did not. The caller
// fills in the address, certificates, users and other options beforehand. An error return leaves
// whatever was already made in place and recorded in `server`, so stopDovecot must be called after
// a failure as well.
std::string startDovecot(DovecotServer& server, const std::string& testDir) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return "no account 'nobody' to own the mailbox";
    }
    server.mailUid = nobody->pw_uid;
    server.mailGid = nobody->pw_gid;

    // A short folder outside the build tree: the server's socket paths must fit in 108 bytes,
    // and the mail user must be able to search every folder above its mailbox.
    char rootTemplate[] = "/tmp/qdv.XXXXXX";
    if (::mkdtemp(rootTemplate) == nullptr) {
        return "cannot make the server's folder";
    }
    // root is set only once the folder exists, so stopDovecot removes nothing else. mkdtemp
    // creates it with mode 0700, which would keep the mail user out; the chmod opens it for
    // searching.
    server.root = rootTemplate;
    ::chmod(server.root.c_str(), 0755);
    server.maildir = server.root + "/Maildir";
    // The log lies in the test folder, not under root, so it can still be read after stopDovecot
    // has removed root.
    server.logPath = testDir + "/dovecot.log";
    for (const char* sub : {"/new", "/cur", "/tmp"}) {
        std::filesystem::create_directories(server.maildir + sub);
    }
    chownTree(server.maildir, server.mailUid, server.mailGid);

    // Each user's mailbox is HOME/Maildir: the first user's home is the server's folder.
    std::string passwdPath = server.root + "/passwd";
    std::string users;
    auto addUser = [&](const std::string& name, const std::string& home) {
        // The fields are name, password, uid, gid, an empty one, home and two more empty ones, for
        // example "ann:{PLAIN}pw:65534:65534::/tmp/qdv.Ab12Cd/home-ann::".
        users += name + ":{PLAIN}" + kDovecotPassword + ":" + std::to_string(server.mailUid) +
                 ":" + std::to_string(server.mailGid) + "::" + home + "::\n";
    };
    addUser(kDovecotUser, server.root);
    for (const std::string& user : server.moreUsers) {
        std::string home = server.root + "/home-" + user;
        for (const char* sub : {"/new", "/cur", "/tmp"}) {
            std::filesystem::create_directories(home + "/Maildir" + sub);
        }
        chownTree(home, server.mailUid, server.mailGid);
        addUser(user, home);
    }
    writeFile(passwdPath, users);
    if (!server.oauth2Introspection.empty()) {
        writeFile(server.root + "/oauth2.conf",
                  "introspection_mode = post\nintrospection_url = " + server.oauth2Introspection +
                      "\nusername_attribute = username\nactive_attribute = active\n"
                      "active_value = true\n");
    }
    std::string configPath = server.root + "/dovecot.conf";
    writeFile(configPath, configuration(server, passwdPath));

    // netnsMade is not set on this path, so stopping a joined server leaves the namespace to the
    // one that made it.
    if (!server.joinNetns.empty()) {
        server.netns = server.joinNetns; // the other server's: it brought the loopback up
    } else {
        removeStaleNamespaces();
        server.netns = "qdv" + std::to_string(::getpid()) + "-" + std::to_string(serverSerial++);
        if (!runQuiet({kIp, "netns", "add", server.netns})) {
            return "ip netns add " + server.netns + " failed";
        }
        server.netnsMade = true;
    }
    // The hosts file must be there before the server or a client starts, since "ip netns exec"
    // mounts it at the moment it runs.
    if (!server.hostsLine.empty()) {
        // "ip netns exec" puts /etc/netns/NAME/hosts in the place of /etc/hosts.
        std::filesystem::create_directories("/etc/netns/" + server.netns);
        // Set before the file is written, so the folder is removed even if the start fails later.
        server.hostsMade = true;
        writeFile("/etc/netns/" + server.netns + "/hosts",
                  "127.0.0.1 localhost\n::1 localhost\n" + server.hostsLine + "\n");
    }
    if (!runQuiet(inNamespace(server, {kIp, "link", "set", "lo", "up"}))) {
        return "cannot bring up the loopback of " + server.netns;
    }

    // "ip netns exec" replaces itself with the server, so the pid is the master's own.
    ProcessRun master;
    // -F keeps the master in the foreground; if it went into the background, the pid kept here
    // would be that of a process that had already exited.
    master.argv = inNamespace(server, {kDovecot, "-F", "-c", configPath});
    server.masterPid = startProcess(master, testDir + "/dovecot.out", testDir + "/dovecot.err");
    if (server.masterPid < 0) {
        return "cannot start the server";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGreetingWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the greeting, so a server that rejects its configuration is reported at
        // once with its output instead of after the full wait. Clearing masterPid keeps
        // stopDovecot from signalling a pid that is already reaped.
        if (!masterRunning(server.masterPid)) {
            server.masterPid = -1;
            return "the server ended at start: " + readFile(testDir + "/dovecot.err") +
                   readFile(server.logPath);
        }
        if (greets(server)) {
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the server did not greet on port 110 (or 143) of " + server.address + ": " +
           readFile(server.logPath);
}

// Each step is guarded by its own record and clears it afterwards, so a second call, or one after
// a partial start, undoes only what is still there. The server is stopped before its namespace and
// folder are taken away.
void stopDovecot(DovecotServer& server) {
    if (server.masterPid > 0) {
        ::kill(server.masterPid, SIGTERM);
        waitProcess(server.masterPid, kStopWaitSeconds);
        server.masterPid = -1;
    }
    // This also kills a server that joined the namespace, so servers that joined are stopped
    // before the one that made it.
    if (server.netnsMade) {
        // Whatever the server left in the namespace was started by this test: stop it by pid.
        killNamespacePids(server.netns);
        runQuiet({kIp, "netns", "del", server.netns});
        server.netnsMade = false;
    }
    if (server.hostsMade) {
        removeTree("/etc/netns/" + server.netns);
        server.hostsMade = false;
    }
    if (!server.root.empty()) {
        removeTree(server.root);
        server.root.clear();
    }
}

void deliverToDovecot(const DovecotServer& server, const std::string& text) {
    deliverToDovecotUser(server, kDovecotUser, text);
}

namespace {

// Mirrors the layout startDovecot creates; a user other than the first must have been in moreUsers
// at the start, or the folder does not exist.
std::string maildirOf(const DovecotServer& server, const std::string& user) {
    return user == kDovecotUser ? server.maildir : server.root + "/home-" + user + "/Maildir";
}

} // namespace

void deliverToDovecotUser(const DovecotServer& server, const std::string& user,
                          const std::string& text) {
    // One counter for all servers and users of the process keeps file names unique: with pid 4321
    // the first is "1700000000.M0P4321.qtest", the next "1700000001.M1P4321.qtest".
    static int delivered = 0;
    std::string name = std::to_string(1700000000 + delivered) + ".M" + std::to_string(delivered) +
                       "P" + std::to_string(::getpid()) + ".qtest";
    ++delivered;
    std::string box = maildirOf(server, user);
    // Written in tmp and renamed into new, as Maildir requires: the rename is atomic, so the
    // server never sees half a message. The owner is changed before the rename, so the file
    // already belongs to the mail user when it appears.
    std::string tmp = box + "/tmp/" + name;
    writeFile(tmp, text);
    if (::chown(tmp.c_str(), server.mailUid, server.mailGid) != 0) {
        std::perror(tmp.c_str());
    }
    std::filesystem::rename(tmp, box + "/new/" + name);
}

std::vector<std::string> dovecotMailbox(const DovecotServer& server) {
    return dovecotMailboxOf(server, kDovecotUser);
}

// Looks in both folders because the server moves a message from new to cur once it has noticed it.
// The texts come in directory order, which is unspecified, so callers must not rely on the order
// of delivery.
std::vector<std::string> dovecotMailboxOf(const DovecotServer& server, const std::string& user) {
    std::vector<std::string> texts;
    std::string box = maildirOf(server, user);
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& e : std::filesystem::directory_iterator(box + sub)) {
            if (e.is_regular_file()) {
                texts.push_back(readFile(e.path()));
            }
        }
    }
    return texts;
}

// `run` is a copy, so wrapping its command leaves the caller's own ProcessRun unchanged.
ProcessResult runInNamespace(const DovecotServer& server, ProcessRun run) {
    run.argv = inNamespace(server, run.argv);
    return runProcess(run);
}

// Returns without waiting for the program to end; the caller owns the pid and has to wait for it.
pid_t startInNamespace(const DovecotServer& server, ProcessRun run, const std::string& outPath,
                       const std::string& errPath) {
    run.argv = inNamespace(server, run.argv);
    return startProcess(run, outPath, errPath);
}
