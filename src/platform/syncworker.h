// platform/syncworker.h — the disk syncs of a job (fsync, fdatasync) made in the background,
// side by side, while the program goes on with other work; each sync's outcome reported.
//
// A job's syncs are given to the file system together, so that it commits many of them with
// one journal commit or cache flush: on threads of the worker's own, as many side by side as
// the disk needs (one while a single thread keeps up, more each time the program has to wait
// for the syncs), else one after another on the calling thread. A build with SUITE_SYNC_RING
// can hand them to the kernel through io_uring instead (the kernel's workers make them; the
// program's thread collects the outcomes when it asks), falling back to the threads where the
// kernel refuses io_uring; bench/README.md says why the threads are the default. Nothing but
// the worker is shared: its threads report no failure, write no trace and take no signal
// (every signal is blocked in them), so signal handlers always run on the program's own
// thread. The descriptors of a job are the caller's: they must stay open until the job is
// reported done (syncWorkerDone or syncWorkerWait). Every sync of a job is done before the
// job is: the order between jobs is the caller's; within a job there is none. A job first
// starts the writes of all its files to disk (sync_file_range), off the caller's thread where
// it has threads, so the disk has them all before the first sync waits.
#pragma once

#include "suitelimits.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <vector>

// One sync: fsync of `fd` (its data and what names it), or fdatasync with `dataOnly`.
struct SyncRequest {
    int fd = -1;
    bool dataOnly = false;
};

// How a worker makes its jobs' syncs, the first that can be set up of its preference and those
// after it.
enum class SyncEngine {
    ring,    // io_uring: every sync of the job submitted at once, the kernel's workers make them
    threads, // up to `width` threads, each taking the next sync of the job
    here,    // one after another, on the thread that hands the job over
};

struct SyncRing; // the io_uring of a worker, where it is built with one

// The engine this build tries first: io_uring when built with SUITE_SYNC_RING, else the threads.
SyncEngine syncPreferredEngine();

// The worker, set up with its first job, and the one job it holds at a time. Going away, it
// waits for the job in hand and ends what it set up (syncWorkerStop).
struct SyncWorker {
    // The engine to try first; the default is the build's choice (tests pick one).
    SyncEngine preferred = syncPreferredEngine();
    // How many syncs run side by side at most: the threads, the kernel's io_uring workers
    // (tests and benchmarks pick another).
    std::size_t width = kSyncThreads;
    // The threads make `side` syncs side by side, from 1 up to `width`: doubled each time the
    // program has to wait for a job (the disk is what it waits for), halved each time a job was
    // done before it was asked for (one thread keeps up, and costs the least CPU).
    std::size_t side = 1;
    // The one set up: valid while `started`.
    SyncEngine engine = SyncEngine::here;

    std::mutex lock;
    std::condition_variable changed; // a job was done (the program waits on it)
    std::condition_variable work;    // a sync is there to make (the threads wait on it)
    std::vector<SyncRequest> job; // the job in hand
    std::vector<int> errors;      // each request's errno, 0 when it succeeded, -1 while under way
    std::size_t taken = 0;        // requests of the job handed to a thread or the kernel
    std::size_t left = 0;         // requests of the job not yet done
    std::size_t running = 0;      // syncs under way on the threads
    bool waitedFor = false;       // the program had to wait for the job in hand
    bool started = false;         // the engine is set up
    bool inHand = false;          // a job was handed over and its outcome not yet taken
    bool finished = false;        // that job is done
    bool quit = false;            // the threads are to end
    std::vector<pthread_t> threads;
    SyncRing* ring = nullptr;

    SyncWorker() = default;
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;
    ~SyncWorker();
};

// Starts the writes of every file of `job`, then makes its syncs here, in order. Returns each
// one's errno (0: it succeeded).
std::vector<int> syncRun(const std::vector<SyncRequest>& job);

// Hands `job` over, setting the worker up first when it is not yet. A job still in hand is
// waited for and its outcome dropped first: take it before. Where neither io_uring nor a thread
// can be had the job is made here at once, and reported done like any other.
void syncWorkerSubmit(SyncWorker& worker, std::vector<SyncRequest> job);

// True when no job is in hand, or the one in hand is done: its outcome is then in `errors` (one
// errno per request, in the job's order) and the job is no longer in hand. Never waits for a
// sync.
bool syncWorkerDone(SyncWorker& worker, std::vector<int>& errors);

// Waits for the job in hand and returns its outcome (empty when none was in hand).
std::vector<int> syncWorkerWait(SyncWorker& worker);

// Waits for the job in hand (its outcome dropped) and ends what the worker set up: its threads
// joined, its io_uring closed. The worker may be given jobs again afterwards.
void syncWorkerStop(SyncWorker& worker);
