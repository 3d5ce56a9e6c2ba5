// app/imapcycle.cpp — the IMAP pass of a run, its failures said, and IDLE between passes.
#include "app/imapcycle.h"

#include "app/exitof.h"
#include "app/oauthlogin.h"
#include "app/passsecret.h"
#include "app/runlock.h"
#include "imap/imapfields.h"
#include "imap/imapmailbox.h"
#include "imap/imapsession.h"
#include "platform/termtext.h"
#include "receive/imapreceive.h"
#include "receive/newmail.h"
#include "report/failure.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace {

// The server's answer as it may be shown: its status word, its code, its text, filtered.
std::string answerShown(const ImapError& e) {
    std::string answer = imapStatusWord(e.status);
    if (e.code.kind != ImapCodeKind::none) {
        // The argument brings its own leading space, so a code without one shows as [NAME] and one
        // with it as [NAME ARGUMENT].
        answer += " [" + e.code.name + (e.code.argument.empty() ? "" : " " + e.code.argument) + "]";
    }
    // The filter runs over the assembled line, because the code's name and argument come from the
    // server just as its text does.
    return termShown(answer + (e.serverText.empty() ? "" : " " + e.serverText));
}

// What to try after a refused login: the server's state when its code says it passes.
std::string loginAdvice(QuorbelExit code, bool token) {
    if (code == kExitInUse) {
        return "   The server says another session holds the mailbox; nothing was fetched - try "
               "again later; a cycling receiver tries again at its next pass\n";
    }
    if (code == kExitSysTemp) {
        return "   The server reports a passing fault of its own, not one of the user name or "
               "password - try again later; a cycling receiver tries again at its next pass\n";
    }
    return token ? "   Check the user name, and that the token is fresh and was issued for mail "
                   "access.\n"
                 : "   Check the user name and the password.\n";
}

// Says `e` once and returns its exit code.
QuorbelExit say(const ImapError& e, bool token) {
    // Worked out before anything is said, since both the report of a refusal and the login advice
    // depend on it.
    QuorbelExit code = exitOf(e);
    switch (e.kind) {
    case ImapFailure::none:
        break;
    case ImapFailure::net:
    case ImapFailure::tlsInjection:
        // For these two kinds the words lie in the nested network record, not in e.words.
        reportWords(e.net.traced, e.net.words);
        break;
    case ImapFailure::refused: {
        std::string words = "   The server answered: " + answerShown(e) + "\n   " + e.words + "\n";
        if (e.command == ImapCommandKind::login || e.command == ImapCommandKind::authenticate) {
            words += loginAdvice(code, token);
        }
        reportRefusal(imapCommandName(e.command), static_cast<int>(code), words);
        break;
    }
    case ImapFailure::tlsNotOffered:
        // The string made by termShown is a temporary that lives until the end of this whole call,
        // so its c_str() must not be moved into a variable before it.
        reportFailure("   %s%s%s\n", e.words.c_str(),
                      e.serverText.empty() ? "" : " - the server answered: ",
                      e.serverText.empty() ? "" : termShown(e.serverText).c_str());
        break;
    default:
        reportFailure("   %s\n", e.words.c_str());
        break;
    }
    return code;
}

// RFC 9051 section 7.1: an [ALERT] is shown to the user, as the server wrote it (filtered).
void showAlerts(ImapClient& client) {
    for (const std::string& alert : client.alerts) {
        reportFailure("   The server says: %s\n", termShown(alert).c_str());
    }
    // The client outlives this call, and imapPass shows alerts both after login and after
    // receiving; without the clearing, the same alert would appear again.
    client.alerts.clear();
}

ImapReceiveSettings receiveSettingsOf(const QuorbelRun& run, NewMailCount* check) {
    ImapReceiveSettings s;
    s.account = MailAccount{run.mailDir, run.indexFile, run.host, runAccountKey(run), run.user};
    s.mailbox = run.imapMailbox;
    s.keep = KeepPolicy{run.options.keep, run.options.keepDays};
    s.maxSize = run.options.maxSize;
    s.check = check;
    s.stopRequested = wakeStopRequested;
    return s;
}

} // namespace

