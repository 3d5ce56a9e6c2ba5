// app/allaccounts.cpp — the accounts of the file side by side, a thread each, and their listing.
#include "app/allaccounts.h"

#include "app/cycle.h"
#include "app/exitkind.h"
#include "app/runlock.h"
#include "app/serverwords.h"
#include "trace/tracelog.h"
#include "platform/consolelines.h"
#include "platform/datetext.h"
#include "platform/termtext.h"
#include "platform/wakesignal.h"
#include "report/failure.h"
#include "store/lastpass.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <vector>

namespace {

// Starts every account of the accounts file one after the other on the calling thread, then gives
// each one that started a thread of its own running quorbelCycle, joins them all and folds their
// codes into one. The threads share no result slot: each writes only the element of the results
// vector that its Served points to, and the vector is read after the joins. The listing is
// separate: it loads the note of each account's last pass and prints one line for it, starting no
// thread.
std::string prefixOf(const AccountSettings& account) {
    return "[" + termShown(account.name) + "] ";
}

// What an account's thread serves, and where its code goes.
struct Served {
    std::string prefix;
    QuorbelRun* run = nullptr;
    QuorbelExit* result = nullptr;
};

// The argument must stay valid until the thread is joined, as must the run and the result slot it
// points to. The prefix is set before the cycle starts, so that what the cycle prints carries the
// account's name.
void* serveAccount(void* argument) {
    Served& served = *static_cast<Served*>(argument);
    consoleLinesSetPrefix(served.prefix);
    wakeThreadBegin();
    *served.result = quorbelCycle(*served.run);
    consoleLinesEndThread();
    return nullptr;
}

// The run's code from each account's, in file order.
QuorbelExit overallCode(const std::vector<QuorbelExit>& results, bool check) {
    if (check) {
        bool newMail = false;
        for (QuorbelExit rc : results) {
            // Under --check, "no new mail" is an answer and not a failure, so it does not end the
            // search. Codes 1, 0, 1 give 0; codes 0, kExitLock, 1 give kExitLock, although the
            // first account has mail.
            if (rc != kExitOk && rc != kExitNoNewMail) {
                return rc;
            }
            newMail = newMail || rc == kExitOk;
        }
        return newMail ? kExitOk : kExitNoNewMail;
    }
    for (QuorbelExit rc : results) {
        if (rc != kExitOk) {
            return rc;
        }
    }
    return kExitOk;
}

} // namespace

QuorbelExit allAccountsRun(QuorbelRun& base, AccountsFile& file) {
    consoleLinesInstall();
    std::size_t count = file.accounts.size();
    std::vector<std::unique_ptr<QuorbelRun>> runs(count);
    // A slot keeps kExitOk only until a failed start-up, a failed thread creation or the account's
    // thread overwrites it.
    std::vector<QuorbelExit> results(count, kExitOk);
    bool banner = !base.options.quiet && !base.options.check;
    if (banner) {
        // Only the text before the first "[ " is printed here; without that mark find gives npos
        // and substr keeps the whole text.
        std::fputs(startupBannerText(0).substr(0, startupBannerText(0).find("[ ")).c_str(),
                   stdout);
    }
    // One after the other, here: a prompt for a password has the terminal to itself.
    for (std::size_t i = 0; i < count; ++i) {
        AccountSettings& account = file.accounts[i];
        consoleLinesSetPrefix(prefixOf(account));
        auto run = std::make_unique<QuorbelRun>();
        run->accountsFile = file.path;
        std::optional<QuorbelExit> ended =
            startupAccount(account, QuorbelMode::receive, base.commandLineOptions, false, *run);
        // Wiped whether or not the start-up succeeded, so the caller's `file` no longer holds the
        // passwords afterwards.
        account.password.wipe();
        run->options.allAccounts = true; // each keeps its account's lock for the run
        if (ended.has_value()) {
            // runs[i] stays null, which is how the thread loop below knows to skip this account.
            results[i] = *ended;
            continue;
        }
        if (banner) {
            std::printf("[ Startup Complete - New mail scan every %ld seconds ]\n",
                        static_cast<long>(run->cycleSeconds));
        }
        runs[i] = std::move(run);
    }
    consoleLinesSetPrefix("");
    consoleLinesHoldPartial();
    dbgTrace("Serving %zu accounts side by side\n", count);

    // Sized once and never grown: the threads hold pointers to its elements, which a reallocation
    // would leave dangling.
    std::vector<Served> served(count);
    std::vector<pthread_t> threads;
    for (std::size_t i = 0; i < count; ++i) {
        if (runs[i] == nullptr) {
            continue;
        }
        served[i] = Served{prefixOf(file.accounts[i]), runs[i].get(), &results[i]};
        pthread_t thread{};
        int error = ::pthread_create(&thread, nullptr, serveAccount, &served[i]);
        // pthread_create returns its error number instead of setting errno, hence strerror(error).
        if (error != 0) {
            consoleLinesSetPrefix(served[i].prefix);
            reportFailure("No thread could be started for the account (%s) - end other programs "
                          "or serve fewer accounts in one process\n",
                          std::strerror(error));
            consoleLinesSetPrefix("");
            results[i] = kExitSocket;
            continue;
        }
        threads.push_back(thread);
    }
    // The joins must come before any return, since runs, served and results are locals that the
    // threads use.
    for (pthread_t thread : threads) {
        ::pthread_join(thread, nullptr);
    }
    // A stop takes precedence over the collected codes, even that of an account whose start-up
    // failed.
    if (wakeStopRequested()) {
        dbgTrace("Stopped by SIGTERM - every account ended\n");
        return kExitOk;
    }
    return overallCode(results, base.options.check);
}

std::string accountsListLine(const AccountSettings& account, const LastPass* lastPass) {
    std::string line = prefixOf(account) + termShown(account.user) + " at " +
                       termShown(account.server);
    line += account.cycleSeconds > 0
                ? ", every " + std::to_string(account.cycleSeconds) + " seconds"
                : ", one pass";
    if (lastPass == nullptr) {
        return line + ": no pass yet";
    }
    line += ": last pass " + localDateText(static_cast<std::time_t>(lastPass->when)) + ", " +
            std::to_string(lastPass->filed) + (lastPass->filed == 1 ? " message" : " messages") +
            " filed, ";
    QuorbelExit rc = static_cast<QuorbelExit>(lastPass->status);
    if (rc == kExitOk) {
        return line + "status 0 (ok)";
    }
    // exitKindOf answers permanent for a code its table lacks, so an unknown status in the note
    // reads as one that needs the user.
    bool passing = exitKindOf(rc) == ExitKind::passing;
    return line + "status " + std::to_string(lastPass->status) +
           (passing ? " (failed, passing: it may go well next time)"
                    : " (failed, permanent: it needs you - see quorbel(1), EXIT STATUS)");
}

QuorbelExit accountsList(const AccountsFile& file) {
    for (const AccountSettings& account : file.accounts) {
        // The note lies beside the account's record, named by the same key.
        QuorbelRun named;
        named.serverWordText = account.server;
        std::string why;
        // Judged as the file was read.
        readServerWord(account.server, named.serverWord, named.imapMailbox, why);
        LastPass pass;
        bool found = lastPassLoad(startupMailDir(account.mailDir), runAccountKey(named),
                                  account.user, pass);
        std::printf("%s\n", accountsListLine(account, found ? &pass : nullptr).c_str());
    }
    return kExitOk;
}
