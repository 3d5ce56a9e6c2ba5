// Benchmark: quorbel -r against a plain client, over the same POP streams, in the same run.
//
// Usage: bench_receive [runs [quorbel]] (5 runs, and the quorbel of this build, by default;
// another quorbel program may be given to compare builds). Starts the benchmark server in
// socket_wrapper and runs, for a session of 1000 messages of 50 KB and for one with a single
// message of 50 MB, each client `runs` times, every one of them in socket_wrapper: the plain client
// (large reads written straight to files), the plain client syncing each file and its
// directory before DELE as quorbel does, and quorbel -r with tracing off. Prints each run's
// wall time, CPU time (user + system, from wait4) and peak resident memory (ru_maxrss), then
// the best of the runs, the CPU ratios and the peak memory of the two sessions side by side,
// and the medians of wall and CPU time with the ratios the floor work aims at.
// Every run of quorbel is checked: each message filed byte for byte and indexed.
#include "bench/receive/benchmailbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRuns = 5;
constexpr const char* kSocketFile = "T01006E"; // socket_wrapper's file for TCP port 110

struct Figures {
    double wall = 0; // seconds
    double user = 0; // seconds of CPU time in the program
    double sys = 0;  // seconds of CPU time in the kernel for it
    long peakKb = 0; // ru_maxrss
    double cpu() const { return user + sys; }
};

// The best of the runs: the least wall time, the run with the least CPU time, and the highest
// peak (memory is a bound, so the worst run counts).
struct Best {
    Figures f{1e9, 1e9, 1e9, 0};
    void add(const Figures& r) {
        f.wall = std::min(f.wall, r.wall);
        if (r.cpu() < f.cpu()) {
            f.user = r.user;
            f.sys = r.sys;
        }
        f.peakKb = std::max(f.peakKb, r.peakKb);
    }
};

// socket_wrapper for every program: the largest "MTU" it allows (it cuts every stream send and
// receive to that size, 1500 bytes by default, which would measure the wrapper, not the
// clients), and a socket table of a size for a client (its default of 65535 entries takes
// some 40 MB of resident memory in every program and would hide the clients' own peak).
std::vector<std::string> wrapperEnv(const std::string& socketDir) {
    return {"LD_PRELOAD=libsocket_wrapper.so", "SOCKET_WRAPPER_DIR=" + socketDir,
            "SOCKET_WRAPPER_DEFAULT_IFACE=1",  "SOCKET_WRAPPER_MTU=32768",
            "SOCKET_WRAPPER_MAX_SOCKETS=64",   "PATH=/usr/bin:/bin"};
}

// Starts argv[0] with exactly `env`, standard input from /dev/null and standard output to
// `outPath`. Returns its pid, or -1 after a message.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
        return -1;
    }
    return pid;
}

// Runs the program to its end through bench_receive_measure and reads its figures into `f`.
// Returns false (after a message) when it failed.
bool measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& work, const std::string& outPath, Figures& f) {
    std::string resultPath = work + "/measure.txt";
    std::vector<std::string> all = {BENCH_MEASURE_PROGRAM, resultPath, outPath};
    all.insert(all.end(), argv.begin(), argv.end());
    pid_t pid = spawn(all, env, "/dev/null");
    if (pid < 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    f = Figures{};
    int childStatus = -1;
    std::FILE* in = std::fopen(resultPath.c_str(), "r");
    bool read = in != nullptr && std::fscanf(in, "%d %lf %lf %lf %ld", &childStatus, &f.wall,
                                             &f.user, &f.sys, &f.peakKb) == 5;
    if (in != nullptr) {
        std::fclose(in);
    }
    if (status != 0 || !read || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
        std::fprintf(stderr, "%s failed (status %d); its output is in %s\n", argv[0].c_str(),
                     childStatus, outPath.c_str());
        return false;
    }
    return true;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long countLines(const std::string& text) {
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// Every message of the mailbox is in `mailDir` exactly once, byte for byte, and in the index.
bool checkFiled(BenchMailbox box, const std::string& mailDir, const std::string& index) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mailDir)) {
        std::string name = e.path().filename().string();
        // Hidden names are the mail directory's lock file, never a message; an older build
        // still leaves its temporary "incoming.pop".
        if (name[0] != '.' && name != "incoming.pop") {
            names.push_back(name);
        }
    }
    std::size_t count = benchMailboxCount(box);
    if (names.size() != count || countLines(readWhole(index)) != static_cast<long>(count)) {
        std::fprintf(stderr, "quorbel filed %zu files with %ld index lines, not %zu\n",
                     names.size(), countLines(readWhole(index)), count);
        return false;
    }
    // The files are named by the date of each message, so the set of contents must match.
    std::vector<std::string> expected;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < count; ++i) {
        expected.push_back(benchMessage(box, i));
    }
    for (const std::string& name : names) {
        found.push_back(readWhole(mailDir + "/" + name));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    if (expected != found) {
        std::fprintf(stderr, "quorbel's files differ from the messages served\n");
        return false;
    }
    return true;
}

