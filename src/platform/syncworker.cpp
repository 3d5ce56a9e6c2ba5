// platform/syncworker.cpp — a job's disk syncs given to the file system together: io_uring,
// a few threads, or one after another.
#include "platform/syncworker.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#ifdef SUITE_SYNC_RING
#include <liburing.h>
#endif

namespace {

constexpr int kUnderWay = -1; // an errors slot whose sync has not come back

int syncOne(const SyncRequest& request) {
    int rc = request.dataOnly ? ::fdatasync(request.fd) : ::fsync(request.fd);
    return rc == 0 ? 0 : errno;
}

// Starts writing the data of every file of the job to disk, without waiting: the disk then
// has all of them queued before the first sync waits, and the syncs find their data under way.
// Only a head start (what fails here fails again in the sync, which reports it).
void startWrites(const std::vector<SyncRequest>& job) {
    for (const SyncRequest& request : job) {
        ::sync_file_range(request.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

// The requests not yet done are made here; the job is then done. Under the worker's lock.
void finishHere(SyncWorker& worker) {
    if (worker.taken == 0) {
        startWrites(worker.job);
    }
    for (std::size_t i = 0; i < worker.job.size(); ++i) {
        if (worker.errors[i] == kUnderWay) {
            worker.errors[i] = syncOne(worker.job[i]);
        }
    }
    worker.taken = worker.job.size();
    worker.left = 0;
    worker.finished = true;
}

// --- Threads: each takes the next sync of the job, so a job's syncs run side by side. ---

void* threadMain(void* argument) {
    auto& worker = *static_cast<SyncWorker*>(argument);
    std::unique_lock<std::mutex> held(worker.lock);
    for (;;) {
        worker.work.wait(held, [&] {
            return worker.quit || (worker.inHand && worker.taken < worker.job.size() &&
                                   worker.running < worker.side);
        });
        if (worker.quit) {
            return nullptr;
        }
        std::size_t at = worker.taken++;
        SyncRequest request = worker.job[at];
        ++worker.running;
        // The syncs are made without the lock, so the others and the program can go on. The
        // first one taken starts the writes of the whole job (the job is not changed until it
        // is done, so it is read here without the lock).
        held.unlock();
        if (at == 0) {
            startWrites(worker.job);
        }
        int error = syncOne(request);
        held.lock();
        --worker.running;
        worker.errors[at] = error;
        if (--worker.left == 0) {
            worker.finished = true;
            worker.changed.notify_all();
        }
    }
}

// Starts threads up to `count` in all, with every signal blocked: they inherit the mask of the
// thread that makes them, which gets its own back at once. Returns how many run.
std::size_t startThreads(SyncWorker& worker, std::size_t count) {
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
        return worker.threads.size();
    }
    while (worker.threads.size() < count) {
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, threadMain, &worker) != 0) {
            break; // a limit on threads: those already running will do
        }
        worker.threads.push_back(thread);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return worker.threads.size();
}

// Wakes as many threads as may start a sync of the job now.
void wakeThreads(SyncWorker& worker) {
    std::size_t waiting = worker.job.size() - worker.taken;
    std::size_t room = worker.side > worker.running ? worker.side - worker.running : 0;
    for (std::size_t i = 0; i < std::min(waiting, room); ++i) {
        worker.work.notify_one();
    }
}

// The program waits for the job: the syncs are what it waits for, so more run side by side,
// from now on (this job's too).
void widen(SyncWorker& worker) {
    std::size_t wanted = std::min(worker.width, worker.side * 2);
    worker.side = std::max<std::size_t>(1, std::min(wanted, startThreads(worker, wanted)));
    wakeThreads(worker);
}

void joinThreads(SyncWorker& worker, std::unique_lock<std::mutex>& held) {
    worker.quit = true;
    worker.work.notify_all();
    std::vector<pthread_t> threads = std::move(worker.threads);
    worker.threads.clear();
    held.unlock();
    for (pthread_t thread : threads) {
        ::pthread_join(thread, nullptr);
    }
    held.lock();
    worker.quit = false;
}

} // namespace

// --- io_uring: the syncs submitted together; the program's thread reaps their outcomes. ---

#ifdef SUITE_SYNC_RING

struct SyncRing {
    io_uring ring{};
    // Counts the jobs, so that a sync of an earlier job still under way in the kernel after
    // its ring failed (the job then made here) is not taken for one of the next job.
    std::uint32_t jobs = 0;
};

namespace {

// A ring, where the kernel gives one that makes syncs (not in a container that forbids
// io_uring, nor on a kernel without it).
SyncRing* openRing(std::size_t width) {
    auto* r = new SyncRing;
    if (::io_uring_queue_init(kSyncRingEntries, &r->ring, 0) != 0) {
        delete r;
        return nullptr;
    }
    // As many syncs side by side as the threads would make: more only wait on the same flush.
    // (A kernel that cannot bound its workers keeps its own bound.)
    unsigned workers[2] = {static_cast<unsigned>(width), static_cast<unsigned>(width)};
    ::io_uring_register_iowq_max_workers(&r->ring, workers);
    io_uring_probe* probe = ::io_uring_get_probe_ring(&r->ring);
    bool syncs = probe != nullptr && ::io_uring_opcode_supported(probe, IORING_OP_FSYNC) != 0;
    ::io_uring_free_probe(probe);
    if (!syncs) {
        ::io_uring_queue_exit(&r->ring);
        delete r;
        return nullptr;
    }
    return r;
}

void closeRing(SyncRing* r) {
    ::io_uring_queue_exit(&r->ring);
    delete r;
}

void ringNextJob(SyncWorker& worker) {
    ++worker.ring->jobs;
}

// Submits the job's next requests, as many as the ring holds beside those under way (so that
// no completion can find its queue full). False when the kernel takes none of them.
bool ringFill(SyncWorker& worker) {
    io_uring& ring = worker.ring->ring;
    bool queued = false;
    while (worker.taken < worker.job.size() &&
           worker.taken - (worker.job.size() - worker.left) < kSyncRingEntries) {
        io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
        if (sqe == nullptr) {
            break;
        }
        const SyncRequest& request = worker.job[worker.taken];
        ::io_uring_prep_fsync(sqe, request.fd, request.dataOnly ? IORING_FSYNC_DATASYNC : 0);
        ::io_uring_sqe_set_data64(sqe, std::uint64_t{worker.ring->jobs} << 32 | worker.taken);
        ++worker.taken;
        queued = true;
    }
    if (!queued) {
        return true;
    }
    for (;;) {
        int rc = ::io_uring_submit(&ring);
        if (rc >= 0) {
            return true;
        }
        if (rc != -EINTR) {
            return false;
        }
    }
}

// Takes the outcomes that came back, waiting for one first with `wait`; then submits what
// follows. A ring that fails has the rest of the job made here. Under the worker's lock.
void ringReap(SyncWorker& worker, bool wait) {
    io_uring& ring = worker.ring->ring;
    io_uring_cqe* cqe = nullptr;
    int rc = wait ? ::io_uring_wait_cqe(&ring, &cqe) : ::io_uring_peek_cqe(&ring, &cqe);
    if (rc == -EINTR || rc == -EAGAIN) {
        return; // a signal (its handler ran), or nothing back yet
    }
    if (rc != 0) {
        finishHere(worker); // a sync made twice is made once more, never lost
        return;
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
        std::uint64_t tag = ::io_uring_cqe_get_data64(cqe);
        auto at = static_cast<std::size_t>(tag & 0xffffffffu);
        if (tag >> 32 == worker.ring->jobs && at < worker.errors.size() &&
            worker.errors[at] == kUnderWay) {
            worker.errors[at] = cqe->res < 0 ? -cqe->res : 0;
            --worker.left;
        }
        ++seen;
    }
    ::io_uring_cq_advance(&ring, seen);
    if (!ringFill(worker)) {
        finishHere(worker);
        return;
    }
    worker.finished = worker.left == 0;
}

} // namespace

SyncEngine syncPreferredEngine() {
    return SyncEngine::ring;
}

#else

struct SyncRing {};

namespace {

SyncRing* openRing(std::size_t) {
    return nullptr;
}
void closeRing(SyncRing* r) {
    delete r;
}
void ringNextJob(SyncWorker&) {}
bool ringFill(SyncWorker&) {
    return false;
}
void ringReap(SyncWorker& worker, bool) {
    finishHere(worker);
}

} // namespace

SyncEngine syncPreferredEngine() {
    return SyncEngine::threads;
}

#endif

namespace {

// The first engine of the worker's preference that can be had. Under the worker's lock.
void setUp(SyncWorker& worker) {
    SyncEngine engine = worker.preferred;
    if (engine == SyncEngine::ring) {
        worker.ring = openRing(worker.width);
        engine = worker.ring != nullptr ? SyncEngine::ring : SyncEngine::threads;
    }
    worker.side = std::max<std::size_t>(1, std::min(worker.side, worker.width));
    if (engine == SyncEngine::threads && startThreads(worker, worker.side) == 0) {
        engine = SyncEngine::here;
    }
    worker.side = std::max<std::size_t>(1, std::min(worker.side, worker.threads.size()));
    worker.engine = engine;
    worker.started = true;
}

// The outcome of the job in hand, which is done; no job is in hand afterwards.
std::vector<int> takeOutcome(SyncWorker& worker) {
    if (!worker.waitedFor && worker.side > 1) {
        worker.side /= 2; // done before it was asked for: fewer threads keep up
    }
    std::vector<int> errors = std::move(worker.errors);
    worker.errors.clear();
    worker.job.clear();
    worker.taken = 0;
    worker.left = 0;
    worker.inHand = false;
    return errors;
}

} // namespace

SyncWorker::~SyncWorker() {
    syncWorkerStop(*this);
}

std::vector<int> syncRun(const std::vector<SyncRequest>& job) {
    startWrites(job);
    std::vector<int> errors;
    errors.reserve(job.size());
    for (const SyncRequest& request : job) {
        errors.push_back(syncOne(request));
    }
    return errors;
}

void syncWorkerSubmit(SyncWorker& worker, std::vector<SyncRequest> job) {
    syncWorkerWait(worker);
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.started) {
        setUp(worker);
    }
    worker.job = std::move(job);
    worker.errors.assign(worker.job.size(), kUnderWay);
    worker.taken = 0;
    worker.left = worker.job.size();
    worker.waitedFor = false;
    worker.inHand = true;
    worker.finished = worker.left == 0;
    if (worker.finished) {
        return;
    }
    switch (worker.engine) {
    case SyncEngine::ring:
        startWrites(worker.job); // on this thread: the ring's syncs are the kernel's
        ringNextJob(worker);
        if (!ringFill(worker)) {
            finishHere(worker); // what the kernel took is made a second time: harmless
        }
        break;
    case SyncEngine::threads:
        wakeThreads(worker);
        break;
    case SyncEngine::here:
        finishHere(worker);
        break;
    }
}

bool syncWorkerDone(SyncWorker& worker, std::vector<int>& errors) {
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.inHand) {
        errors.clear();
        return true;
    }
    if (!worker.finished && worker.engine == SyncEngine::ring) {
        ringReap(worker, false);
    }
    if (!worker.finished) {
        return false;
    }
    errors = takeOutcome(worker);
    return true;
}

std::vector<int> syncWorkerWait(SyncWorker& worker) {
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.inHand) {
        return {};
    }
    if (!worker.finished) {
        worker.waitedFor = true;
        if (worker.engine == SyncEngine::threads) {
            widen(worker);
        }
    }
    if (worker.engine == SyncEngine::ring) {
        while (!worker.finished) {
            ringReap(worker, true);
        }
    }
    worker.changed.wait(held, [&] { return worker.finished; });
    return takeOutcome(worker);
}

void syncWorkerStop(SyncWorker& worker) {
    syncWorkerWait(worker);
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.started) {
        return;
    }
    if (!worker.threads.empty()) {
        joinThreads(worker, held);
    }
    if (worker.ring != nullptr) {
        closeRing(worker.ring);
        worker.ring = nullptr;
    }
    worker.started = false;
    worker.engine = SyncEngine::here;
}
