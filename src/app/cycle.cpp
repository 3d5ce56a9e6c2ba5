// app/cycle.cpp — the dialogue of one cycle (POP, SMTP or IMAP), repeated for a cycling receiver.
#include "app/cycle.h"

#include "app/exitkind.h"
#include "app/exitof.h"
#include "app/imapcycle.h"
#include "app/loginpace.h"
#include "app/oauthlogin.h"
#include "app/passlog.h"
#include "app/passsecret.h"
#include "app/runlock.h"
#include "msgindex/indexentry.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "platform/datetext.h"
#include "platform/sleep.h"
#include "platform/termtext.h"
#include "platform/textfile.h"
#include "platform/wakesignal.h"
#include "pop/client.h"
#include "pop/send.h"
#include "pop/session.h"
#include "receive/newmail.h"
#include "receive/receive.h"
#include "receive/receiveuid.h"
#include "report/exitcodes.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "smtp/submit.h"
#include "smtp/submitprepare.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// What a pass did, for its log line.
struct PassCounts {
    std::int64_t filed = 0;     // messages filed
    std::size_t recipients = 0; // recipients of the message sent by submission
};

// The session logged in, ended where it is still in step: QUIT, its refusal said. Returns `rc`,
// or the QUIT's own failure when `rc` is none.
QuorbelExit quitSession(PopClient& client, QuorbelExit rc) {
    bool answered = false;
    QuorbelExit quit = exitSaid(popClientQuit(client, answered));
    return rc != kExitOk ? rc : quit;
}

// What the logged-in session is for: one message sent by XTND XMIT, or a receiving pass, each
// ended with QUIT where the dialogue is still in step (a receiving pass sends its own, with
// the record's note of it). Returns the exit status of the pass.
QuorbelExit transfer(const QuorbelRun& run, PopClient& client, const ReceiveSettings& settings) {
    if (run.mode == QuorbelMode::send) {
        TextIn message;
        textAttachIn(message, 0);
        return quitSession(client, exitSaid(sendMail(client, message)));
    }
    return exitSaid(receiveMail(client, settings));
}

// What a receiving pass is asked to do.
ReceiveSettings receiveSettingsOf(const QuorbelRun& run, NewMailCount* check,
                                  PassCounts& counts) {
    ReceiveSettings settings;
    settings.account =
        MailAccount{run.mailDir, run.indexFile, run.host, runAccountKey(run), run.user};
    settings.keep = KeepPolicy{run.options.keep, run.options.keepDays};
    settings.maxSize = run.options.maxSize;
    settings.check = check;
    settings.stopRequested = wakeStopRequested;
    settings.filed = &counts.filed;
    settings.urlForm = run.serverWord.urlForm;
    return settings;
}

// A pass whose fresh token the store could not keep (`secret` then kExitOauthUnsaved) ends
// with that code when nothing else failed. A message sent ends as sent: its sender must not
// send it again.
QuorbelExit passEnd(const QuorbelRun& run, QuorbelExit secret, QuorbelExit rc) {
    return rc == kExitOk && run.mode == QuorbelMode::receive ? secret : rc;
}

// A failure of submission, said once, as its exit status.
QuorbelExit submitSaid(const SmtpError& failure) {
    reportWords(failure.traced, failure.words);
    return exitOf(failure);
}

// Sending by SMTP submission: the message is read and its envelope taken before any
// connection, so a message without sender or recipient never reaches a server.
QuorbelExit submitPass(const QuorbelRun& run, LineConnection& conn, PassCounts& counts) {
    Envelope envelope;
    QuorbelExit rc = submitSaid(submitPrepare(0, envelope));
    if (rc != kExitOk) {
        return rc;
    }
    counts.recipients = envelope.recipients.size();
    Secret secret;
    std::string scope;
    rc = passSecret(run, secret, scope);
    if (rc != kExitOk && rc != kExitOauthUnsaved) {
        return rc;
    }
    SubmitSettings settings;
    settings.server = serverSettingsOf(run);
    settings.secret = secret.text();
    settings.auth = run.options.auth;
    settings.user = run.user;
    settings.tokenLogin = run.options.oauth2;
    ServerConnection connection;
    NetError connected = connectOpen(settings.server, conn, connection);
    reportWords(connected.traced, connected.words);
    rc = exitOf(connected);
    if (rc == kExitOk) {
        rc = submitSaid(submitMail(conn, connection, settings, envelope));
        connectClose(connection);
    }
    return rc == kExitAuth && run.options.oauth2 ? oauthReportRejected(run.user, scope) : rc;
}

