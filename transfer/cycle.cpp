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

// Tries the lock kLockTries times, pausing after every failed try (the last one too).
HSEM takeLock() {
    std::uint16_t rc = 0;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        HSEM lock = -1;
        rc = DosCreateSem(0, &lock, kLockName);
        if (rc == 0) {
            return lock;
        }
        DosSleep(kLockRetryPauseMs);
    }
    reportFailure("Unable to obtain lock semaphore (rc = %u)\n", static_cast<unsigned>(rc));
    quorbelExit(kExitLock);
}

// A reply counts as success when its first character is "+"; the rest is not looked at.
void expectPositive(PopConnection& conn, const char* command, QuorbelExit code) {
    if (popGetLine(conn)[0] == '+') {
        return;
    }
    dbgTrace("   %s failed (rc=%d).\n", command, static_cast<int>(code));
    std::fprintf(stderr, "   %s failed.\n", command);
    quorbelExit(code);
}

void runDialogue(const QuorbelRun& run, PopConnection& conn) {
    int handle = tcpip::socket(tcpip::kAfInet, tcpip::kSockStream, 0);
    if (handle < 0) {
        reportFailure("Error %d opening socket\n", errno);
        quorbelExit(kExitSocket);
    }
    if (tcpip::connect(handle, run.server, kServerAddressLength) < 0) {
        reportFailure("Error %d connecting to remote server\n", errno);
        quorbelExit(kExitConnect);
    }
    popAttachSocket(conn, handle);

    // A negative greeting is not judged here: USER will tell.
    const char* signOn = popGetLine(conn);
    dbgTrace("Sign-on line: %s\n", signOn);
    (void)signOn;

    popSendLine(conn, "user %s", run.user.c_str());
    expectPositive(conn, "USER", kExitUser);
    popSendLine(conn, "pass %s", run.password.c_str());
    expectPositive(conn, "PASS", kExitPass);

    if (run.mode == QuorbelMode::send) {
        TextIn message;
        textAttachIn(message, 0);
        sendMail(conn, message);
    } else {
        ReceivePaths paths{run.mailDir, run.indexFile, run.host};
        receiveMail(conn, paths);
    }

    popSendLine(conn, "quit");
    expectPositive(conn, "QUIT", kExitQuit);
    tcpip::closeSocket(handle);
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
    for (;;) {
        if (run.mode == QuorbelMode::receive) {
            std::printf("%s\n", quorbelDateText(std::time(nullptr)).c_str());
            std::fflush(stdout);
        }
        HSEM lock = takeLock();
        runDialogue(run, *conn);
        if (!cycling) {
            break;
        }
        DosCloseSem(lock);
        dbgTrace("Cycle complete.\n");
        cyclePause(run.cycleSeconds);
    }
    dbgTrace("QUORBEL finished - exiting\n");
    quorbelExit(kExitOk);
}
