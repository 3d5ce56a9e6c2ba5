// tests/platform/syncworker_test.cpp — the background thread of disk syncs: each sync's outcome
// in its place, no signal taken on the thread, and no thread left once it is stopped.
#include "platform/syncworker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The ids of this process's threads other than the calling one.
std::vector<std::string> otherThreads() {
    std::vector<std::string> ids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    const std::string self = std::to_string(::gettid());
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != self) {
            ids.push_back(name);
        }
    }
    ::closedir(dir);
    return ids;
}

// Whether every other thread is gone. A joined thread may still be listed in /proc for a moment
// after pthread_join returns (the kernel wakes the joiner before it removes the task), so the
// list is read again for up to two seconds.
bool otherThreadsGone() {
    for (int tries = 0; tries < 200; ++tries) {
        if (otherThreads().empty()) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

// The signals thread `id` blocks, from its status file.
unsigned long long blockedSignals(const std::string& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            return std::strtoull(line.c_str() + 7, nullptr, 16);
        }
    }
    return 0;
}

bool blocks(unsigned long long mask, int sig) {
    return (mask >> (sig - 1) & 1) != 0;
}

struct Descriptors {
    int file = -1;
    int pipeEnds[2] = {-1, -1};
    int closed = -1;
    Descriptors() {
        char path[] = "/tmp/syncworker-XXXXXX";
        file = ::mkstemp(path);
        ::unlink(path);
        EXPECT_EQ(::write(file, "text\n", 5), 5);
        EXPECT_EQ(::pipe(pipeEnds), 0);
        closed = ::dup(file);
        ::close(closed);
    }
    ~Descriptors() {
        ::close(file);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    // A file's full and data sync, a pipe (no sync possible) and a closed descriptor.
    std::vector<SyncRequest> job() const {
        return {{file, false}, {pipeEnds[1], false}, {closed, true}, {file, true}};
    }
};

const std::vector<int> kOutcomes = {0, EINVAL, EBADF, 0};

TEST(SyncWorker, EachSyncOfAJobReportsItsOwnOutcome) {
    Descriptors d;
    EXPECT_EQ(syncRun(d.job()), kOutcomes);
    SyncWorker worker;
    // Waited for, or polled until done: the same outcome, taken once.
    syncWorkerSubmit(worker, d.job());
    EXPECT_EQ(syncWorkerWait(worker), kOutcomes);
    EXPECT_TRUE(syncWorkerWait(worker).empty());
    syncWorkerSubmit(worker, d.job());
    std::vector<int> errors;
    while (!syncWorkerDone(worker, errors)) {
        ::usleep(100);
    }
    EXPECT_EQ(errors, kOutcomes);
    EXPECT_TRUE(syncWorkerDone(worker, errors));
    EXPECT_TRUE(errors.empty());
}

// A signal sent to the process must reach the program's own thread, where its handlers may act
// (and where a pause waits for it), never the thread of syncs.
TEST(SyncWorker, TheThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
    sigset_t before{};
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    ASSERT_TRUE(otherThreads().empty()) << "the test needs a process of one thread";
    Descriptors d;
    SyncWorker worker;
    syncWorkerSubmit(worker, d.job());
    syncWorkerWait(worker);
    std::vector<std::string> threads = otherThreads();
    ASSERT_EQ(threads.size(), 1u);
    unsigned long long mask = blockedSignals(threads[0]);
    for (int sig :
         {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM, SIGTSTP}) {
        EXPECT_TRUE(blocks(mask, sig)) << "signal " << sig;
    }
    sigset_t after{};
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int sig = 1; sig < 32; ++sig) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    }
}

TEST(SyncWorker, StopWaitsForTheJobAndJoinsTheThreadWhichStartsAgainWhenNeeded) {
    Descriptors d;
    {
        SyncWorker worker;
        syncWorkerSubmit(worker, d.job());
        syncWorkerStop(worker);
        EXPECT_TRUE(otherThreadsGone());
        std::vector<int> errors;
        EXPECT_TRUE(syncWorkerDone(worker, errors));
        EXPECT_TRUE(errors.empty()); // the stopped job's outcome was dropped
        syncWorkerSubmit(worker, d.job());
        EXPECT_EQ(syncWorkerWait(worker), kOutcomes);
        EXPECT_EQ(otherThreads().size(), 1u);
    }
    // Gone with its worker, a job in hand or not.
    EXPECT_TRUE(otherThreadsGone());
    {
        SyncWorker worker;
        syncWorkerSubmit(worker, d.job());
    }
    EXPECT_TRUE(otherThreadsGone());
}

} // namespace
