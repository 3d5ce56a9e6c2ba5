// app/runlock.cpp — taking and releasing a pass's locks, and saying who holds one.
#include "app/runlock.h"

#include "platform/sleep.h"
#include "platform/wakesignal.h"
#include "report/failure.h"
#include "store/uidstate.h"
#include "suitelimits.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace {

constexpr const char* kUserLockName = "\\SEM\\QUORBEL\\LOCK";

// Hidden, so the directory search never lists it.
constexpr const char* kMailDirLockName = ".quorbel.lock";

// How often a thread waiting for another thread's turn looks for SIGTERM.
constexpr auto kTurnLookMs = std::chrono::milliseconds(200);

enum class LockKind { none, user, account, mailDir };

// What the last failed try met, for the report.
struct LockFailure {
    LockKind kind = LockKind::none;
    std::uint16_t rc = 0;
    int error = 0;
    bool forTheRun = false; // its holder keeps it for as long as it runs
};

// The turns of this process's threads at its lock files. An flock taken twice in one process
// fails like one of another process, so a thread waits here for the other's pass to end
// instead of spending its tries on it.
std::mutex turnsLock;
std::condition_variable turnsChanged;
std::set<std::string> turnsTaken;

bool takeTurn(const std::string& path, RunLocks& locks) {
    std::unique_lock<std::mutex> hold(turnsLock);
    while (turnsTaken.count(path) != 0) {
        if (wakeStopRequested()) {
            return false;
        }
        turnsChanged.wait_for(hold, kTurnLookMs);
    }
    turnsTaken.insert(path);
    locks.turns.push_back(path);
    return true;
}

void giveTurns(RunLocks& locks, const std::string& kept) {
    std::lock_guard<std::mutex> hold(turnsLock);
    for (const std::string& path : locks.turns) {
        if (path != kept) {
            turnsTaken.erase(path);
        }
    }
    std::erase_if(locks.turns, [&](const std::string& path) { return path != kept; });
    turnsChanged.notify_all();
}

bool takesUserLock(const QuorbelRun& run) {
    return run.serverWord.protocol != ServerProtocol::smtp && !run.serverWord.urlForm;
}

bool takesAccountLock(const QuorbelRun& run) {
    return run.mode == QuorbelMode::receive && run.serverWord.protocol != ServerProtocol::smtp;
}

std::string lockPath(const QuorbelRun& run, LockKind kind) {
    switch (kind) {
    case LockKind::mailDir:
        return run.mailDir + kMailDirLockName;
    case LockKind::account:
        return semLockPath(runLockAccountName(run.serverWord, run.user).c_str());
    case LockKind::user:
    case LockKind::none:
        break;
    }
    return semLockPath(kUserLockName);
}

std::string accountLockPath(const QuorbelRun& run) {
    return lockPath(run, LockKind::account);
}

// One lock: this process's turn at its file, then the file's lock. False with `failure` set,
// or with `locks.stopped` when SIGTERM came during the wait for the turn.
bool takeOne(const QuorbelRun& run, LockKind kind, bool forTheRun, HSEM& handle,
             RunLocks& locks, LockFailure& failure) {
    std::string path = lockPath(run, kind);
    if (!path.empty() && !takeTurn(path, locks)) {
        locks.stopped = true;
        return false;
    }
    std::uint16_t rc = 0;
    if (kind == LockKind::mailDir) {
        rc = semLockInDirectory(run.mailDir, kMailDirLockName, &handle);
    } else if (kind == LockKind::account) {
        rc = DosCreateSem(0, &handle, runLockAccountName(run.serverWord, run.user).c_str());
    } else {
        rc = DosCreateSem(0, &handle, kUserLockName);
    }
    if (rc != 0) {
        int error = errno;
        failure = LockFailure{kind, rc, error,
                              rc == kSemOwnedElsewhere && !path.empty() && semHeldForTheRun(path)};
        return false;
    }
    semNoteHolder(handle, forTheRun);
    return true;
}

// One try at every lock of the form; none is kept when one fails (but one kept for the run).
bool tryLocks(const QuorbelRun& run, bool forTheRun, RunLocks& locks, LockFailure& failure) {
    bool ok = true;
    if (takesUserLock(run)) {
        ok = takeOne(run, LockKind::user, false, locks.user, locks, failure);
    }
    if (ok && takesAccountLock(run) && locks.account < 0) {
        ok = takeOne(run, LockKind::account, forTheRun, locks.account, locks, failure);
        locks.accountForTheRun = ok && forTheRun;
        locks.accountPath = ok ? accountLockPath(run) : std::string();
        // The bare form's passes are one at a time by the user's lock already: its account's
        // lock is only looked at, for a receiver that keeps it for its run, and given back at
        // once, so the form needs no more descriptors than it did.
        if (ok && !forTheRun && !run.serverWord.urlForm) {
            DosCloseSem(locks.account);
            locks.account = -1;
        }
    }
    if (ok && run.mode == QuorbelMode::receive) {
        ok = takeOne(run, LockKind::mailDir, false, locks.mailDir, locks, failure);
    }
    if (!ok) {
        runLockRelease(locks);
    }
    return ok;
}

