// bench/accounts/accounts_bench.cpp — one receiver of N accounts (a thread each) against N
// scripted POP servers: start-up, memory per account and the wake-up of every account by one
// SIGUSR1; beside it, N receivers of one account each. Run by hand:
//   build/default/bin/bench_accounts [N]        (50 when not given)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Root of everything the run creates. main sets it from mkdtemp before the first helper call,
// because the helpers below build their paths and the children's environment from it.
std::string dir;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Servers and receivers must get the same SOCKET_WRAPPER_DIR: the preloaded library carries their
// TCP connections over Unix sockets in that directory, so ports from 2000 up are not taken on the
// real network. HOME and the runtime directory also point into the scratch directory, away from
// the user's own.
std::vector<std::string> netEnv() {
    return {"SOCKET_WRAPPER_DIR=" + dir + "/net", "SOCKET_WRAPPER_DEFAULT_IFACE=1",
            "LD_PRELOAD=libsocket_wrapper.so", "XDG_RUNTIME_DIR=" + dir + "/run",
            "HOME=" + dir};
}

// argv[0] must be a path, since execv does not search PATH. A program that cannot be started shows
// only as a child that exits with 127; the parent still gets its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Set in the child alone, so the bench itself runs without the preload. putenv keeps the
        // pointer it is given, hence a heap string for each entry that is never freed.
        for (const std::string& entry : netEnv()) {
            ::putenv(const_cast<char*>((new std::string(entry))->c_str()));
        }
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::vector<char*> words;
        for (const std::string& word : argv) {
            words.push_back(const_cast<char*>(word.c_str()));
        }
        words.push_back(nullptr);
        ::execv(words[0], words.data());
        ::_exit(127);
    }
    return pid;
}

