// tests/support/popserver_support.cpp — the scripted POP server's process handling for tests.
#include "tests/support/popserver_support.h"

// Ties the scripted POP server to the general process helpers: server and client are given the
// same test directory, and the records are read back from files in it. A test starts the server,
// runs a client against it, then waits for the server or stops it before reading records that must
// be complete.
std::vector<std::string> popserverEnv(const std::string& dir,
                                      const std::vector<std::string>& preloads) {
    return socketWrapperEnv(dir, preloads);
}

// The two entries come last, so where a name occurs twice childEnvironment keeps these values.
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
    return socketWrapperFile(dir, port);
}

pid_t startPopServer(const std::string& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    return startServerProcess(popserverProgram(), dir, args, env, 110);
}

ProcessResult waitPopServer(pid_t pid, int timeoutSeconds) {
    return waitProcess(pid, timeoutSeconds);
}

void stopPopServer(pid_t pid) {
    stopServerProcess(pid);
}

ProcessResult runPopClient(const std::string& dir, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int timeoutSeconds) {
    ProcessRun run;
    run.argv = argv;
    run.env = popserverEnv(dir);
    // The caller's entries follow the network's: one with the same name replaces the earlier value
    // whole and is not joined to it.
    run.env.insert(run.env.end(), env.begin(), env.end());
    run.timeoutSeconds = timeoutSeconds;
    return runProcess(run);
}

// A missing file reads as an empty string, here and in the readers below, so an empty answer can
// also mean that nothing was written yet.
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
