// tests/support/imapserver_support.cpp — the scripted IMAP server's process handling.
#include "tests/support/imapserver_support.h"

// Starts the scripted IMAP server through the shared startServerProcess, passing port 143, and
// reads back the session and login records from the same test directory.
std::string imapserverProgram() {
    return IMAPSERVER_PROGRAM;
}

pid_t startImapServer(const std::string& dir, const std::vector<std::string>& args) {
    return startServerProcess(imapserverProgram(), dir, args, {}, 143);
}

std::string imapserverSessions(const std::string& dir) {
    return readFile(dir + "/sessions.txt");
}

std::string imapserverLogins(const std::string& dir) {
    return readFile(dir + "/logins.txt");
}
