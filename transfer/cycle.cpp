// transfer/cycle.cpp — the POP dialogue of one cycle, repeated for a cycling receiver.
#include "transfer/cycle.h"

#include "msgindex/tracelog.h"
#include "platform/namedlock.h"
#include "platform/sleep.h"
#include "platform/textfile.h"
#include "suitelimits.h"
#include "transfer/failure.h"
#include "transfer/popline.h"
#include "transfer/receive.h"
#include "transfer/send.h"
#include "transfer/tcpip.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

constexpr const char* kLockName = "\\SEM\\QUORBEL\\LOCK";
constexpr int kServerAddressLength = 16;

// Hidden, so the directory search never lists it.
constexpr const char* kMailDirLockName = ".quorbel.lock";

// The user's lock, and for a receiver the mail directory's too: receivers whose lock places
// differ (cron without XDG_RUNTIME_DIR, a second host on NFS) still never share a mail
// directory.
struct HeldLocks {
    HSEM user = -1;
    HSEM mailDir = -1;
};

void releaseLocks(HeldLocks& locks) {
    if (locks.mailDir >= 0) {
        DosCloseSem(locks.mailDir);
    }
    if (locks.user >= 0) {
        DosCloseSem(locks.user);
    }
    locks = HeldLocks{};
}

// Tries both locks kLockTries times, pausing after every failed try (the last one too). Always
// the user's lock first, then the mail directory's, and neither is kept after a failed try, so
// two receivers cannot each hold one and wait for the other. Returns the locks, or none (user
// -1) after the failure is reported.
HeldLocks takeLock(const QuorbelRun& run) {
    bool receive = run.mode == QuorbelMode::receive;
    std::uint16_t rc = 0;
    bool mailDirFailed = false;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        HeldLocks locks;
        rc = DosCreateSem(0, &locks.user, kLockName);
        mailDirFailed = false;
        if (rc == 0 && receive) {
            rc = semLockInDirectory(run.mailDir, kMailDirLockName, &locks.mailDir);
            mailDirFailed = rc != 0;
        }
        if (rc == 0) {
            return locks;
        }
        releaseLocks(locks);
        DosSleep(kLockRetryPauseMs);
    }
    if (mailDirFailed) {
        reportFailure("Unable to obtain lock of mail directory %s (rc = %u)\n",
                      run.mailDir.c_str(), static_cast<unsigned>(rc));
    } else {
        reportFailure("Unable to obtain lock semaphore (rc = %u)\n", static_cast<unsigned>(rc));
    }
    return HeldLocks{};
}

// A reply counts as success when its first character is "+"; the rest is not looked at.
// Returns kExitOk, `refused` after its messages, or the exit code of a transport failure.
QuorbelExit expectPositive(PopConnection& conn, const char* command, QuorbelExit refused) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] == '+') {
        return kExitOk;
    }
    dbgTrace("   %s failed (rc=%d).\n", command, static_cast<int>(refused));
    std::fprintf(stderr, "   %s failed.\n", command);
    return refused;
}

// Before a command is sent, nothing may be waiting: a line the server sent unasked would be
// read as the answer to the next command, and every answer after it would be one behind.
QuorbelExit expectNothingMore(PopConnection& conn, const char* after) {
    if (!popHasBufferedBytes(conn)) {
        return kExitOk;
    }
    reportFailure("   The server sent more than one line in answer to %s - it does not speak "
                  "POP3 as expected here (check the server name and port)\n",
                  after);
    return kExitProtocol;
}

// The sign-on line is not judged as a yes or no (USER tells), but it must be a status line.
QuorbelExit readGreeting(PopConnection& conn) {
    const char* signOn = popGetLine(conn);
    if (signOn == nullptr) {
        return popFailureExit(conn);
    }
    dbgTrace("Sign-on line: %s\n", signOn);
    if (signOn[0] != '+' && signOn[0] != '-') {
        reportFailure("   The server's greeting is not a POP3 status line - check the server "
                      "name and port\n");
        return kExitProtocol;
    }
    return expectNothingMore(conn, "the connection");
}

