// tests/realservers/postfixserver.cpp — starting and stopping a private Postfix with Dovecot's
// auth service in a namespace, and reading what it delivered.
#include "tests/realservers/postfixserver.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

// Drives a test's mail server from start to removal through one PostfixServer record, which the
// functions share. A test asks postfixUnavailableReason first, fills in the certificate, key,
// mailboxes and size limit, then calls startPostfix. That writes the texts built by mainCf,
// masterCf and dovecotConf into a new folder under /tmp, makes a network namespace, starts the two
// servers in it and polls until listening accepts both ports. Each resource is noted in the record
// once it exists, and stopPostfix undoes what the record names. postfixMailbox reads deliveries
// straight from the folder, so it has to run before the stop.
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";
constexpr const char* kDovecot = "/usr/sbin/dovecot";
// The deadline is looked at only between rounds, and one round may spend up to 10 seconds in each
// of its two port probes, so a failing start can take longer than this.
constexpr int kStartWaitSeconds = 30;
constexpr int kStopWaitSeconds = 15;
// removeStaleNamespaces recognises its own names by this prefix followed by digits and a dash;
// startPostfix has to go on building names of that shape or leftovers are no longer swept.
constexpr const char* kNamespacePrefix = "qpf";

// Keeps the namespace names apart when one test process starts several servers: process 1234 makes
// qpf1234-0, then qpf1234-1.
std::atomic<int> serverSerial{0};

// The exit code and output come back to the caller; where a caller drops them, as for "netns del",
// the command is a best effort.
ProcessResult runQuiet(const std::vector<std::string>& argv) {
    ProcessRun run;
    run.argv = argv;
    run.timeoutSeconds = 30;
    return runProcess(run);
}

