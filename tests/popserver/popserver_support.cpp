// tests/popserver/popserver_support.cpp — the scripted POP server's process handling for tests.
#include "tests/popserver/popserver_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

// Starts, watches and stops a POP server process for tests, runs clients beside it and reads back
// the files left in the test directory. Servers and clients get the environment built here, so
// libsocket_wrapper.so keeps the sockets of both as files in that one directory. startPopServer
// takes the appearance of such a file as the sign that the server listens. The pid it returns then
// goes to waitPopServer or stopPopServer.
std::vector<std::string> popserverEnv(const std::string& dir,
                                      const std::vector<std::string>& preloads) {
    std::vector<std::string> libraries = preloads;
    libraries.push_back("libsocket_wrapper.so");
    return {"SOCKET_WRAPPER_DIR=" + dir, "SOCKET_WRAPPER_DEFAULT_IFACE=1", preloadEntry(libraries)};
}

std::vector<std::string> quorbelClientEnv(const std::string& dir,
                                          const std::vector<std::string>& preloads) {
    std::vector<std::string> env = popserverEnv(dir, preloads);
    env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
    env.push_back("QUORBEL=" + dir);
    return env;
}

std::string popserverProgram() {
    return POPSERVER_PROGRAM;
}

std::string popserverSocketFile(const std::string& dir, int port) {
    char name[16];
    // socket_wrapper names a TCP socket by type, interface and port in hex: port 110 gives
    // T01006E. The 01 has to agree with SOCKET_WRAPPER_DEFAULT_IFACE=1 above.
    std::snprintf(name, sizeof name, "T01%04X", static_cast<unsigned>(port));
    return dir + "/" + name;
}

pid_t startPopServer(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    int port = 110;
    // The port is read here only to know which socket file to wait for; the arguments still go to
    // the server as given. Stopping one short keeps args[i + 1] in range, and the last --port
    // wins.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") {
            port = std::stoi(args[i + 1]);
        }
    }
    ProcessRun run;
    run.argv = {popserverProgram(), "--dir", dir};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = popserverEnv(dir);
    run.env.insert(run.env.end(), env.begin(), env.end());
    pid_t pid = startProcess(run, dir + "/popserver.out", dir + "/popserver.err");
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
        // WNOHANG makes this a poll. A match also reaps the child, so this way out needs no
        // stopPopServer.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return -1; // ended before it listened: see popserver.err
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but not listening after 10 seconds: it is ended here, because the caller gets
    // only -1 and could not stop it.
    stopPopServer(pid);
    return -1;
}

ProcessResult waitPopServer(pid_t pid, int timeoutSeconds) {
    return waitProcess(pid, timeoutSeconds);
}

void stopPopServer(pid_t pid) {
    // The -1 of a failed start may be passed in. Without this guard, kill would signal the
    // caller's process group for 0, and every process it may signal for -1.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    waitProcess(pid, 5);
}

ProcessResult runPopClient(const std::string& dir, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int timeoutSeconds) {
    ProcessRun run;
    run.argv = argv;
    run.env = popserverEnv(dir);
    run.env.insert(run.env.end(), env.begin(), env.end());
    run.timeoutSeconds = timeoutSeconds;
    return runProcess(run);
}

std::string popserverResult(const std::string& dir) {
    return readFile(dir + "/result.txt");
}
std::string popserverReceived(const std::string& dir) {
    return readFile(dir + "/received.bin");
}
std::string popserverWire(const std::string& dir) {
    return readFile(dir + "/wire.bin");
}
std::string popserverSessions(const std::string& dir) {
    return readFile(dir + "/sessions.txt");
}
std::string popserverSilenced(const std::string& dir) {
    return readFile(dir + "/silent.txt");
}
std::string popserverInFlight(const std::string& dir) {
    return readFile(dir + "/inflight.txt");
}
std::string popserverRetrsInFlight(const std::string& dir) {
    return readFile(dir + "/retrinflight.txt");
}