// Returns only once the child has ended and been reaped, which is why main can time a shutdown by
// timing this call.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Counts newlines, so a line still being written does not count yet, and a file that does not
// exist reads as empty and gives 0.
int lines(const std::string& path) {
    std::string text = readText(path);
    int n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

std::string sessionsOf(int i) {
    return dir + "/sessions-" + std::to_string(i);
}

// Seconds until every server has served `count` sessions (or -1 after 60 s); `first` gets the
// seconds until the first one had.
double waitSessions(int n, int count, Clock::time_point from, double* first = nullptr) {
    bool firstSeen = false;
    while (Clock::now() - from < std::chrono::seconds(60)) {
        int done = 0;
        for (int i = 0; i < n; ++i) {
            // Counts are totals since the file was last emptied, so a later pass is awaited by
            // asking for a higher count; a server that is already further on still qualifies.
            done += lines(sessionsOf(i)) >= count;
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
        if (done > 0 && !firstSeen && first != nullptr) {
            *first = elapsed;
            firstSeen = true;
        }
        if (done == n) {
            return elapsed;
        }
        // The pause, plus the time to read n files, bounds how finely the returned times can
        // resolve.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// Reads a number from /proc/PID/status: atol skips the blanks after the colon and stops at the
// unit, so "VmRSS:    5120 kB" gives 5120. The result is -1 when the process or the field is not
// there.
long statusField(pid_t pid, const std::string& field) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// One account's section of accounts.conf, also creating its mail directory. Port 2000 + i must
// match the --port main gives server i, and the name acct plus i is what --account selects later.
std::string group(int i) {
    std::string mail = dir + "/mail-" + std::to_string(i);
    fs::create_directories(mail);
    return "[acct" + std::to_string(i) + "]\nserver = pop3s://localhost:" +
           std::to_string(2000 + i) + "\nuser = alice\npassword = secret\nca-file = " + dir +
           "/cert.pem\nmaildir = " + mail + "\nindex = " + mail + "/index\nevery = 3600\n";
}

} // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 50;
    char pattern[] = "/tmp/qab-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir + "/net");
    fs::create_directories(dir + "/run");
    ::chmod((dir + "/run").c_str(), 0700);
    // One self-signed certificate does for all: every server presents it, and every account names
    // it as its ca-file. Its subject alternative name matches the localhost in the accounts'
    // server addresses.
    std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost -keyout " +
                          dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    if (std::system(openssl.c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    std::vector<pid_t> servers;
    for (int i = 0; i < n; ++i) {
        std::string drop = dir + "/drop-" + std::to_string(i);
        fs::create_directories(drop);
        servers.push_back(spawn({POPSERVER_PROGRAM, "--dir", dir, "--maildrop", drop, "--port",
                                 std::to_string(2000 + i), "--cert", dir + "/cert.pem", "--key",
                                 dir + "/key.pem", "--tls-implicit", "--status", sessionsOf(i),
                                 "--record", "/dev/null", "--wire", "/dev/null"},
                                dir + "/server-" + std::to_string(i) + ".out"));
    }
    char name[16];
    for (int i = 0; i < n; ++i) {
        // The socket wrapper's file name for a bound TCP port: T, the interface as two hex digits,
        // the port as four. Port 2000 gives T0107D0. Waiting for these files keeps server start-up
        // out of the receivers' times.
        std::snprintf(name, sizeof name, "T01%04X", 2000 + i);
        while (!fs::exists(dir + "/net/" + name)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string accounts;
    for (int i = 0; i < n; ++i) {
        accounts += group(i);
    }
    writeText(dir + "/accounts.conf", accounts);
    ::chmod((dir + "/accounts.conf").c_str(), 0600);

    // One receiver of every account.
    auto begin = Clock::now();
    pid_t all = spawn({QUORBEL_PROGRAM, "--accounts-file=" + dir + "/accounts.conf", "--quiet",
                       "--all-accounts", "-r"},
                      dir + "/all.out");
    double firstPass = 0;
    double started = waitSessions(n, 1, begin, &firstPass);
    // A session line comes from the server, so the receiver may still be finishing its pass;
    // memory is read after a short rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = statusField(all, "VmRSS");
    long size = statusField(all, "VmSize");
    long threads = statusField(all, "Threads");
    std::printf("%d accounts, one process: every first pass done %.3f s after start (the first "
                "%.3f s); VmRSS %ld KB, VmSize %ld KB, %ld threads\n",
                n, started, firstPass, rss, size, threads);
    // The session files are not emptied between rounds: the first pass left one line in each, so
    // the first signal is awaited as a count of 2, and the third as 4.
    for (int round = 2; round <= 4; ++round) {
        auto woken = Clock::now();
        ::kill(all, SIGUSR1);
        double firstWake = 0;
        double everyWake = waitSessions(n, round, woken, &firstWake);
        std::printf("  SIGUSR1 %d: the first account's pass done after %.3f s, every account's "
                    "after %.3f s\n",
                    round - 1, firstWake, everyWake);
    }
    auto stopping = Clock::now();
    stop(all);
    std::printf("  SIGTERM: ended after %.3f s\n",
                std::chrono::duration<double>(Clock::now() - stopping).count());

    // The same accounts, a receiver each.
    for (int i = 0; i < n; ++i) {
        ::truncate(sessionsOf(i).c_str(), 0);
    }
    std::vector<pid_t> single;
    // Taken before the first fork, so the figure includes starting all n processes one after
    // another.
    begin = Clock::now();
    for (int i = 0; i < n; ++i) {
        single.push_back(spawn({QUORBEL_PROGRAM, "--accounts-file=" + dir + "/accounts.conf",
                                "--quiet", "--account=acct" + std::to_string(i), "-r"},
                               dir + "/one-" + std::to_string(i) + ".out"));
    }
    started = waitSessions(n, 1, begin, &firstPass);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // VmRSS includes pages shared between processes, such as library code, so the sum counts those
    // once for each receiver and exceeds the physical memory really used.
    long sum = 0;
    for (pid_t pid : single) {
        sum += statusField(pid, "VmRSS");
    }
    std::printf("%d accounts, a process each: every first pass done %.3f s after start; VmRSS "
                "%ld KB together (%ld KB each)\n",
                n, started, sum, sum / n);
    for (pid_t pid : single) {
        stop(pid);
    }
    for (pid_t pid : servers) {
        stop(pid);
    }
    // Comes after every child has been waited for, so none of them still writes into the directory
    // while it is removed.
    fs::remove_all(dir);
    return 0;
}
