// Benchmark: a group's disk syncs made one after another, by the worker's threads side by side,
// and through io_uring, on the same files in the same run.
//
// Usage: bench_syncs [DIR [groups [files [bytes [width]]]]] (a folder under /var/tmp, 40 groups
// of 32 files of 51200 bytes, and the build's number of syncs side by side, by default). Each group is written as quorbel writes one: each file
// made unnamed in DIR (O_TMPFILE), its text written and its write-back started at once
// (sync_file_range), given a name; then the group's syncs (fsync of every file, fdatasync of a
// journal file with a line appended) are made as one job by each engine in turn, the engines
// taking turns from group to group so the disk's moods fall on each alike. Prints, for each
// engine, the median and the total wall time of a group's job and the CPU time of the whole
// process (user + system, the kernel's io_uring workers and the worker's threads included)
// over its jobs.
#include "platform/syncworker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const char* name(SyncEngine e) {
    return e == SyncEngine::ring ? "io_uring" : e == SyncEngine::threads ? "threads" : "serial";
}

// One group written as quorbel writes it; returns the descriptors (files, then the journal).
std::vector<int> writeGroup(const std::string& dir, int group, int files, const std::string& text,
                            int journal) {
    std::vector<int> fds;
    for (int i = 0; i < files; ++i) {
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("bench_syncs: write");
            std::exit(1);
        }
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        std::string path = dir + "/" + std::to_string(group) + "-" + std::to_string(i);
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            std::perror("bench_syncs: linkat");
            std::exit(1);
        }
        fds.push_back(fd);
    }
    std::string line = "F " + std::to_string(group) + " announced\n";
    if (::write(journal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("bench_syncs: journal");
        std::exit(1);
    }
    fds.push_back(journal);
    return fds;
}

struct Tally {
    std::vector<double> walls;
    double cpu = 0;
};

} // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    int groups = argc > 2 ? std::atoi(argv[2]) : 40;
    int files = argc > 3 ? std::atoi(argv[3]) : 32;
    std::size_t bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 51200;
    std::size_t width = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : kSyncThreads;
    if (groups < 1 || files < 1 || bytes < 1 || width < 1) {
        std::fputs("usage: bench_syncs [DIR [groups [files [bytes [width]]]]]\n", stderr);
        return 2;
    }
    std::string dir = base + "/bench-syncs.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("bench_syncs: mkdtemp");
        return 1;
    }
    std::string journalPath = dir + "/journal";
    int journal = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string text(bytes, 'x');
    for (std::size_t i = 76; i < text.size(); i += 78) {
        text[i] = '\r';
        text[i + 1 < text.size() ? i + 1 : i] = '\n';
    }
    const SyncEngine engines[] = {SyncEngine::here, SyncEngine::threads, SyncEngine::ring};
    SyncWorker workers[3];
    Tally tally[3];
    for (int e = 0; e < 3; ++e) {
        workers[e].preferred = engines[e];
        workers[e].width = width;
        syncWorkerSubmit(workers[e], {{journal, true}}); // set up before the timing
        syncWorkerWait(workers[e]);
        if (workers[e].engine != engines[e]) {
            std::printf("%s: not to be had here, %s instead\n", name(engines[e]),
                        name(workers[e].engine));
        }
    }
    for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < 3; ++k) {
            int e = (g + k) % 3; // each engine first, second and third in turn
            std::vector<int> fds = writeGroup(dir, g * 3 + k, files, text, journal);
            std::vector<SyncRequest> job;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                job.push_back({fds[i], i + 1 == fds.size()});
            }
            double cpu = cpuNow();
            double start = now();
            syncWorkerSubmit(workers[e], job);
            std::vector<int> errors = syncWorkerWait(workers[e]);
            tally[e].walls.push_back(now() - start);
            tally[e].cpu += cpuNow() - cpu;
            if (std::any_of(errors.begin(), errors.end(), [](int x) { return x != 0; })) {
                std::fputs("bench_syncs: a sync failed\n", stderr);
                return 1;
            }
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                ::close(fds[i]);
            }
        }
    }
    std::printf("%d groups of %d files of %zu bytes and a journal sync, %zu side by side, in %s\n",
                groups, files, bytes, width, dir.c_str());
    for (int e = 0; e < 3; ++e) {
        std::vector<double> w = tally[e].walls;
        std::sort(w.begin(), w.end());
        double total = 0;
        for (double x : w) {
            total += x;
        }
        std::printf("  %-9s median %7.2f ms a group, total %7.3f s, cpu %6.3f s\n",
                    name(engines[e]), w[w.size() / 2] * 1000, total, tally[e].cpu);
    }
    for (SyncWorker& w : workers) {
        syncWorkerStop(w);
    }
    ::close(journal);
    std::string remove = "rm -rf '" + dir + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