// The first line keeps the words it always had; the second names the holder and what to do.
void reportLockFailure(const QuorbelRun& run, const LockFailure& failure) {
    unsigned rc = failure.rc;
    const char* holds = "talks to a server for this user";
    switch (failure.kind) {
    case LockKind::mailDir:
        reportFailure("Unable to obtain lock of mail directory %s (rc = %u)\n", run.mailDir.c_str(),
                      rc);
        holds = "files mail into this mail directory";
        break;
    case LockKind::account:
        reportFailure("Unable to obtain lock of account %s at %s (rc = %u)\n", run.user.c_str(),
                      run.serverWordText.c_str(), rc);
        holds = "receives mail for this account";
        break;
    case LockKind::user:
    case LockKind::none:
        reportFailure("Unable to obtain lock semaphore (rc = %u)\n", rc);
        break;
    }
    std::string path = lockPath(run, failure.kind);
    if (failure.rc != kSemOwnedElsewhere) {
        reportFailure("   The lock file %s cannot be used (%s) - it must be a regular file of "
                      "your own, in a folder of your own that no one else may write\n",
                      path.empty() ? "(none)" : path.c_str(), std::strerror(failure.error));
        return;
    }
    std::string holder = semHolderText(path);
    if (holder.empty()) {
        reportFailure("   Another quorbel holds %s: it %s. Wait until it has finished (a large "
                      "message takes a while), then try again\n",
                      path.c_str(), holds);
        return;
    }
    std::string pid = holder.substr(holder.find(' ') + 1);
    pid = pid.substr(0, pid.find(' '));
    if (failure.forTheRun) {
        reportFailure("   Another quorbel (%s) holds %s for as long as it runs: it %s, and "
                      "nothing was filed here. To fetch now, send it SIGUSR1 (\"kill -USR1 %s\")\n",
                      holder.c_str(), path.c_str(), holds, pid.c_str());
        return;
    }
    reportFailure("   Another quorbel (%s) holds %s: it %s. Wait until it has finished (a large "
                  "message takes a while), or end it with \"kill %s\" if it hangs\n",
                  holder.c_str(), path.c_str(), holds, pid.c_str());
}

} // namespace

std::string runLockAccountName(const ServerWord& server, const std::string& user) {
    std::string host;
    for (char c : server.host) {
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The bare form's port is the services database's: POP3's own, 110, for the name.
    int port = server.port != 0 ? server.port : kPopDefaultPort;
    std::string base = uidStateBaseName(host + ":" + std::to_string(port), user);
    std::string digits = base.substr(base.find_last_of('-') + 1);
    return "\\SEM\\QUORBEL\\" + digits + "\\LOCK";
}

bool runLockTake(const QuorbelRun& run, bool forTheRun, RunLocks& locks) {
    locks.heldForTheRun = false;
    locks.stopped = false;
    if (!takesUserLock(run) && !takesAccountLock(run) && run.mode != QuorbelMode::receive) {
        return true;
    }
    LockFailure failure;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (tryLocks(run, forTheRun, locks, failure)) {
            return true;
        }
        if (locks.stopped) {
            return false;
        }
        if (failure.forTheRun) {
            break; // it stays held while its holder runs: more tries only keep the user waiting
        }
        DosSleep(kLockRetryPauseMs);
    }
    locks.heldForTheRun = failure.forTheRun;
    reportLockFailure(run, failure);
    return false;
}

void runLockRelease(RunLocks& locks) {
    if (locks.mailDir >= 0) {
        DosCloseSem(locks.mailDir);
        locks.mailDir = -1;
    }
    if (locks.account >= 0 && !locks.accountForTheRun) {
        DosCloseSem(locks.account);
        locks.account = -1;
    }
    if (locks.user >= 0) {
        DosCloseSem(locks.user);
        locks.user = -1;
    }
    // The turn of a lock kept for the run stays with it.
    giveTurns(locks, locks.accountForTheRun ? locks.accountPath : std::string());
}

void runLockEnd(RunLocks& locks) {
    locks.accountForTheRun = false;
    runLockRelease(locks);
}