// With netns "qpf1234-0", {"/bin/true"} becomes "/usr/sbin/ip netns exec qpf1234-0 /bin/true". The
// name must be set and the namespace made before the result is run.
std::vector<std::string> inNamespace(const PostfixServer& server, std::vector<std::string> argv) {
    std::vector<std::string> full = {kIp, "netns", "exec", server.netns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string domainOf(const std::string& address) {
    return address.substr(address.find('@') + 1);
}
std::string localOf(const std::string& address) {
    return address.substr(0, address.find('@'));
}

// Postfix's settings: nothing local, every domain of the mailboxes virtual, relay only for a
// logged-in client, header rewriting off so the message arrives as it was sent.
std::string mainCf(const PostfixServer& server, uid_t uid, gid_t gid) {
    std::string domains;
    for (const std::string& m : server.mailboxes) {
        if (domains.find(domainOf(m)) == std::string::npos) {
            domains += (domains.empty() ? "" : " ") + domainOf(m);
        }
    }
    const std::string& r = server.root;
    std::ostringstream c;
    // Several lines lean on other places. The log goes to the master's standard output, which
    // startPostfix directs into logPath. The relative private/auth is looked up under
    // queue_directory and must name the socket that dovecotConf opens. texthash reads
    // conf/mailboxes as plain text, so no postmap run is needed. The TLS level "may" is only the
    // default that the service on 587 overrides in master.cf.
    c << "compatibility_level = 3.6\n"
      << "queue_directory = " << r << "/queue\n"
      << "data_directory = " << r << "/data\n"
      << "command_directory = /usr/sbin\n"
      << "daemon_directory = /usr/lib/postfix/sbin\n"
      << "shlib_directory = /usr/lib/postfix\n"
      << "mail_owner = postfix\n"
      << "setgid_group = postdrop\n"
      << "maillog_file = /dev/stdout\n"
      << "myhostname = smtp.test\nmydomain = smtp.test\nmyorigin = smtp.test\n"
      << "mydestination =\nrelay_domains =\nrelayhost =\n"
      << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.1/32\n"
      << "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
      << "local_header_rewrite_clients =\n"
      << "message_size_limit = " << server.sizeLimit << "\n"
      << "virtual_mailbox_domains = " << domains << "\n"
      << "virtual_mailbox_base = " << r << "/mail\n"
      << "virtual_mailbox_maps = texthash:" << r << "/conf/mailboxes\n"
      << "virtual_uid_maps = static:" << uid << "\n"
      << "virtual_gid_maps = static:" << gid << "\n"
      << "smtpd_tls_cert_file = " << server.certFile << "\n"
      << "smtpd_tls_key_file = " << server.keyFile << "\n"
      << "smtpd_tls_security_level = may\n"
      << "smtpd_sasl_type = dovecot\nsmtpd_sasl_path = private/auth\n"
      << "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
      << "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n"
      << "biff = no\n";
    return c.str();
}

// The submission services (RFC 6409 on 587, RFC 8314 on 465) and the daemons Postfix needs;
// none of them chrooted, so no system files have to be copied in.
std::string masterCf() {
    // Each "-o" overrides main.cf for the one service above it, and its leading blanks are what
    // make the line a continuation. Port 587 demands STARTTLS and offers AUTH only after it, while
    // wrappermode on 465 begins TLS at once. The fifth column is the chroot switch.
    return "127.0.0.1:587 inet n - n - - smtpd\n"
           "  -o syslog_name=postfix/submission\n"
           "  -o smtpd_tls_security_level=encrypt\n"
           "  -o smtpd_tls_auth_only=yes\n"
           "  -o smtpd_sasl_auth_enable=yes\n"
           "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
           "127.0.0.1:465 inet n - n - - smtpd\n"
           "  -o syslog_name=postfix/submissions\n"
           "  -o smtpd_tls_wrappermode=yes\n"
           "  -o smtpd_sasl_auth_enable=yes\n"
           "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
           "pickup unix n - n 60 1 pickup\n"
           "cleanup unix n - n - 0 cleanup\n"
           "qmgr unix n - n 300 1 qmgr\n"
           "tlsmgr unix - - n 1000? 1 tlsmgr\n"
           "rewrite unix - - n - - trivial-rewrite\n"
           "bounce unix - - n - 0 bounce\n"
           "defer unix - - n - 0 bounce\n"
           "trace unix - - n - 0 bounce\n"
           "verify unix - - n - 1 verify\n"
           "flush unix n - n 1000? 0 flush\n"
           "proxymap unix - - n - - proxymap\n"
           "smtp unix - - n - - smtp\n"
           "relay unix - - n - - smtp\n"
           "showq unix n - n - - showq\n"
           "error unix - - n - - error\n"
           "retry unix - - n - - error\n"
           "discard unix - - n - - discard\n"
           "local unix - n n - - local\n"
           "virtual unix - n n - - virtual\n"
           "anvil unix - - n - 1 anvil\n"
           "scache unix - - n - 1 scache\n"
           "postlog unix-dgram n - n - 1 postlogd\n";
}

// Dovecot with no mail protocol at all: only its auth service, on the socket Postfix asks.
std::string dovecotConf(const PostfixServer& server, const std::string& group) {
    const std::string& r = server.root;
    std::ostringstream c;
    // The listener sits inside Postfix's queue folder and belongs to postfix with mode 0660, so
    // that smtpd can connect to it. With no protocols listed, Dovecot opens no mail port, hence no
    // certificate is needed here.
    c << "base_dir = " << r << "/auth/run\n"
      << "state_dir = " << r << "/auth/state\n"
      << "log_path = " << r << "/auth/dovecot.log\n"
      << "protocols =\n"
      << "ssl = no\n"
      << "default_internal_user = nobody\n"
      << "default_internal_group = " << group << "\n"
      << "default_login_user = nobody\n"
      << "auth_mechanisms = plain login\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << r << "/auth/passwd\n}\n"
      << "userdb {\n  driver = static\n  args = uid=nobody gid=" << group << " home=" << r
      << "\n}\n"
      << "service auth {\n  unix_listener " << r << "/queue/private/auth {\n"
      << "    mode = 0660\n    user = postfix\n    group = postfix\n  }\n}\n"
      << "service anvil {\n  chroot =\n}\n";
    return c.str();
}

// Port 587 greets first; on 465 the client speaks first (TLS), so a connection taken is enough.
bool listening(const PostfixServer& server, int port) {
    // /dev/tcp is a feature of bash, not a real file, so another shell would not do. The probe has
    // to run inside the namespace, whose loopback is separate from the host's.
    std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
    ProcessRun probe;
    // On 587 the first three bytes must be the "220" of the SMTP greeting; on 465 the shell prints
    // "220" itself once the connection opens, so both cases share one test below. A server that
    // accepts but stays silent is cut off by the time-out.
    probe.argv = inNamespace(
        server, {"/bin/bash", "-c",
                 port == 587 ? connect + " && head -c 3 <&3" : connect + " && echo 220"});
    probe.timeoutSeconds = 10;
    return runProcess(probe).out.rfind("220", 0) == 0;
}

// With WNOHANG, waitpid returns 0 only while the child lives. A child that has ended is reaped by
// the call that notices it, and later calls get -1, which also counts as not running.
bool stillRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// "ip netns pids" prints one number per line; with an empty list the loop does nothing. SIGKILL
// cannot be caught, so no process can put off its end.
void killNamespacePids(const std::string& netns) {
    std::istringstream list(runQuiet({kIp, "netns", "pids", netns}).out);
    for (pid_t pid; list >> pid;) {
        ::kill(pid, SIGKILL);
    }
}

// Namespaces "qpf<pid>-<n>" of a test process that is gone (killed by the runner's time-out)
// are swept, with what still runs in them.
void removeStaleNamespaces() {
    std::istringstream names(runQuiet({kIp, "netns", "list"}).out);
    for (std::string line; std::getline(names, line);) {
        // A line can read "qpf1234-0 (id: 3)"; only the part before the first blank is the name.
        std::string name = line.substr(0, line.find(' '));
        std::size_t dash = name.find('-');
        std::size_t prefix = std::string(kNamespacePrefix).size();
        // For "qpf1234-0" the prefix ends at 3, the dash is at 7, and the first non-digit from 3
        // on is that dash, so it passes. "qpf-0" has no pid and "qpfx-1" has a letter before the
        // dash; both are left alone, as are other programs' namespaces.
        if (name.rfind(kNamespacePrefix, 0) != 0 || dash == std::string::npos || dash == prefix ||
            name.find_first_not_of("0123456789", prefix) != dash) {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix));
        // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves that the
        // owner is gone; any other error, such as EPERM, means it exists. Namespaces of this
        // process and of tests running alongside are therefore kept.
        if (::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        // The processes go first: they are found through the namespace's name, which the deletion
        // takes away.
        killNamespacePids(name);
        runQuiet({kIp, "netns", "del", name});
    }
}

// A failure is printed but not returned, so startPostfix carries on after it.
void chownPath(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) {
        std::perror(path.c_str());
    }
}

