// app/main.cpp — the quorbel program: break handler, start-up, the run cycle(s), and its one end.
#include "app/allaccounts.h"
#include "app/cycle.h"
#include "app/accountsfile.h"
#include "app/password.h"
#include "app/startup.h"
#include "platform/breaksignal.h"
#include "platform/stdfds.h"
#include "report/exitcodes.h"

#include <csignal>
#include <cstdio>
#include <optional>

int main(int argc, char** argv) {
    stdfdsMakeValid();
    // The password (or token) lives in memory for the whole run: no core dump may hold it,
    // and no other process of the user may read it through ptrace or /proc.
    passwordProtectProcess();
    breakInstall("\r\nVorlane POP Interface Exiting (User Break).\r\n", kExitBreak);
    // A closed reader of standard output must not kill the run between filing a message and
    // deleting it from the server; the socket's sends never raise the signal either.
    std::signal(SIGPIPE, SIG_IGN);
    // Started with SIGCHLD ignored (some service managers and script hosts do that), the
    // system would reap the password command itself and its status could not be waited for.
    std::signal(SIGCHLD, SIG_DFL);
    // A break ends the process without flushing the streams: line buffering keeps every
    // finished line (a summary line above all) out of reach of a break.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    QuorbelRun run;
    AccountsFile accounts;
    std::optional<QuorbelExit> ended = quorbelStartup(argc, argv, run, accounts);
    QuorbelExit code = kExitOk;
    if (ended.has_value()) {
        code = *ended == kExitOk && run.options.listAccounts ? accountsList(accounts) : *ended;
    } else if (run.options.allAccounts) {
        code = allAccountsRun(run, accounts);
    } else {
        code = quorbelCycle(run);
    }
    // The only place the program ends: every step returned its code up to here, after its
    // message.
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
