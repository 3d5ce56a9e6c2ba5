// app/passlog.cpp — the last pass's note and the system log's lines.
#include "app/passlog.h"

#include "app/exitkind.h"
#include "app/runlock.h"
#include "platform/termtext.h"
#include "store/lastpass.h"

#include <ctime>
#include <mutex>
#include <syslog.h>

namespace {

// openlog once for the process, whichever thread logs first.
std::once_flag logOpened;

// The text goes through "%s" and is not the format itself, so a percent sign in an account name is
// logged as it stands.
void logLine(int priority, const std::string& text) {
    std::call_once(logOpened, [] { ::openlog("quorbel", LOG_PID, LOG_MAIL); });
    ::syslog(priority, "%s", text.c_str());
}

// The words that end a log line: none after success. A passing failure promises a next pass only
// when `cycling` says one comes; any other failure is called permanent.
const char* kindWords(QuorbelExit rc, bool cycling) {
    if (rc == kExitOk) {
        return "";
    }
    if (exitKindOf(rc) == ExitKind::passing) {
        return cycling ? " (passing: the next pass comes as planned)" : " (passing)";
    }
    return " (permanent: see quorbel(1), EXIT STATUS)";
}

} // namespace

std::string passLogAccount(const QuorbelRun& run) {
    if (!run.accountName.empty()) {
        return "[" + termShown(run.accountName) + "]";
    }
    return termShown(run.user) + " at " + termShown(run.serverWordText);
}

void passLogPass(const QuorbelRun& run, QuorbelExit rc, std::int64_t filed, bool cycling) {
    // The note comes before the --syslog check, so it is saved with or without that option; a run
    // with no account name leaves none.
    if (!run.accountName.empty()) {
        LastPass pass;
        pass.when = static_cast<std::int64_t>(std::time(nullptr));
        pass.status = static_cast<int>(rc);
        pass.filed = filed;
        lastPassSave(run.mailDir, runAccountKey(run), run.user, pass);
    }
    if (!run.options.syslog) {
        return;
    }
    std::string text = passLogAccount(run) + ": " + std::to_string(filed) +
                       (filed == 1 ? " message" : " messages") + " filed, status " +
                       std::to_string(static_cast<int>(rc)) + kindWords(rc, cycling);
    // A passing failure is only a warning while cycling, since another pass follows; with none to
    // come it is an error, as a permanent one is.
    int priority = rc == kExitOk                                 ? LOG_INFO
                   : exitKindOf(rc) == ExitKind::passing && cycling ? LOG_WARNING
                                                                    : LOG_ERR;
    logLine(priority, text);
}

void passLogSent(const QuorbelRun& run, QuorbelExit rc, std::size_t recipients) {
    if (!run.options.syslog) {
        return;
    }
    std::string text = passLogAccount(run) + ": ";
    text += rc == kExitOk ? "message sent" : "message not sent";
    if (recipients > 0) {
        text += " to " + std::to_string(recipients) + (recipients == 1 ? " recipient" : " recipients");
    }
    // A send has no planned next pass, so `false` keeps that promise out of the line.
    text += ", status " + std::to_string(static_cast<int>(rc)) + kindWords(rc, false);
    logLine(rc == kExitOk ? LOG_INFO : LOG_ERR, text);
}