void printRun(const char* who, int run, const Figures& f) {
    std::printf("  run %d  %-21s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  "
                "peak %7ld KB\n",
                run, who, f.wall, f.cpu(), f.user, f.sys, f.peakKb);
}

void printBest(const char* who, const Figures& f) {
    std::printf("  best   %-21s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  "
                "peak %7ld KB\n",
                who, f.wall, f.cpu(), f.user, f.sys, f.peakKb);
}

// Every run, for the medians.
struct Runs {
    std::vector<Figures> all;
    void add(const Figures& r) { all.push_back(r); }
    double median(double (*of)(const Figures&)) const {
        std::vector<double> v;
        for (const Figures& f : all) {
            v.push_back(of(f));
        }
        std::sort(v.begin(), v.end());
        std::size_t n = v.size();
        return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double wall() const {
        return median([](const Figures& f) { return f.wall; });
    }
    double cpu() const {
        return median([](const Figures& f) { return f.cpu(); });
    }
};

struct SessionResult {
    Best plain;
    Best plainSync;
    Best quorbel;
    Runs plainRuns;
    Runs plainSyncRuns;
    Runs quorbelRuns;
};

// Runs and prints the session `runs` times for each client into `result`. Returns false when
// a run failed or quorbel did not file every message exactly.
bool runSession(BenchMailbox box, int runs, const std::string& work, const std::string& quorbel,
                const std::string& plain, SessionResult& result) {
    std::string socketDir = work + "/sw";
    std::string user = benchMailboxUser(box);
    std::vector<std::string> env = wrapperEnv(socketDir);
    std::vector<std::string> quorbelEnv = env;
    // No trace file there: tracing stays off, as it is for a user. A lock of its own.
    quorbelEnv.push_back("QUORBEL=" + work);
    quorbelEnv.push_back("XDG_RUNTIME_DIR=" + work);

    std::printf("session: %zu message(s) of %zu bytes (user %s)\n", benchMailboxCount(box),
                benchMailboxMessageSize(box), user.c_str());
    for (int run = 1; run <= runs; ++run) {
        // A folder of its own for each run, removed only at the end: ext4 makes a new file
        // slower while many files were deleted just before, which would favour whoever ran
        // first after a clean-up.
        std::string prefix = work + "/" + user + "-" + std::to_string(run);
        std::string plainDir = prefix + "-plain";
        std::string syncDir = prefix + "-plainsync";
        std::string mailDir = prefix + "-mail";
        std::string index = prefix + "-index.idx";
        fs::create_directories(plainDir);
        fs::create_directories(syncDir);
        fs::create_directories(mailDir);

        Figures f;
        if (!measure({plain, user, plainDir}, env, work, work + "/plain.out", f)) {
            return false;
        }
        printRun("plain client", run, f);
        result.plain.add(f);
        result.plainRuns.add(f);

        if (!measure({plain, user, syncDir, "sync"}, env, work, work + "/plain.out", f)) {
            return false;
        }
        printRun("plain client + syncs", run, f);
        result.plainSync.add(f);
        result.plainSyncRuns.add(f);

        if (!measure({quorbel, "-r", "localhost", user, "secret", mailDir, index}, quorbelEnv, work,
                     work + "/quorbel.out", f)) {
            return false;
        }
        printRun("quorbel -r", run, f);
        result.quorbel.add(f);
        result.quorbelRuns.add(f);
        if (!checkFiled(box, mailDir, index)) {
            return false;
        }
    }
    printBest("plain client", result.plain.f);
    printBest("plain client + syncs", result.plainSync.f);
    printBest("quorbel -r", result.quorbel.f);
    std::printf("  cpu quorbel/plain+syncs: %.2f (target <= 2), quorbel/plain: %.2f\n",
                result.quorbel.f.cpu() / result.plainSync.f.cpu(),
                result.quorbel.f.cpu() / result.plain.f.cpu());
    std::printf("  wall cost of the syncs: plain client %.3f s -> %.3f s\n", result.plain.f.wall,
                result.plainSync.f.wall);
    std::printf("  median plain client wall %.3f s cpu %.3f s; plain client + syncs wall %.3f s "
                "cpu %.3f s; quorbel -r wall %.3f s cpu %.3f s\n",
                result.plainRuns.wall(), result.plainRuns.cpu(), result.plainSyncRuns.wall(),
                result.plainSyncRuns.cpu(), result.quorbelRuns.wall(), result.quorbelRuns.cpu());
    std::printf("  median wall quorbel/plain: %.2f (target <= 1.5), cpu quorbel/plain+syncs: %.2f "
                "(target <= 1.2)\n\n",
                result.quorbelRuns.wall() / result.plainRuns.wall(),
                result.quorbelRuns.cpu() / result.plainSyncRuns.cpu());
    return true;
}

bool waitForServer(const std::string& socketFile, pid_t server) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(socketFile)) {
            return true;
        }
        int status = 0;
        if (::waitpid(server, &status, WNOHANG) == server) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : kDefaultRuns;
    std::string quorbel = argc > 2 ? argv[2] : QUORBEL_PROGRAM;
    if (runs < 1) {
        std::fputs("usage: bench_receive [runs [quorbel]]\n", stderr);
        return 2;
    }
    // A short folder: socket_wrapper's Unix socket paths must fit in 108 bytes.
    char pattern[] = "/tmp/brcvXXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string work = pattern;
    std::string socketDir = work + "/sw";
    fs::create_directories(socketDir);
    std::printf("quorbel: %s\nwork folder: %s (on the same disk for every client)\n\n",
                quorbel.c_str(), work.c_str());

    pid_t server = spawn({BENCH_SERVER_PROGRAM}, wrapperEnv(socketDir), work + "/server.out");
    if (server < 0) {
        return 1;
    }
    if (!waitForServer(socketDir + "/" + kSocketFile, server)) {
        std::fprintf(stderr, "the benchmark server did not come up; see %s/server.out\n",
                     work.c_str());
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return 1;
    }

    SessionResult small;
    SessionResult large;
    bool ok = runSession(BenchMailbox::small, runs, work, quorbel, BENCH_PLAIN_PROGRAM, small) &&
              runSession(BenchMailbox::large, runs, work, quorbel, BENCH_PLAIN_PROGRAM, large);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    if (!ok) {
        std::fprintf(stderr, "benchmark stopped; its files are left in %s\n", work.c_str());
        return 1;
    }
    fs::remove_all(work);

    std::printf("peak memory, session of 1000 x 50 KB vs session of 1 x 50 MB:\n"
                "  quorbel -r    %ld KB vs %ld KB (target: the same)\n"
                "  plain client  %ld KB vs %ld KB\n",
                small.quorbel.f.peakKb, large.quorbel.f.peakKb, small.plain.f.peakKb,
                large.plain.f.peakKb);
    std::printf("cpu ratio quorbel -r / plain client with the same syncs: %.2f (50 KB session), "
                "%.2f (50 MB session) (target <= 2)\n",
                small.quorbel.f.cpu() / small.plainSync.f.cpu(),
                large.quorbel.f.cpu() / large.plainSync.f.cpu());
    std::printf("cpu ratio quorbel -r / plain client without syncs:    %.2f (50 KB session), "
                "%.2f (50 MB session)\n",
                small.quorbel.f.cpu() / small.plain.f.cpu(),
                large.quorbel.f.cpu() / large.plain.f.cpu());
    return 0;
}
