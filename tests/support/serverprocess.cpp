// tests/support/serverprocess.cpp — a scripted server run for a test inside socket_wrapper.
#include "tests/support/serverprocess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

std::vector<std::string> socketWrapperEnv(const std::string& dir,
                                          const std::vector<std::string>& preloads) {
    std::vector<std::string> libraries = preloads;
    libraries.push_back("libsocket_wrapper.so");
    return {"SOCKET_WRAPPER_DIR=" + dir, "SOCKET_WRAPPER_DEFAULT_IFACE=1", preloadEntry(libraries)};
}

std::string socketWrapperFile(const std::string& dir, int port) {
    char name[16];
    std::snprintf(name, sizeof name, "T01%04X", static_cast<unsigned>(port));
    return dir + "/" + name;
}

pid_t startServerProcess(const std::string& program, const std::string& dir,
                         const std::vector<std::string>& args, const std::vector<std::string>& env,
                         int defaultPort) {
    int port = defaultPort;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") {
            port = std::stoi(args[i + 1]);
        }
    }
    ProcessRun run;
    run.argv = {program, "--dir", dir};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = socketWrapperEnv(dir);
    run.env.insert(run.env.end(), env.begin(), env.end());
    // A server stopped before on this port may have left its socket file: found at once, it
    // would pass for this one listening, and a client would meet a refused connection.
    std::string socketFile = socketWrapperFile(dir, port);
    std::error_code ec;
    std::filesystem::remove(socketFile, ec);
    std::string output = dir + "/" + std::filesystem::path(program).filename().string();
    pid_t pid = startProcess(run, output + ".out", output + ".err");
    if (pid < 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileExists(socketFile)) {
            return pid;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return -1; // ended before it listened: see NAME.err
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopServerProcess(pid);
    return -1;
}

void stopServerProcess(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    waitProcess(pid, 5);
}
