// platform/syncworker.cpp — the background thread of disk syncs.
#include "platform/syncworker.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <utility>

namespace {

int syncOne(const SyncRequest& request) {
    int rc = request.dataOnly ? ::fdatasync(request.fd) : ::fsync(request.fd);
    return rc == 0 ? 0 : errno;
}

void* workerMain(void* argument) {
    auto& worker = *static_cast<SyncWorker*>(argument);
    std::unique_lock<std::mutex> held(worker.lock);
    for (;;) {
        worker.changed.wait(held,
                            [&] { return worker.quit || (worker.inHand && !worker.finished); });
        if (worker.inHand && !worker.finished) {
            std::vector<SyncRequest> job = worker.job;
            // The syncs are made without the lock, so the program can ask meanwhile.
            held.unlock();
            std::vector<int> errors = syncRun(job);
            held.lock();
            worker.errors = std::move(errors);
            worker.finished = true;
            worker.changed.notify_all();
            continue;
        }
        return nullptr;
    }
}

// Starts the thread with every signal blocked: it inherits the mask of the thread that makes
// it, which gets its own back at once.
bool startThread(SyncWorker& worker) {
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
        return false;
    }
    worker.quit = false;
    int rc = ::pthread_create(&worker.thread, nullptr, workerMain, &worker);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    worker.started = rc == 0;
    return worker.started;
}

} // namespace

SyncWorker::~SyncWorker() {
    syncWorkerStop(*this);
}

std::vector<int> syncRun(const std::vector<SyncRequest>& job) {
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
    if (!worker.started && !startThread(worker)) {
        // No thread to be had (a limit on threads): the syncs are made now, in this one.
        worker.errors = syncRun(job);
        worker.inHand = true;
        worker.finished = true;
        return;
    }
    worker.job = std::move(job);
    worker.errors.clear();
    worker.inHand = true;
    worker.finished = false;
    worker.changed.notify_all();
}

bool syncWorkerDone(SyncWorker& worker, std::vector<int>& errors) {
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.inHand) {
        errors.clear();
        return true;
    }
    if (!worker.finished) {
        return false;
    }
    errors = std::move(worker.errors);
    worker.errors.clear();
    worker.job.clear();
    worker.inHand = false;
    return true;
}

std::vector<int> syncWorkerWait(SyncWorker& worker) {
    std::unique_lock<std::mutex> held(worker.lock);
    if (!worker.inHand) {
        return {};
    }
    worker.changed.wait(held, [&] { return worker.finished; });
    std::vector<int> errors = std::move(worker.errors);
    worker.errors.clear();
    worker.job.clear();
    worker.inHand = false;
    return errors;
}

void syncWorkerStop(SyncWorker& worker) {
    syncWorkerWait(worker);
    {
        std::unique_lock<std::mutex> held(worker.lock);
        if (!worker.started) {
            return;
        }
        worker.quit = true;
        worker.changed.notify_all();
    }
    ::pthread_join(worker.thread, nullptr);
    std::unique_lock<std::mutex> held(worker.lock);
    worker.started = false;
    worker.quit = false;
}
