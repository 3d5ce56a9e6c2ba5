// tests/realservers/dovecotserver.h — a real POP3 (and IMAP) server for a test: Dovecot in a network
// namespace.
//
// The server runs on 127.0.0.1 port 110 inside a namespace of the test's own, with a private
// configuration (one user from a password file, a private Maildir, logs in the test's folder)
// and nothing of the system's own configuration or accounts. Root only: making a namespace and
// binding port 110 need it.
//
// With a certificate it requires TLS (ssl = required, no plaintext login without it): STLS on
// port 110 and TLS from the first byte on port 995. It counts a client whose address equals its
// own as secure, so for a real refusal let it listen on 127.0.0.2 (the client's connection
// leaves from 127.0.0.1) and give that address a name in the namespace's hosts file.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct DovecotServer {
    std::string netns;    // the namespace's name, unique per test process
    std::string root;     // private folder: configuration, password file, mailbox, sockets
    std::string maildir;  // the test user's mailbox (Maildir with new/, cur/, tmp/)
    std::string logPath;  // the server's log, in the test's folder
    pid_t masterPid = -1; // the master process, stopped by this pid
    uid_t mailUid = 0;    // the unprivileged owner of the mailbox (the server refuses root)
    gid_t mailGid = 0;
    bool netnsMade = false;

    // Set before startDovecot.
    std::string address = "127.0.0.1"; // where it listens (a loopback address)
    std::string certFile;              // with both: TLS as above (PEM files)
    std::string keyFile;
    std::string hostsLine; // e.g. "127.0.0.2 popsrv": the namespace's /etc/hosts (it is given
                           // one of its own under /etc/netns, removed by stopDovecot)
    bool hostsMade = false;
    // With an address ("http://127.0.0.1:PORT/introspect"): OAuth2 logins too (XOAUTH2 and
    // OAUTHBEARER), each token checked by a POST of "token=..." there (RFC 7662).
    std::string oauth2Introspection;
    // Lines added to the private configuration as they are ("pop3_lock_session = yes\n").
    std::string extraConfig;
    // IMAP too (Debian package dovecot-imapd), on the same address: port 143, where TLS is
    // required as on 110 (STARTTLS, no login before it), and with a certificate port 993, TLS
    // from the first byte. IDLE and UIDPLUS are among the server's own capabilities.
    bool imap = false;
    // More users beside kDovecotUser, each with kDovecotPassword and a mailbox of its own.
    std::vector<std::string> moreUsers;
    // The namespace of another server to run in (a second server on another loopback address,
    // both reached by one client): used, never made or deleted here.
    std::string joinNetns;
};

inline constexpr const char* kDovecotUser = "tester";
inline constexpr const char* kDovecotPassword = "x7Kq2pLw";

// Why a Dovecot test cannot run here (not root, server not installed), or "" when it can.
std::string dovecotUnavailableReason();
// The same for a test that needs IMAP as well (`imap`): dovecot-imapd must be installed too.
std::string dovecotImapUnavailableReason();

// Makes the namespace, writes the private configuration, starts the server and waits until it
// greets on port 110 of its address (and on 143 with `imap`). Returns "" when it answers, else what went wrong (with its
// log). Whatever was made is recorded in `server`, so stopDovecot cleans up after a failed start
// too.
std::string startDovecot(DovecotServer& server, const std::string& testDir);

// Stops the master and anything left in the namespace by their pids, deletes the namespace and
// the private folder. Safe to call after a failed or partial start, and twice.
void stopDovecot(DovecotServer& server);

// Delivers one message (LF line ends, as a Maildir stores it) into the user's mailbox: written
// under tmp/ and renamed into new/, as a delivery agent does.
void deliverToDovecot(const DovecotServer& server, const std::string& text);

// The same into the mailbox of `user` (kDovecotUser or one of `moreUsers`).
void deliverToDovecotUser(const DovecotServer& server, const std::string& user,
                          const std::string& text);

// The texts of the messages the mailbox holds now, in new/ and cur/, in no particular order.
std::vector<std::string> dovecotMailbox(const DovecotServer& server);
// The same for the mailbox of `user`.
std::vector<std::string> dovecotMailboxOf(const DovecotServer& server, const std::string& user);

// Runs a program inside the server's namespace (argv as for runProcess).
ProcessResult runInNamespace(const DovecotServer& server, ProcessRun run);
// Starts a program inside the namespace in the background; see startProcess.
pid_t startInNamespace(const DovecotServer& server, ProcessRun run, const std::string& outPath,
                       const std::string& errPath);