// One pass's dialogue. Returns kExitOk, or the exit code of what ended it; `pace` learns the
// server's LOGIN-DELAY and when it saw the login.
QuorbelExit runDialogue(const QuorbelRun& run, LineConnection& conn, NewMailCount* check,
                        LoginPace& pace, PassCounts& counts, ImapClient& imap) {
    if (run.serverWord.protocol == ServerProtocol::smtp) {
        return submitPass(run, conn, counts);
    }
    if (run.serverWord.protocol == ServerProtocol::imap) {
        return imapPass(run, conn, check, imap, counts.filed);
    }
    Secret secret;
    std::string scope;
    QuorbelExit secretRc = passSecret(run, secret, scope);
    if (secretRc != kExitOk && secretRc != kExitOauthUnsaved) {
        return secretRc;
    }
    LoginSettings login;
    login.mechanism = run.options.auth;
    login.bareForm = !run.serverWord.urlForm;
    login.user = run.user;
    login.tokenLogin = run.options.oauth2;
    ReceiveSettings settings = receiveSettingsOf(run, check, counts);
    bool receiving = run.mode != QuorbelMode::send;
    // The record of a URL form named after the server word as given is taken over first: the
    // session reads what the last pass noted of the server.
    if (receiving && run.serverWord.urlForm) {
        if (ReceiveError rc = uidTakeOverRecord(settings.account, run.serverWordText); rc) {
            return exitSaid(rc);
        }
    }
    PopClient client;
    popClientInit(client, conn);
    ServerSettings server = serverSettingsOf(run);
    PopError opened = receiving ? receiveSessionOpen(client, server, login, secret, settings)
                                : sessionOpen(client, server, login, secret);
    secret.wipe();
    loginPaceNote(pace, client.capa, !opened || loginRefused(opened),
                  std::chrono::steady_clock::now());
    if (opened.kind == PopFailure::authRefused && run.options.oauth2) {
        exitSaid(opened);
        return oauthReportRejected(run.user, scope);
    }
    if (opened) {
        return exitSaid(opened);
    }
    QuorbelExit rc = transfer(run, client, settings);
    popClientDrop(client);
    return passEnd(run, secretRc, rc);
}

// --check's answer: a line (unless --quiet), and the exit code it ends the run with.
QuorbelExit endCheck(const QuorbelRun& run, const NewMailCount& count) {
    if (!run.options.quiet) {
        if (count.messages == 0) {
            std::printf("No new mail\n");
        } else {
            std::printf("%lld new message%s, %llu bytes\n", static_cast<long long>(count.messages),
                        count.messages == 1 ? "" : "s",
                        static_cast<unsigned long long>(count.bytes));
        }
    }
    return count.messages > 0 ? kExitOk : kExitNoNewMail;
}

// A pass ended by `rc`: whether the run goes on. A cycling receiver of a URL form lives
// through a passing failure; anything else ends the run with its code, and so does a lock
// that another receiver keeps for as long as it runs (`locks`): it fetches for this account.
bool survives(const QuorbelRun& run, bool cycling, QuorbelExit rc, const RunLocks& locks) {
    return rc == kExitOk || (cycling && run.serverWord.urlForm && !locks.heldForTheRun &&
                             exitKindOf(rc) == ExitKind::passing);
}