QuorbelExit logIn(const QuorbelRun& run, PopConnection& conn) {
    if (!popSendLine(conn, "user %s", run.user.c_str())) {
        return popFailureExit(conn);
    }
    QuorbelExit rc = expectPositive(conn, "USER", kExitUser);
    if (rc == kExitOk) {
        rc = expectNothingMore(conn, "USER");
    }
    if (rc != kExitOk) {
        return rc;
    }
    if (!popSendSecret(conn, "pass ", run.password)) {
        return popFailureExit(conn);
    }
    rc = expectPositive(conn, "PASS", kExitPass);
    if (rc == kExitOk) {
        rc = expectNothingMore(conn, "PASS");
    }
    return rc;
}

// After these the connection still speaks: QUIT is sent, so the DELEs the server accepted
// take effect, and the pass ends with the code.
bool quitsFirst(QuorbelExit code) {
    return code == kExitOk || code == kExitDele || code == kExitRetrRefusals ||
           code == kExitIndexWrite;
}

QuorbelExit transfer(const QuorbelRun& run, PopConnection& conn) {
    if (run.mode == QuorbelMode::send) {
        TextIn message;
        textAttachIn(message, 0);
        return sendMail(conn, message);
    }
    ReceivePaths paths{run.mailDir, run.indexFile, run.host};
    return receiveMail(conn, paths);
}

QuorbelExit quit(PopConnection& conn, QuorbelExit code) {
    if (!quitsFirst(code)) {
        return code;
    }
    if (!popSendLine(conn, "quit")) {
        return code != kExitOk ? code : popFailureExit(conn);
    }
    QuorbelExit quitRc = expectPositive(conn, "QUIT", kExitQuit);
    return code != kExitOk ? code : quitRc;
}

// One pass's dialogue. Returns kExitOk, or the exit code of what ended it.
QuorbelExit runDialogue(const QuorbelRun& run, PopConnection& conn) {
    int handle = tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0);
    if (handle < 0) {
        reportFailure("Error %d opening socket\n", errno);
        return kExitSocket;
    }
    if (tcpip::connect(handle, run.server, kServerAddressLength) < 0) {
        reportFailure("Error %d connecting to remote server\n", errno);
        tcpip::closeSocket(handle);
        return kExitConnect;
    }
    popAttachSocket(conn, handle);
    QuorbelExit rc = readGreeting(conn);
    if (rc == kExitOk) {
        rc = logIn(run, conn);
    }
    if (rc == kExitOk) {
        rc = quit(conn, transfer(run, conn));
    }
    tcpip::closeSocket(handle);
    return rc;
}

} // namespace

void cyclePause(std::int32_t seconds) {
    if (seconds <= 0) {
        return;
    }
    constexpr std::uint64_t longestSleep = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t remaining = static_cast<std::uint64_t>(seconds) * kMsPerCycleSecond;
    while (remaining > 0) {
        std::uint64_t part = remaining < longestSleep ? remaining : longestSleep;
        DosSleep(static_cast<std::uint32_t>(part));
        remaining -= part;
    }
}

void quorbelCycle(const QuorbelRun& run) {
    bool cycling = run.mode == QuorbelMode::receive && run.cycleSeconds != 0;
    // The connection record holds the read buffer: too big for the stack, kept for the run.
    auto conn = std::make_unique<PopConnection>();
    conn->timeoutMs = run.timeoutMs;
    for (;;) {
        if (run.mode == QuorbelMode::receive) {
            std::printf("%s\n", quorbelDateText(std::time(nullptr)).c_str());
            std::fflush(stdout);
        }
        HeldLocks locks = takeLock(run);
        if (locks.user < 0) {
            quorbelExit(kExitLock);
        }
        QuorbelExit rc = runDialogue(run, *conn);
        if (rc != kExitOk) {
            quorbelExit(rc);
        }
        if (!cycling) {
            break;
        }
        releaseLocks(locks);
        dbgTrace("Cycle complete.\n");
        cyclePause(run.cycleSeconds);
    }
    dbgTrace("QUORBEL finished - exiting\n");
    quorbelExit(kExitOk);
}
