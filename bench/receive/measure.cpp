// bench/receive/measure.cpp — runs one program and writes its wall time, CPU times and peak
// memory to a file; linked statically so that it adds next to nothing to the peak it reports.
//
// Usage: bench_receive_measure RESULT OUTPUT PROGRAM [ARGS...]. Runs PROGRAM with this
// environment, standard input from /dev/null and standard output to OUTPUT, waits for it and
// writes "STATUS WALL USER SYSTEM MAXRSS" (seconds, and ru_maxrss in KB) to RESULT.
//
// Why a program of its own: Linux gives a new program the peak resident size of the memory it
// replaced at exec, and posix_spawn execs in the memory of its caller, so the peak of a child
// started by the benchmark itself would include the benchmark's own peak.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: bench_receive_measure RESULT OUTPUT PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    double start = now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[3], &actions, nullptr, argv + 3, environ);
    if (rc != 0) {
        errno = rc;
        std::perror(argv[3]);
        return 1;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    double wall = now() - start;
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "%d %.6f %.6f %.6f %ld\n", status, wall, seconds(usage.ru_utime),
                 seconds(usage.ru_stime), usage.ru_maxrss);
    return std::fclose(out) == 0 ? 0 : 1;
}
