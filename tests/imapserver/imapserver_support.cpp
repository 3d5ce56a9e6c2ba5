// tests/imapserver/imapserver_support.cpp — the scripted IMAP server's process handling.
#include "tests/imapserver/imapserver_support.h"

#include <chrono>
#include <sys/wait.h>
#include <thread>

// Starts the scripted server as a child process and reads back the files it leaves in the test's
// folder. A start counts as done once the socket file for the port exists, so a returned pid means
// clients can connect.
std::string imapserverProgram() {
    return IMAPSERVER_PROGRAM;
}

pid_t startImapServer(const std::string& dir, const std::vector<std::string>& args) {
    int port = 143;
    // The port is needed here only to name the socket file; the last --port wins.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") {
            port = std::stoi(args[i + 1]);
        }
    }
    ProcessRun run;
    run.argv = {imapserverProgram(), "--dir", dir};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = popserverEnv(dir);
    pid_t pid = startProcess(run, dir + "/imapserver.out", dir + "/imapserver.err");
    if (pid < 0) {
        return -1;
    }
    std::string socketFile = popserverSocketFile(dir, port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileExists(socketFile)) {
            return pid;
        }
        int status = 0;
        // WNOHANG polls without blocking, and also reaps a child that has ended.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return -1; // ended before it listened: see imapserver.err
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but not listening after ten seconds, so it is stopped rather than left behind.
    stopPopServer(pid);
    return -1;
}

std::string imapserverSessions(const std::string& dir) {
    return readFile(dir + "/sessions.txt");
}

std::string imapserverLogins(const std::string& dir) {
    return readFile(dir + "/logins.txt");
}