// A server's addresses may change in a long run: each later pass of a URL form looks its name
// up again, and keeps the addresses found before when the lookup fails (a resolver away for
// the night does not stop a server that is still there). The bare form keeps its one lookup.
// kExitOk, or kExitUnknownHost for a run without any address yet (an account among others
// whose start-up could not look its server up: the pass fails as the start-up would have, with
// its passing code); false in `going` when SIGTERM ended the wait for the resolver.
QuorbelExit refreshAddresses(QuorbelRun& run, bool& going) {
    going = true;
    if (!run.serverWord.urlForm) {
        return kExitOk;
    }
    std::vector<tcpip::NetAddress> fresh;
    std::string why;
    if (tcpip::tcpResolve(serverWordLookupName(run.serverWord), run.serverWord.port, fresh, why)) {
        run.addresses = std::move(fresh);
        return kExitOk;
    }
    if (tcpip::lastError() == tcpip::kErrorInterrupted) {
        dbgTrace("Host lookup of %s stopped by SIGTERM\n", run.host.c_str());
        going = false;
        return kExitUnknownHost;
    }
    if (run.addresses.empty()) {
        dbgTrace("Host lookup of %s: %s\n", run.host.c_str(), why.c_str());
        reportFailure("Invalid or unknown host '%s'\n", termShown(run.host).c_str());
        return kExitUnknownHost;
    }
    dbgTrace("Host lookup of %s: %s - the addresses found before are used\n", run.host.c_str(),
             why.c_str());
    return kExitOk;
}

// SIGTERM ends the run with 0; a pass it cut short (`rc`, the pass's code, not 0) says so once.
// A pass whose filing lost index lines (`indexLost`: an append failed) and that was cut short
// before it could say so itself (it ends with kExitIndexWrite when it does) says so here.
QuorbelExit endOnStop(const QuorbelRun& run, QuorbelExit rc, bool indexLost) {
    if (indexLost && rc != kExitIndexWrite) {
        reportFailure("   Index lines could not be written to %s - the messages are filed; "
                      "rebuild the index with brundel\n",
                      run.indexFile.c_str());
    }
    if (rc != kExitOk) {
        reportFailure("   Stopped by SIGTERM before the pass was done - what was not filed stays "
                      "on the server for the next pass\n");
    }
    dbgTrace("Stopped by SIGTERM - exiting\n");
    return kExitOk;
}

} // namespace

std::int32_t cycleWaitSeconds(std::int32_t cycleSeconds, int failuresInARow) {
    if (cycleSeconds <= 0) {
        return 0;
    }
    std::int64_t longest = std::max<std::int64_t>(cycleSeconds, kCycleFailureWaitLongestSeconds);
    std::int64_t wait = cycleSeconds;
    for (int i = 1; i < failuresInARow && wait < longest; ++i) {
        wait *= 2;
    }
    return static_cast<std::int32_t>(std::min(wait, longest));
}

WakeReason cyclePause(std::int32_t seconds) {
    if (seconds <= 0) {
        return WakeReason::timeUp;
    }
    return wakePause(static_cast<std::uint64_t>(seconds) * kMsPerCycleSecond);
}

