// tests/realservers/postfixserver.h — a real submission server for a test: Postfix in a network
// namespace, with Dovecot's auth service for the login.
//
// Everything is private: a configuration folder of the test's own (main.cf, master.cf), its own
// queue and data folders, a mail folder with one Maildir per mailbox, and the logs in the test's
// folder; nothing of the system's mail configuration is read. Submission listens on 127.0.0.1
// port 587 (STARTTLS required before the login) and port 465 (TLS from the first byte); AUTH
// PLAIN and LOGIN are checked by a Dovecot that serves only its auth socket, against one user
// from a password file. Mail for the mailboxes' domains is delivered by Postfix's virtual
// delivery agent into ROOT/mail/NAME/. Root only.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct PostfixServer {
    std::string netns;   // unique per test process
    std::string root;    // private folder: configuration, queue, mail, auth
    std::string logPath; // Postfix's log (master's standard output), in the test's folder
    pid_t masterPid = -1;
    pid_t authPid = -1; // Dovecot's master, which serves the auth socket
    bool netnsMade = false;

    // Set before startPostfix.
    std::string certFile; // the server certificate (PEM chain) and key
    std::string keyFile;
    std::vector<std::string> mailboxes; // addresses that have a mailbox, e.g. "bob@y.org"
    unsigned long sizeLimit = 10240000; // message_size_limit
};

inline constexpr const char* kPostfixUser = "alice";
inline constexpr const char* kPostfixPassword = "s3cret-pw";

// Why a Postfix test cannot run here (not root, no Postfix or Dovecot, no namespaces), or "".
std::string postfixUnavailableReason();

// Makes the namespace and the private folders, starts the auth service and Postfix, and waits
// until both submission ports greet. Returns "" when they do, else what went wrong (with the
// logs). Whatever was made is recorded, so stopPostfix cleans up after a failed start too.
std::string startPostfix(PostfixServer& server, const std::string& testDir);

// Stops both masters and anything left in the namespace by their pids, deletes the namespace
// and the private folder. Safe after a failed start, and twice.
void stopPostfix(PostfixServer& server);

// The messages delivered to `address` so far, waiting up to `waitSeconds` until at least
// `atLeast` are there (none wanted: it waits the whole time, so a late delivery shows).
std::vector<std::string> postfixMailbox(const PostfixServer& server, const std::string& address,
                                        std::size_t atLeast, int waitSeconds);

// Runs a program inside the server's namespace (argv as for runProcess).
ProcessResult runInPostfixNamespace(const PostfixServer& server, ProcessRun run);