// Either log may not exist yet when a start fails early; a missing one adds nothing to the text.
std::string logs(const PostfixServer& server) {
    std::string text = fileExists(server.logPath) ? readFile(server.logPath) : "";
    std::string auth = server.root + "/auth/dovecot.log";
    return text + (fileExists(auth) ? readFile(auth) : "");
}

} // namespace

// The cheap checks come first, and the one that changes the system, making a namespace, comes
// last. Root alone is not proof enough, since a container can deny namespaces to its root user.
std::string postfixUnavailableReason() {
    if (::geteuid() != 0) {
        return "needs root: the submission server runs on ports 587 and 465 in a network "
               "namespace of its own";
    }
    for (const char* program : {kIp, kPostfix, kMaster, kDovecot}) {
        if (::access(program, X_OK) != 0) {
            return std::string("needs ") + program +
                   " (Debian packages postfix, dovecot-core, iproute2; scripts/install-deps --tests)";
        }
    }
    if (::getpwnam("postfix") == nullptr || ::getpwnam("nobody") == nullptr) {
        return "needs the accounts postfix and nobody (made by the postfix package)";
    }
    // The name has no dash, so a sweep by another test process running at the same time does not
    // take this probe for a stale server.
    std::string probe = std::string(kNamespacePrefix) + "probe" + std::to_string(::getpid());
    ProcessResult made = runQuiet({kIp, "netns", "add", probe});
    if (made.exitCode != 0) {
        return "network namespaces cannot be used here: ip netns add: " + made.err;
    }
    runQuiet({kIp, "netns", "del", probe});
    return "";
}