namespace {

QuorbelExit runPasses(QuorbelRun& run, RunLocks& locks, PassCounts& sent) {
    bool receive = run.mode == QuorbelMode::receive;
    // A receiver of every account keeps each account's lock from its first pass to its end.
    bool lockForTheRun = receive && run.options.allAccounts;
    bool cycling = receive && run.cycleSeconds != 0;
    // The connection record holds the read buffer: too big for the stack, kept for the run.
    auto conn = std::make_unique<LineConnection>();
    conn->timeoutMs = run.timeoutMs;
    // An IMAP session a cycling receiver keeps open between passes to idle in: it ends with
    // LOGOUT when the run does, before the connection record it speaks through goes.
    auto kept = std::make_unique<ImapKept>();
    ImapClient& imap = kept->client;
    NewMailCount count;
    NewMailCount* check = run.options.check ? &count : nullptr;
    int failuresInARow = 0;
    LoginPace pace;
    for (bool first = true;; first = false) {
        if (receive && wakeStopRequested()) {
            return endOnStop(run, kExitOk, false);
        }
        // A receiver's waits end on SIGTERM, at once until a text is under way; --check makes
        // its count as it always has.
        wakeStopRule(receive && check == nullptr ? StopRule::atOnce : StopRule::none);
        if (receive && check == nullptr) {
            passHeadingBegin(localDateText(std::time(nullptr)), run.options.quiet);
        }
        QuorbelExit rc = kExitOk;
        if (!first || (run.serverWord.urlForm && run.addresses.empty())) {
            bool going = true;
            rc = refreshAddresses(run, going);
            if (!going) {
                return endOnStop(run, kExitUnknownHost, false);
            }
        }
        std::uint64_t indexFailures = indexAppendFailures();
        PassCounts counts;
        bool locked = rc == kExitOk && runLockTake(run, lockForTheRun, locks);
        if (rc == kExitOk) {
            rc = locked ? runDialogue(run, *conn, check, pace, counts, imap) : kExitLock;
        }
        runLockRelease(locks);
        sent = counts;
        if (receive && check == nullptr && wakeStopRequested()) {
            passLogPass(run, rc, counts.filed, false);
            return endOnStop(run, locks.stopped ? kExitOk : rc,
                             indexAppendFailures() != indexFailures);
        }
        if (receive && check == nullptr) {
            passLogPass(run, rc, counts.filed, cycling && survives(run, cycling, rc, locks));
        }
        if (!survives(run, cycling, rc, locks)) {
            passHeadingShow(); // a failure told in words of its own still gets its pass's date
            return rc;
        }
        if (check != nullptr) {
            return endCheck(run, count);
        }
        if (!cycling) {
            break;
        }
        failuresInARow = rc == kExitOk ? 0 : failuresInARow + 1;
        std::int32_t planned = cycleWaitSeconds(run.cycleSeconds, failuresInARow);
        std::int32_t wait = loginPaceWait(pace, planned, std::chrono::steady_clock::now());
        if (wait > planned) {
            dbgTrace("The server asks for %ld seconds between logins (LOGIN-DELAY)\n",
                     static_cast<long>(pace.delaySeconds));
        }
        if (rc != kExitOk) {
            reportFailure("   This pass failed (status %d); the next pass in %ld seconds\n",
                          static_cast<int>(rc), static_cast<long>(wait));
        }
        dbgTrace("Cycle complete.\n");
        QuorbelExit idleFailed = kExitOk;
        bool announced = false;
        WakeReason woke =
            imapIdles(imap) ? imapPause(imap, wait, idleFailed, announced) : cyclePause(wait);
        if (idleFailed != kExitOk) {
            // A session that dropped while it idled is a failed pass, with the usual back-off.
            wait = cycleWaitSeconds(run.cycleSeconds, ++failuresInARow);
            reportFailure("   This pass failed (status %d); the next pass in %ld seconds\n",
                          static_cast<int>(idleFailed), static_cast<long>(wait));
            woke = cyclePause(wait);
        }
        // SIGUSR1 starts the next pass at once, but never sooner than the server's LOGIN-DELAY
        // lets a login through.
        while (woke == WakeReason::woken &&
               (wait = loginPaceWait(pace, 0, std::chrono::steady_clock::now())) > 0) {
            dbgTrace("Woken by SIGUSR1 - next pass in %ld seconds, as the server's LOGIN-DELAY "
                     "asks\n",
                     static_cast<long>(wait));
            woke = cyclePause(wait);
        }
        if (woke == WakeReason::stop) {
            return endOnStop(run, kExitOk, false);
        }
        if (woke == WakeReason::woken && !announced) {
            dbgTrace("Woken by SIGUSR1 - next pass now\n");
        }
    }
    dbgTrace("QUORBEL finished - exiting\n");
    return kExitOk;
}

} // namespace

QuorbelExit quorbelCycle(QuorbelRun& run) {
    RunLocks locks;
    PassCounts sent;
    QuorbelExit rc = runPasses(run, locks, sent);
    runLockEnd(locks);
    if (run.mode == QuorbelMode::send) {
        passLogSent(run, rc, sent.recipients);
    }
    if (run.options.oauth2 && run.mode == QuorbelMode::receive && run.cycleSeconds != 0) {
        // Tokens a pass could not write are kept in memory for the next pass; when the run
        // ends before one could, this is their last chance: a SIGTERM lets the wait for the
        // store's lock go on for the grace.
        wakeStopGraceBegins();
        QuorbelExit written = oauthRunEnd(run.user);
        rc = rc == kExitOk ? written : rc;
    }
    return rc;
}
