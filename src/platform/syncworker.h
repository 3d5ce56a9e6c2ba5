// platform/syncworker.h — one background thread that makes blocking disk syncs (fsync,
// fdatasync) while the program goes on with other work, and reports each sync's outcome.
//
// The thread shares nothing with the rest of the program but its SyncWorker: it reports no
// failure, writes no trace, and takes no signal (every signal is blocked in it), so signal
// handlers always run on the program's own thread. The descriptors of a job are the caller's:
// they must stay open until the job is reported done (syncWorkerDone or syncWorkerWait).
#pragma once

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <vector>

// One sync: fsync of `fd` (its data and what names it), or fdatasync with `dataOnly`.
struct SyncRequest {
    int fd = -1;
    bool dataOnly = false;
};

// The thread, started with its first job, and the one job it holds at a time. Going away, it
// waits for the job in hand and joins the thread (syncWorkerStop).
struct SyncWorker {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SyncRequest> job; // the job in hand
    std::vector<int> errors;      // of the finished job: each request's errno, 0 when it succeeded
    bool started = false;         // the thread runs
    bool inHand = false;          // a job was handed over and its outcome not yet taken
    bool finished = false;        // that job is done
    bool quit = false;            // the thread is to end
    pthread_t thread{};

    SyncWorker() = default;
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;
    ~SyncWorker();
};

// Makes the syncs of `job` here, in order. Returns each one's errno (0: it succeeded).
std::vector<int> syncRun(const std::vector<SyncRequest>& job);

// Hands `job` to the thread, starting it first when it does not run yet. A job still in hand is
// waited for and its outcome dropped first: take it before. Where no thread can be started the
// job is made here at once, and reported done like any other.
void syncWorkerSubmit(SyncWorker& worker, std::vector<SyncRequest> job);

// True when no job is in hand, or the one in hand is done: its outcome is then in `errors` (one
// errno per request) and the job is no longer in hand. Never waits for a sync.
bool syncWorkerDone(SyncWorker& worker, std::vector<int>& errors);

// Waits for the job in hand and returns its outcome (empty when none was in hand).
std::vector<int> syncWorkerWait(SyncWorker& worker);

// Waits for the job in hand (its outcome dropped) and ends and joins the thread. The worker
// may be given jobs again afterwards.
void syncWorkerStop(SyncWorker& worker);
