// tests/platform/syncworker_test.cpp — the background disk syncs, on each engine (io_uring, the
// threads, the calling thread): each sync's outcome in its place however they complete, no
// signal taken off the program's thread, nothing left once stopped, and the way down from
// io_uring to the threads to the calling thread where the system refuses one.
#include "platform/syncworker.h"

#include "suitelimits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The ids of this process's threads other than the calling one (the kernel's io_uring workers
// among them).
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

// The kernel ends its io_uring workers a moment after the ring is closed, and a joined thread may
// still be listed in /proc for a moment after pthread_join returns.
bool noOtherThreadSoon() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!otherThreads().empty()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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

// A descriptor number far above any the process opens, so that nothing the worker opens (its
// io_uring) takes it after it was closed.
constexpr int kClosedDescriptor = 900;

struct Descriptors {
    int file = -1;
    int pipeEnds[2] = {-1, -1};
    int closed = kClosedDescriptor;
    Descriptors() {
        char path[] = "/tmp/syncworker-XXXXXX";
        file = ::mkstemp(path);
        ::unlink(path);
        EXPECT_EQ(::write(file, "text\n", 5), 5);
        EXPECT_EQ(::pipe(pipeEnds), 0);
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

const char* engineName(SyncEngine e) {
    return e == SyncEngine::ring ? "ring" : e == SyncEngine::threads ? "threads" : "here";
}

// Each test runs on each engine; the ring's is skipped where the kernel gives no io_uring.
class SyncWorkerOn : public testing::TestWithParam<SyncEngine> {
protected:
    // Sets `worker` up on the engine of the test with a first job of `d`, checked.
    void start(SyncWorker& worker, const Descriptors& d) {
        worker.preferred = GetParam();
        syncWorkerSubmit(worker, d.job());
        EXPECT_EQ(syncWorkerWait(worker), kOutcomes);
        if (worker.engine != GetParam()) {
            GTEST_SKIP() << "no io_uring in this build or kernel: the worker fell back to "
                         << engineName(worker.engine);
        }
    }
};

TEST_P(SyncWorkerOn, EachSyncOfAJobReportsItsOwnOutcome) {
    Descriptors d;
    EXPECT_EQ(syncRun(d.job()), kOutcomes);
    SyncWorker worker;
    start(worker, d);
    if (IsSkipped()) {
        return;
    }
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
    // An empty job is done at once.
    syncWorkerSubmit(worker, {});
    EXPECT_TRUE(syncWorkerDone(worker, errors));
    EXPECT_TRUE(errors.empty());
}

// A job larger than the ring and than the threads, whose syncs come back in another order
// than they were asked (a closed descriptor or a pipe at once, a file with data on disk
// later): every outcome lands in its own place, and a job handed over while another is in hand
// waits for it.
TEST_P(SyncWorkerOn, SyncsThatCompleteOutOfOrderEachKeepTheirOwnOutcome) {
    Descriptors d;
    SyncWorker worker;
    start(worker, d);
    if (IsSkipped()) {
        return;
    }
    char dir[] = "/var/tmp/syncworker-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::vector<int> files;
    const std::string block(8192, 'x');
    for (int i = 0; i < 40; ++i) {
        std::string path = std::string(dir) + "/" + std::to_string(i);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ::unlink(path.c_str());
        files.push_back(fd);
    }
    std::vector<SyncRequest> job;
    std::vector<int> expected;
    const std::size_t size = kSyncRingEntries * 2 + 7;
    for (std::size_t i = 0; i < size; ++i) {
        switch (i % 5) {
        case 0:
        case 3:
            job.push_back({files[i % files.size()], i % 2 == 0});
            expected.push_back(0);
            break;
        case 1:
            job.push_back({d.closed, false});
            expected.push_back(EBADF);
            break;
        case 2:
            job.push_back({d.pipeEnds[0], true});
            expected.push_back(EINVAL);
            break;
        default:
            job.push_back({d.pipeEnds[1], false});
            expected.push_back(EINVAL);
        }
    }
    for (int round = 0; round < 3; ++round) {
        syncWorkerSubmit(worker, job);
        if (round == 1) {
            syncWorkerSubmit(worker, d.job()); // waits for the big job, its outcome dropped
            EXPECT_EQ(syncWorkerWait(worker), kOutcomes);
            continue;
        }
        std::vector<int> errors;
        while (!syncWorkerDone(worker, errors)) {
            ::usleep(50);
        }
        EXPECT_EQ(errors, expected) << "round " << round;
    }
    for (int fd : files) {
        ::close(fd);
    }
    ::rmdir(dir);
}

// A signal sent to the process must reach the program's own thread, where its handlers may act
// (and where a pause waits for it), never a thread that makes syncs.
TEST_P(SyncWorkerOn, EveryOtherThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
    sigset_t before{};
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    ASSERT_TRUE(noOtherThreadSoon()) << "the test needs a process of one thread";
    Descriptors d;
    SyncWorker worker;
    start(worker, d);
    if (IsSkipped()) {
        return;
    }
    std::vector<std::string> threads = otherThreads();
    if (GetParam() == SyncEngine::threads) {
        EXPECT_GE(threads.size(), 1u);
        EXPECT_LE(threads.size(), kSyncThreads);
    } else if (GetParam() == SyncEngine::here) {
        EXPECT_TRUE(threads.empty());
    }
    for (const std::string& id : threads) {
        unsigned long long mask = blockedSignals(id);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD,
                        SIGALRM, SIGTSTP}) {
            EXPECT_TRUE(blocks(mask, sig)) << "thread " << id << ", signal " << sig;
        }
    }
    sigset_t after{};
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int sig = 1; sig < 32; ++sig) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    }
}

