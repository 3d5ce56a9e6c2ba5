// app/runlock.cpp — taking and releasing a pass's locks, and saying who holds one.
#include "app/runlock.h"

#include "imap/imapurl.h"
#include "platform/wakesignal.h"
#include "report/failure.h"
#include "store/uidstate.h"
#include "suitelimits.h"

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

enum class LockKind { none, user, account, mailDir };

// What the last failed try met, for the report.
struct LockFailure {
    LockKind kind = LockKind::none;
    std::uint16_t rc = 0;
    int error = 0;
    SemLockPlace place;     // where the user's and the accounts' locks go, as that try found it
    bool forTheRun = false; // its holder keeps it for as long as it runs
};

bool takesUserLock(const QuorbelRun& run) {
    return run.serverWord.protocol != ServerProtocol::smtp && !run.serverWord.urlForm;
}

bool takesAccountLock(const QuorbelRun& run) {
    return run.mode == QuorbelMode::receive && run.serverWord.protocol != ServerProtocol::smtp;
}

std::string lockName(const QuorbelRun& run, LockKind kind) {
    return kind == LockKind::account ? runLockAccountName(run.serverWord, run.user)
                                     : std::string(kUserLockName);
}

std::string lockPath(const QuorbelRun& run, LockKind kind) {
    if (kind == LockKind::mailDir) {
        return run.mailDir + kMailDirLockName;
    }
    return semLockPath(lockName(run, kind).c_str());
}

// The turns of this process's threads at its lock files. An flock taken twice in one process
// fails as one of another process does, so a thread waits here for the other's pass to end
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
        turnsChanged.wait_for(hold, std::chrono::milliseconds(kStopAskMs));
    }
    turnsTaken.insert(path);
    locks.turns.push_back(path);
    return true;
}

// Gives back every turn of `locks` but the one at `kept`.
void giveTurns(RunLocks& locks, const std::string& kept) {
    std::lock_guard<std::mutex> hold(turnsLock);
    std::erase_if(locks.turns, [&](const std::string& path) {
        if (path == kept) {
            return false;
        }
        turnsTaken.erase(path);
        return true;
    });
    turnsChanged.notify_all();
}

// One lock: this process's turn at its file, then the file's lock, its holder noted. False
// with `failure` set, or with `locks.stopped` when SIGTERM came during the wait for the turn.
bool takeOne(const QuorbelRun& run, LockKind kind, bool forTheRun, HSEM& handle,
             RunLocks& locks, LockFailure& failure) {
    std::string path = lockPath(run, kind);
    if (!path.empty() && !takeTurn(path, locks)) {
        locks.stopped = true;
        return false;
    }
    std::uint16_t rc = kind == LockKind::mailDir
                           ? semLockInDirectory(run.mailDir, kMailDirLockName, &handle)
                           : DosCreateSem(0, &handle, lockName(run, kind).c_str());
    if (rc != 0) {
        int error = errno;
        SemLockPlace place = kind == LockKind::mailDir ? SemLockPlace{} : semLockPlace();
        bool keptForTheRun = rc == kSemOwnedElsewhere && !path.empty() && semHeldForTheRun(path);
        failure = LockFailure{kind, rc, error, place, keptForTheRun};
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
        locks.accountPath = ok ? lockPath(run, LockKind::account) : std::string();
        // The bare form's passes go one at a time by the user's lock already: its account's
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

// Why the user's or the account's lock is not in $XDG_RUNTIME_DIR, when it is not: a cron job
// or a service without a login session finds it unset, or naming a folder gone at logout.
void reportPlace(const LockFailure& failure) {
    const SemLockPlace& place = failure.place;
    if (failure.kind == LockKind::mailDir || place.runtime == SemRuntime::used) {
        return;
    }
    const char* where = place.fallback.c_str();
    switch (place.runtime) {
    case SemRuntime::unset:
        reportFailure("   XDG_RUNTIME_DIR is not set, so the lock is kept in %s\n", where);
        break;
    case SemRuntime::missing:
        reportFailure("   XDG_RUNTIME_DIR=%s does not exist (a login session's folder is "
                      "removed at logout), so the lock is kept in %s\n",
                      place.runtimeDir.c_str(), where);
        break;
    case SemRuntime::notOwn:
        reportFailure("   XDG_RUNTIME_DIR=%s is not a folder of your own that only you may "
                      "write, so the lock is kept in %s\n",
                      place.runtimeDir.c_str(), where);
        break;
    case SemRuntime::used:
        break;
    }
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
        if (failure.kind != LockKind::mailDir && !failure.place.fallback.empty() &&
            failure.place.folder.empty()) {
            reportFailure("   The lock folder %s cannot be used (%s) - it must be a folder of "
                          "your own that no one else may write: remove it, or set TMPDIR to a "
                          "folder of your own\n",
                          failure.place.fallback.c_str(), std::strerror(failure.error));
        } else {
            reportFailure("   The lock file %s cannot be used (%s) - it must be a regular file "
                          "of your own, in a folder of your own that no one else may write\n",
                          path.empty() ? "(none)" : path.c_str(), std::strerror(failure.error));
        }
        reportPlace(failure);
        return;
    }
    std::string holder = semHolderText(path);
    if (holder.empty()) {
        reportFailure("   Another quorbel holds %s: it %s. Wait until it has finished (a large "
                      "message takes a while), then try again\n",
                      path.c_str(), holds);
    } else if (failure.forTheRun) {
        std::string pid = holder.substr(holder.find(' ') + 1);
        pid = pid.substr(0, pid.find(' '));
        reportFailure("   Another quorbel (%s) holds %s for as long as it runs: it %s, and "
                      "nothing was filed here. To fetch now, send it SIGUSR1 (\"kill -USR1 "
                      "%s\")\n",
                      holder.c_str(), path.c_str(), holds, pid.c_str());
    } else {
        std::string pid = holder.substr(holder.find(' ') + 1);
        pid = pid.substr(0, pid.find(' '));
        reportFailure("   Another quorbel (%s) holds %s: it %s. Wait until it has finished (a "
                      "large message takes a while), or end it with \"kill %s\" if it hangs\n",
                      holder.c_str(), path.c_str(), holds, pid.c_str());
    }
    reportPlace(failure);
}

} // namespace

std::string runAccountKey(const QuorbelRun& run) {
    if (run.serverWord.protocol == ServerProtocol::imap) {
        // One record per mailbox; imap:// and imaps:// on their own ports reach the same one.
        const ServerWord& w = run.serverWord;
        bool ownPort = w.port != kImapPort && w.port != kImapsPort;
        std::string host = serverWordAccountKey(w);
        host = host.substr(0, host.rfind(':'));
        return "imap:" + host + (ownPort ? ":" + std::to_string(w.port) : "") + "/" +
               run.imapMailbox;
    }
    return run.serverWord.urlForm ? serverWordAccountKey(run.serverWord) : run.serverWordText;
}

std::string runLockAccountName(const ServerWord& server, const std::string& user) {
    std::string base = uidStateBaseName(serverWordAccountKey(server), user);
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
            return false; // SIGTERM: the run ends on it and says so
        }
        // A lock folder or file that cannot be used safely does not mend itself in seconds,
        // and a lock kept for its holder's run stays while it runs: only a lock that another
        // process holds for a pass is worth waiting for.
        if (failure.rc != kSemOwnedElsewhere || failure.forTheRun) {
            break;
        }
        if (wakeWait(-1, 0, kLockRetryPauseMs) == WaitEnd::stopped) {
            locks.stopped = true;
            return false;
        }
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