QuorbelExit imapPass(const QuorbelRun& run, LineConnection& conn, NewMailCount* check,
                     ImapClient& client, std::int64_t& filed) {
    QuorbelExit secretRc = kExitOk;
    if (!imapSpeaks(client)) {
        Secret secret;
        std::string scope;
        secretRc = passSecret(run, secret, scope);
        // kExitOauthUnsaved still comes with a usable token, so the pass goes on and the code is
        // kept for the return at the end.
        if (secretRc != kExitOk && secretRc != kExitOauthUnsaved) {
            return secretRc;
        }
        ImapLoginSettings login{run.options.auth, run.user, run.options.oauth2};
        bool opened = imapOpen(client, conn, serverSettingsOf(run), login, secret);
        // Wiped as soon as the login attempt is over, before the outcome is examined, so both the
        // failing and the successful path are covered.
        secret.wipe();
        showAlerts(client);
        if (!opened) {
            // The token is blamed only if exitOf gives kExitAuth: an AUTHENTICATE refused with
            // [UNAVAILABLE] gives kExitSysTemp, which is returned as it is. The test reads
            // client.failure, as say does.
            bool tokenRefused = run.options.oauth2 && client.failure.kind == ImapFailure::refused &&
                                client.failure.command == ImapCommandKind::authenticate &&
                                exitOf(client.failure) == kExitAuth;
            QuorbelExit rc = say(client.failure, run.options.oauth2);
            return tokenRefused ? oauthReportRejected(run.user, scope) : rc;
        }
    } else {
        dbgTrace("The IMAP session of the pass before goes on\n");
    }
    ImapReceiveSettings settings = receiveSettingsOf(run, check);
    settings.filed = &filed;
    QuorbelExit rc = exitOf(imapReceivePass(client, settings)); // said where it was met
    showAlerts(client);
    if (client.failure.kind != ImapFailure::none) {
        QuorbelExit said = say(client.failure, run.options.oauth2);
        // The pass's own failure wins: if rc is kExitFiling and the server also said BYE, both are
        // reported but kExitFiling is returned. With rc at kExitOk, the session's code takes its
        // place.
        rc = rc != kExitOk ? rc : said;
    }
    bool cycling = run.cycleSeconds != 0 && check == nullptr;
    // secretRc is left out of this test, so an unsaved token does not end the session. The next
    // pass then finds it still open and asks for no secret.
    if (!(rc == kExitOk && cycling && imapIdles(client))) {
        imapClose(client);
    }
    return rc == kExitOk ? secretRc : rc;
}

bool imapIdles(const ImapClient& client) {
    return imapSpeaks(client) && client.caps.idle && client.mailbox.selected;
}

ImapKept::~ImapKept() {
    // Runs whether or not imapPass or imapPause has already ended the session, so imapClose has to
    // accept a client without one.
    imapClose(client);
}

WakeReason imapPause(ImapClient& client, std::int32_t seconds, QuorbelExit& failed,
                     bool& announced) {
    failed = kExitOk;
    announced = false;
    using Clock = std::chrono::steady_clock;
    // A zero or negative pause puts the deadline at now, and the loop returns timeUp without
    // starting IDLE. The steady clock keeps changes of the system time from stretching or cutting
    // the pause.
    auto deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        if (left <= 0) {
            return WakeReason::timeUp;
        }
        // `left` is positive here, so the cast to unsigned cannot wrap. The shorter of the two
        // times counts, so the last IDLE does not run past the deadline.
        std::uint64_t wait = std::min<std::uint64_t>(static_cast<std::uint64_t>(left),
                                                     kImapIdleRenewMs);
        switch (imapIdle(client, wait)) {
        case ImapIdleEnd::newMail:
            dbgTrace("New mail announced - next pass now\n");
            announced = true;
            return WakeReason::woken;
        case ImapIdleEnd::woken:
            return WakeReason::woken;
        case ImapIdleEnd::stop:
            return WakeReason::stop;
        case ImapIdleEnd::timeUp:
            continue; // the cycle's time not yet over: IDLE begins again
        case ImapIdleEnd::failed:
            // The token flag affects nothing but the advice after a refused login, so false will
            // do. The failure is said before the session is dropped, while client.failure still
            // describes it.
            failed = say(client.failure, false);
            imapDrop(client);
            // timeUp is also the normal end of a pause, so the caller has to look at `failed` to
            // tell the two apart.
            return WakeReason::timeUp;
        }
    }
}