TEST_P(SyncWorkerOn, StopWaitsForTheJobAndEndsWhatItSetUpWhichStartsAgainWhenNeeded) {
    Descriptors d;
    {
        SyncWorker worker;
        start(worker, d);
        if (IsSkipped()) {
            return;
        }
        syncWorkerSubmit(worker, d.job());
        syncWorkerStop(worker);
        EXPECT_TRUE(noOtherThreadSoon());
        std::vector<int> errors;
        EXPECT_TRUE(syncWorkerDone(worker, errors));
        EXPECT_TRUE(errors.empty()); // the stopped job's outcome was dropped
        syncWorkerSubmit(worker, d.job());
        EXPECT_EQ(syncWorkerWait(worker), kOutcomes);
        EXPECT_EQ(worker.engine, GetParam());
        if (GetParam() == SyncEngine::threads) {
            EXPECT_EQ(otherThreads().size(), worker.threads.size());
        }
    }
    // Gone with its worker, a job in hand or not.
    EXPECT_TRUE(noOtherThreadSoon());
    {
        SyncWorker worker;
        worker.preferred = GetParam();
        syncWorkerSubmit(worker, d.job());
    }
    EXPECT_TRUE(noOtherThreadSoon());
}

// The threads make more syncs side by side each time the program has to wait for a job, up to
// the width, and fewer each time a job was done before it was asked for, down to one thread's.
TEST(SyncWorker, TheThreadsWidenWhileTheProgramWaitsAndNarrowWhileTheyKeepUp) {
    Descriptors d;
    SyncWorker worker;
    worker.preferred = SyncEngine::threads;
    worker.width = 4;
    std::vector<SyncRequest> job(64, SyncRequest{d.file, false});
    for (int i = 0; i < 6; ++i) {
        syncWorkerSubmit(worker, job);
        // Waited for at once: a job of 64 syncs is never done by then.
        EXPECT_EQ(syncWorkerWait(worker), std::vector<int>(64, 0));
    }
    EXPECT_EQ(worker.side, 4u);
    EXPECT_EQ(worker.threads.size(), 4u);
    for (int i = 0; i < 6; ++i) {
        syncWorkerSubmit(worker, {{d.file, false}});
        std::vector<int> errors;
        while (!syncWorkerDone(worker, errors)) {
            ::usleep(1000);
        }
        EXPECT_EQ(errors, std::vector<int>{0});
    }
    EXPECT_EQ(worker.side, 1u);
    // The threads stay until the worker stops: a wider need comes back without a start.
    EXPECT_EQ(worker.threads.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncWorkerOn,
                         testing::Values(SyncEngine::ring, SyncEngine::threads, SyncEngine::here),
                         [](const testing::TestParamInfo<SyncEngine>& p) {
                             return std::string(engineName(p.param));
                         });

// A seccomp filter that makes each of `refused` (system call, errno) fail with its errno, as a
// container that forbids a call does.
bool refuseSystemCalls(const std::vector<std::pair<long, int>>& refused) {
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const auto& [call, error] : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// In a child refused `refused`: the engine a worker that prefers io_uring ends up with, and
// whether its outcome was right, as the child's exit status (10 + the engine, 1 on a wrong
// outcome, 2 when the filter could not be set).
int engineWhenRefused(const std::vector<std::pair<long, int>>& refused) {
    pid_t child = ::fork();
    if (child == 0) {
        if (!refuseSystemCalls(refused)) {
            ::_exit(2);
        }
        Descriptors d;
        SyncWorker worker;
        worker.preferred = SyncEngine::ring;
        syncWorkerSubmit(worker, d.job());
        bool right = syncWorkerWait(worker) == kOutcomes;
        syncWorkerSubmit(worker, d.job());
        std::vector<int> errors;
        while (!syncWorkerDone(worker, errors)) {
            ::usleep(100);
        }
        right = right && errors == kOutcomes;
        int engine = static_cast<int>(worker.engine);
        syncWorkerStop(worker);
        ::_exit(right ? 10 + engine : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where io_uring is forbidden (a container's seccomp profile, io_uring_disabled) the threads
// make the syncs; where no thread can be started either, the calling thread does.
TEST(SyncWorker, FallsBackFromTheRingToTheThreadsToTheCallingThread) {
    const int threads = 10 + static_cast<int>(SyncEngine::threads);
    const int here = 10 + static_cast<int>(SyncEngine::here);
    for (int refusal : {ENOSYS, EPERM}) {
        EXPECT_EQ(engineWhenRefused({{SYS_io_uring_setup, refusal}}), threads) << refusal;
    }
    // glibc starts a thread with clone3, and with clone where clone3 is unknown.
    EXPECT_EQ(engineWhenRefused({{SYS_io_uring_setup, ENOSYS},
                                 {SYS_clone3, ENOSYS},
                                 {SYS_clone, EAGAIN}}),
              here);
}

} // namespace