std::string startPostfix(PostfixServer& server, const std::string& testDir) {
    const passwd* nobody = ::getpwnam("nobody");
    const passwd* postfix = ::getpwnam("postfix");
    if (nobody == nullptr || postfix == nullptr) {
        return "no account nobody or postfix";
    }
    const group* nobodyGroup = ::getgrgid(nobody->pw_gid);
    std::string groupName = nobodyGroup != nullptr ? nobodyGroup->gr_name : "nogroup";

    // A short folder outside the build tree (socket paths must fit 108 bytes), searchable by
    // the unprivileged users of both servers.
    char rootTemplate[] = "/tmp/qpf.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. It
    // makes the folder with mode 0700, which would shut out the unprivileged users without the
    // chmod below.
    if (::mkdtemp(rootTemplate) == nullptr) {
        return "cannot make the server's folder";
    }
    server.root = rootTemplate;
    ::chmod(server.root.c_str(), 0755);
    server.logPath = testDir + "/postfix.log";
    // /auth comes into being as the parent of /auth/run, and the password file and dovecot.conf
    // are written there later.
    for (const char* sub : {"/conf", "/queue", "/data", "/mail", "/auth/run", "/auth/state"}) {
        std::filesystem::create_directories(server.root + sub);
    }
    chownPath(server.root + "/data", postfix->pw_uid, postfix->pw_gid);
    chownPath(server.root + "/mail", nobody->pw_uid, nobody->pw_gid);

    std::string mailboxes;
    for (const std::string& m : server.mailboxes) {
        mailboxes += m + " " + localOf(m) + "." + domainOf(m) + "/\n"; // a trailing "/": Maildir
    }
    writeFile(server.root + "/conf/mailboxes", mailboxes);
    writeFile(server.root + "/conf/main.cf", mainCf(server, nobody->pw_uid, nobody->pw_gid));
    writeFile(server.root + "/conf/master.cf", masterCf());
    // The six empty fields after the password would hold the account's ids, home and the like; the
    // static userdb in dovecotConf supplies what is needed.
    writeFile(server.root + "/auth/passwd",
              std::string(kPostfixUser) + ":{PLAIN}" + kPostfixPassword + "::::::\n");
    writeFile(server.root + "/auth/dovecot.conf", dovecotConf(server, groupName));

    removeStaleNamespaces();
    server.netns =
        kNamespacePrefix + std::to_string(::getpid()) + "-" + std::to_string(serverSerial++);
    if (runQuiet({kIp, "netns", "add", server.netns}).exitCode != 0) {
        return "ip netns add " + server.netns + " failed";
    }
    // Set only after the add succeeded, so stopPostfix never deletes a namespace that this server
    // did not make.
    server.netnsMade = true;
    if (runQuiet(inNamespace(server, {kIp, "link", "set", "lo", "up"})).exitCode != 0) {
        return "cannot bring up the loopback of " + server.netns;
    }

    // "postfix check" makes the queue's folders with their owners; the master then runs in
    // the foreground, so its pid is the one started here ("ip netns exec" replaces itself).
    ProcessRun checkRun;
    checkRun.argv = {kPostfix, "-c", server.root + "/conf", "check"};
    ProcessResult check = runInPostfixNamespace(server, checkRun);
    if (check.exitCode != 0) {
        return "postfix check failed: " + check.out + check.err;
    }
    // Dovecot starts only after the check, because its socket goes into queue/private, one of the
    // folders the check makes.
    ProcessRun auth;
    auth.argv = inNamespace(server, {kDovecot, "-F", "-c", server.root + "/auth/dovecot.conf"});
    server.authPid = startProcess(auth, testDir + "/dovecot.out", testDir + "/dovecot.err");
    ProcessRun master;
    // With -d the master keeps its standard output instead of sending it to /dev/null; the log
    // lines depend on that.
    master.argv = inNamespace(server, {kMaster, "-c", server.root + "/conf", "-d"});
    server.masterPid = startProcess(master, server.logPath, testDir + "/postfix.err");
    if (server.authPid < 0 || server.masterPid < 0) {
        return "cannot start the servers";
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Looked at before the ports, so a server that dies on a bad setting is reported at once
        // with its output instead of after the full wait.
        if (!stillRunning(server.masterPid) || !stillRunning(server.authPid)) {
            return "a server ended at start: " + readFile(testDir + "/postfix.err") +
                   readFile(testDir + "/dovecot.err") + logs(server);
        }
        // The file test is cheap and spares two probe processes per round while Dovecot is still
        // starting. The folder is new, so the socket can only be this run's.
        if (fileExists(server.root + "/queue/private/auth") && listening(server, 587) &&
            listening(server, 465)) {
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the server did not greet on ports 587 and 465: " + logs(server);
}

void stopPostfix(PostfixServer& server) {
    // Postfix is stopped before the auth service it asks. Setting each pid to -1 afterwards keeps
    // a second call from signalling a number that may by then belong to another process.
    for (pid_t* pid : {&server.masterPid, &server.authPid}) {
        if (*pid > 0) {
            ::kill(*pid, SIGTERM);
            waitProcess(*pid, kStopWaitSeconds);
            *pid = -1;
        }
    }
    if (server.netnsMade) {
        // What the servers left in the namespace was started by this test: stopped by pid.
        killNamespacePids(server.netns);
        runQuiet({kIp, "netns", "del", server.netns});
        server.netnsMade = false;
    }
    // The folder goes last, once nothing in the namespace can still write to it. An empty root
    // means nothing was made or it is already removed. The logs in the test's folder stay.
    if (!server.root.empty()) {
        removeTree(server.root);
        server.root.clear();
    }
}

// When the time runs out it returns whatever is there, so the caller has to check the count. The
// order is that of the directory listing, not of arrival.
std::vector<std::string> postfixMailbox(const PostfixServer& server, const std::string& address,
                                        std::size_t atLeast, int waitSeconds) {
    std::string folder = server.root + "/mail/" + localOf(address) + "." + domainOf(address);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    std::vector<std::string> texts;
    for (;;) {
        // Every round reads afresh, otherwise a message seen in the round before would be counted
        // twice.
        texts.clear();
        for (const char* sub : {"/new", "/cur"}) {
            // The Maildir does not exist before the first delivery, which simply counts as no
            // messages.
            if (!std::filesystem::is_directory(folder + sub)) {
                continue;
            }
            for (const auto& e : std::filesystem::directory_iterator(folder + sub)) {
                if (e.is_regular_file()) {
                    texts.push_back(readFile(e.path()));
                }
            }
        }
        // The clock is tested after the scan, so waitSeconds of 0 still gives one full look. With
        // atLeast 0 the first half never holds and only the deadline ends the loop.
        if ((atLeast > 0 && texts.size() >= atLeast) ||
            std::chrono::steady_clock::now() >= deadline) {
            return texts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The run is taken by value, so the caller's argv stays unwrapped and can be used again; its other
// settings pass through unchanged.
ProcessResult runInPostfixNamespace(const PostfixServer& server, ProcessRun run) {
    run.argv = inNamespace(server, run.argv);
    return runProcess(run);
}
