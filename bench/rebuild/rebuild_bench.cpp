// Benchmark: brundel over 100 000 message files against a loop that only reads each file's start.
//
// Usage: bench_rebuild [data_directory [other_brundel]]. The message files are generated once
// and kept for later runs. Every side finds the files in the page cache: the loop runs once
// untimed first, then the timed runs take in turn the loop, brundel on every core, brundel held
// to one core, and the other brundel (say, the build before a change) when one is given.
// brundel writes its index to a file in the data directory and its standard output to
// /dev/null, with tracing off; every index must hold the same bytes. Prints each run's wall
// time and CPU time (user + system) of every side, then the medians and the ratios to the loop.
#include "tests/support/firstcore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kMessages = 100000;
constexpr int kRuns = 5;
constexpr std::size_t kReadSize = 4096;

std::string messageName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.pop", 0x430F0000u + static_cast<unsigned>(i));
    return name;
}

// A small deterministic generator, so every data set is the same.
struct Lcg {
    unsigned long long state;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};

std::string makeMessage(Lcg& rng, int i) {
    static const char* const names[] = {"Night Desk", "Ann Marlow",  "\"Ops, Central\"",
                                        "Pat O'Hare", "Build Robot", "Lee Tanaka"};
    static const char* const users[] = {"desk", "ann.marlow", "ops", "pat", "builder", "lee"};
    static const char* const nodes[] = {"example.org", "mail.example.net", "node.example.com"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const subjects[] = {
        "Meeting notes", "Re: quarterly figures for the north office and the depot",
        "Build 4711 failed", "Lunch?", "Re: Re: the printer on the third floor again"};
    unsigned who = rng.next(6);
    unsigned node = rng.next(3);
    char buf[2048];
    std::string m;
    std::snprintf(buf, sizeof buf,
                  "Return-Path: <%s@%s>\r\n"
                  "Received: from relay%u.%s by pop.example.org with SMTP id AA%05d;\r\n"
                  "\tTue, %u %s %u %02u:%02u:%02u +0100\r\n"
                  "Received: from client.%s by relay%u.%s; %u %s %u %02u:%02u:%02u +0100\r\n"
                  "Message-Id: <%d.%u@%s>\r\n"
                  "Date: Tue, %u %s %u %02u:%02u:%02u +0100\r\n"
                  "From: %s <%s@%s>\r\n"
                  "To: Reader <reader@pop.example.org>\r\n"
                  "Subject: %s\r\n",
                  users[who], nodes[node], rng.next(9), nodes[node], i, 1 + rng.next(28),
                  months[rng.next(12)], 1994 + rng.next(30), rng.next(24), rng.next(60),
                  rng.next(60), nodes[node], rng.next(9), nodes[node], 1 + rng.next(28),
                  months[rng.next(12)], 1994 + rng.next(30), rng.next(24), rng.next(60),
                  rng.next(60), i, rng.next(100000), nodes[node], 1 + rng.next(28),
                  months[rng.next(12)], 1994 + rng.next(30), rng.next(24), rng.next(60),
                  rng.next(60), names[who], users[who], nodes[node], subjects[rng.next(5)]);
    m += buf;
    if (rng.next(3) == 0) {
        std::snprintf(buf, sizeof buf, "In-Reply-To: <%u.%u@%s>\r\n", rng.next(100000),
                      rng.next(100000), nodes[rng.next(3)]);
        m += buf;
    }
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    std::size_t size = 1500 + rng.next(3500);
    while (m.size() < size) {
        m += "The quick brown fox jumps over the lazy dog, and the lazy dog lets it.\r\n";
    }
    return m;
}

bool writeWhole(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
}

bool generate(const std::string& messages, const std::string& marker) {
    if (std::filesystem::exists(marker)) {
        return true;
    }
    std::printf("generating %d message files in %s ...\n", kMessages, messages.c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(messages);
    std::filesystem::create_directories(messages);
    Lcg rng{20261223};
    for (int i = 0; i < kMessages; ++i) {
        if (!writeWhole(messages + "/" + messageName(i), makeMessage(rng, i))) {
            std::fprintf(stderr, "cannot write message %d: %s\n", i, std::strerror(errno));
            return false;
        }
    }
    return writeWhole(marker, "");
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// One timed side of a run: its wall time and its CPU time, user and system.
struct Timing {
    double wall = 0;
    double user = 0;
    double system = 0;
};

double cpuOf(const rusage& usage, bool user) {
    return seconds(user ? usage.ru_utime : usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Opens each message file, reads its first 4 KB and closes it.
Timing plainLoop(const std::string& messages) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    char buf[kReadSize];
    long long bytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        int fd = ::open((messages + "/" + messageName(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cannot open message %d\n", i);
            std::exit(1);
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        bytes += n > 0 ? n : 0;
        ::close(fd);
    }
    Timing t;
    t.wall = seconds(std::chrono::steady_clock::now() - start);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    t.user = cpuOf(after, true) - cpuOf(before, true);
    t.system = cpuOf(after, false) - cpuOf(before, false);
    if (bytes == 0) {
        std::exit(1);
    }
    return t;
}

// Runs `program`; with `oneCore` it may run on one core only (the first this process has).
Timing runBrundel(const char* program, const std::string& dataDir, const std::string& index,
                  const std::string& messages, bool oneCore) {
    std::string pattern = messages + "/*.pop";
    std::string traceDir = "QUORBEL=" + dataDir;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(index.c_str()),
                    const_cast<char*>(pattern.c_str()), nullptr};
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);
    if (oneCore) {
        cpu_set_t one = firstCoreOf(all);
        ::sched_setaffinity(0, sizeof one, &one); // the child inherits it at its start
    }
    char* envp[] = {const_cast<char*>(traceDir.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp);
    ::sched_setaffinity(0, sizeof all, &all);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", program);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Timing t;
    t.wall = seconds(std::chrono::steady_clock::now() - start);
    t.user = cpuOf(usage, true);
    t.system = cpuOf(usage, false);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "brundel failed (status %d)\n", status);
        std::exit(1);
    }
    return t;
}

long countLines(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    long lines = 0;
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) {
        lines += c == '\n';
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return lines;
}

std::string readWhole(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    char buf[65536];
    for (std::size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        text.append(buf, n);
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return text;
}

// The timed runs of one side.
struct Side {
    const char* label;
    std::vector<double> wall;
    std::vector<double> cpu;
};

void note(Side& side, const Timing& t) {
    std::printf("  %-22s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)\n", side.label, t.wall,
                t.user + t.system, t.user, t.system);
    std::fflush(stdout);
    side.wall.push_back(t.wall);
    side.cpu.push_back(t.user + t.system);
}

} // namespace

int main(int argc, char** argv) {
    std::string dataDir = argc > 1 ? argv[1] : BENCH_DATA_DIR;
    const char* other = argc > 2 ? argv[2] : nullptr;
    std::string messages = dataDir + "/messages";
    std::string index = dataDir + "/index.idx";
    std::string oneCoreIndex = dataDir + "/index-one-core.idx";
    std::string otherIndex = dataDir + "/index-other.idx";
    std::filesystem::create_directories(dataDir);
    // Tracing would time the trace file, not the rebuild.
    std::filesystem::remove(dataDir + "/quorbel.dbg");
    if (!generate(messages, dataDir + "/messages.ready")) {
        return 1;
    }

    plainLoop(messages); // bring the files into the page cache for every side
    Side loop{"open/read 4KB/close", {}, {}};
    Side all{"brundel, every core", {}, {}};
    Side one{"brundel, one core", {}, {}};
    Side before{"other brundel", {}, {}};
    for (int run = 0; run < kRuns; ++run) {
        std::printf("run %d:\n", run + 1);
        note(loop, plainLoop(messages));
        note(all, runBrundel(BRUNDEL_PROGRAM, dataDir, index, messages, false));
        note(one, runBrundel(BRUNDEL_PROGRAM, dataDir, oneCoreIndex, messages, true));
        if (other != nullptr) {
            note(before, runBrundel(other, dataDir, otherIndex, messages, false));
        }
    }
    long lines = countLines(index);
    std::string lineBytes = readWhole(index);
    bool same = readWhole(oneCoreIndex) == lineBytes &&
                (other == nullptr || readWhole(otherIndex) == lineBytes);
    std::printf("messages: %d, index lines: %ld, every index the same bytes: %s\n", kMessages,
                lines, same ? "yes" : "NO");
    double loopWall = median(loop.wall);
    std::printf("medians (wall, cpu): loop %.3f s, %.3f s\n", loopWall, median(loop.cpu));
    for (Side* side : {&all, &one, &before}) {
        if (side->wall.empty()) {
            continue;
        }
        std::printf("  %-22s %.3f s, %.3f s; wall ratio to the loop %.2f\n", side->label,
                    median(side->wall), median(side->cpu), median(side->wall) / loopWall);
    }
    std::printf("target: brundel on every core at most 0.5 of the loop's wall time\n");
    return lines == kMessages && same ? 0 : 1;
}
