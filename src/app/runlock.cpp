// app/runlock.cpp — taking and releasing a pass's locks, and saying who holds one.
#include "app/runlock.h"

#include "imap/imapurl.h"
#include "platform/wakesignal.h"
#include "report/failure.h"
#include "store/uidstate.h"
#include "suitelimits.h"

#include <cctype>
#include <cerrno>
#include <cstring>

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
    SemLockPlace place; // where the user's and the accounts' locks go, as that try found it
};

LockKind firstLockKind(const QuorbelRun& run) {
    if (run.serverWord.protocol == ServerProtocol::smtp) {
        return LockKind::none;
    }
    if (run.mode == QuorbelMode::receive && run.serverWord.urlForm) {
        return LockKind::account;
    }
    return LockKind::user;
}

std::string firstLockName(const QuorbelRun& run, LockKind kind) {
    return kind == LockKind::account ? runLockAccountName(run.serverWord, run.user)
                                     : std::string(kUserLockName);
}

std::string lockPath(const QuorbelRun& run, LockKind kind) {
    if (kind == LockKind::mailDir) {
        return run.mailDir + kMailDirLockName;
    }
    return semLockPath(firstLockName(run, kind).c_str());
}

// One try at every lock of the form; none is kept when one fails.
bool tryLocks(const QuorbelRun& run, LockKind first, RunLocks& locks, LockFailure& failure) {
    locks = RunLocks{};
    if (first != LockKind::none) {
        std::uint16_t rc = DosCreateSem(0, &locks.first, firstLockName(run, first).c_str());
        if (rc != 0) {
            int error = errno;
            failure = LockFailure{first, rc, error, semLockPlace()};
            return false;
        }
        semNoteHolder(locks.first);
    }
    if (run.mode == QuorbelMode::receive) {
        std::uint16_t rc = semLockInDirectory(run.mailDir, kMailDirLockName, &locks.mailDir);
        if (rc != 0) {
            failure = LockFailure{LockKind::mailDir, rc, errno, {}};
            runLockRelease(locks);
            return false;
        }
        semNoteHolder(locks.mailDir);
    }
    return true;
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
    } else {
        std::string pid = holder.substr(holder.find(' ') + 1);
        pid = pid.substr(0, pid.find(' '));
        reportFailure("   Another quorbel (%s) holds %s: it %s. Wait until it has finished (a "
                      "large message takes a while), or end it with \"kill %s\" if it hangs\n",
                      holder.c_str(), path.c_str(), holds, pid.c_str());
    }
    reportPlace(failure);
}

// "pop.example.org:995": the host as DNS compares it, the port spelled out.
std::string accountKeyOf(const ServerWord& server) {
    std::string host;
    for (char c : server.host) {
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return host + ":" + std::to_string(server.port);
}

} // namespace

std::string runAccountKey(const QuorbelRun& run) {
    if (run.serverWord.protocol == ServerProtocol::imap) {
        // One record per mailbox; imap:// and imaps:// on their own ports reach the same one.
        const ServerWord& w = run.serverWord;
        bool ownPort = w.port != kImapPort && w.port != kImapsPort;
        std::string host = accountKeyOf(w);
        host = host.substr(0, host.rfind(':'));
        return "imap:" + host + (ownPort ? ":" + std::to_string(w.port) : "") + "/" +
               run.imapMailbox;
    }
    return run.serverWord.urlForm ? accountKeyOf(run.serverWord) : run.serverWordText;
}

std::string runLockAccountName(const ServerWord& server, const std::string& user) {
    std::string base = uidStateBaseName(accountKeyOf(server), user);
    std::string digits = base.substr(base.find_last_of('-') + 1);
    return "\\SEM\\QUORBEL\\" + digits + "\\LOCK";
}

bool runLockTake(const QuorbelRun& run, RunLocks& locks) {
    LockKind first = firstLockKind(run);
    if (first == LockKind::none && run.mode != QuorbelMode::receive) {
        locks = RunLocks{};
        return true;
    }
    LockFailure failure;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (tryLocks(run, first, locks, failure)) {
            return true;
        }
        // A lock folder or file that cannot be used safely does not mend itself in seconds:
        // only a lock that another process holds is worth waiting for.
        if (failure.rc != kSemOwnedElsewhere) {
            break;
        }
        if (wakeWait(-1, 0, kLockRetryPauseMs) == WaitEnd::stopped) {
            return false; // SIGTERM: the run ends on it and says so
        }
    }
    reportLockFailure(run, failure);
    return false;
}

void runLockRelease(RunLocks& locks) {
    if (locks.mailDir >= 0) {
        DosCloseSem(locks.mailDir);
    }
    if (locks.first >= 0) {
        DosCloseSem(locks.first);
    }
    locks = RunLocks{};
}
