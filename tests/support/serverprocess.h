// tests/support/serverprocess.h — a scripted server run for a test as a child process inside
// the socket_wrapper network of the test's own directory: its environment, start and stop.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The environment that puts a program into the socket_wrapper network of `dir` (short path:
// Unix socket paths must fit 108 bytes). `preloads` are preloaded ahead of socket_wrapper, so
// their wrappers see the calls first; in a sanitizer build the sanitizer's runtime comes before
// them all (preloadEntry). Give it to the server and to the client.
std::vector<std::string> socketWrapperEnv(const std::string& dir,
                                          const std::vector<std::string>& preloads = {});

// The socket file that shows a server of the network of `dir` listening on `port`.
std::string socketWrapperFile(const std::string& dir, int port);

// Starts `program --dir dir args...` with socketWrapperEnv(dir) and `env` after it, its output
// in dir/NAME.out and dir/NAME.err (NAME the program's file name), and waits until it listens
// on the port given by "--port" in `args` (`defaultPort` without one). Returns its pid, or -1
// (after stopping it) when it ended or did not listen within 10 seconds.
pid_t startServerProcess(const std::string& program, const std::string& dir,
                         const std::vector<std::string>& args, const std::vector<std::string>& env,
                         int defaultPort);

// Ends a server by its pid (SIGTERM, then SIGKILL after 5 seconds) and reaps it; nothing for a
// pid of 0 or less.
void stopServerProcess(pid_t pid);
