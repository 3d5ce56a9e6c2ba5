// app/passsecret.cpp — the server settings and the secret of a pass.
#include "app/passsecret.h"

#include "app/oauthlogin.h"
#include "app/passwordcommand.h"
#include "platform/wakesignal.h"
#include "report/failure.h"

#include <string>

ServerSettings serverSettingsOf(const QuorbelRun& run) {
    ServerSettings server;
    server.word = run.serverWord;
    server.host = run.host;
    server.bareAddress = run.server;
    server.addresses = run.addresses;
    server.tls.caFile = run.options.caFile;
    server.tls.fingerprint = run.options.fingerprint;
    server.tls.timeoutMs = run.timeoutMs;
    server.timeoutMs = run.timeoutMs;
    return server;
}

QuorbelExit passSecret(const QuorbelRun& run, Secret& secret, std::string& scope) {
    // The sources have a fixed order: --oauth2 wins over --password-command, which wins over the
    // password held in the run. `scope` is handed on only in the first case; the other two leave
    // it as the caller passed it.
    if (run.options.oauth2) {
        bool cycling = run.mode == QuorbelMode::receive && run.cycleSeconds != 0;
        return oauthPassToken(run.user, run.options.timeoutSeconds * 1000, cycling, secret, scope);
    }
    if (run.options.passwordCommand.empty()) {
        // The run is const and keeps its own password, so a later pass can take it again.
        secret = Secret(run.password.text());
        return kExitOk;
    }
    std::string why;
    std::string given;
    if (!passwordCommandRun(run.options.passwordCommand, run.timeoutMs, given, why)) {
        // SIGTERM makes the command fail too; blaming --password-command for that would mislead
        // the user, so only the code is returned.
        if (wakeStopRequested()) {
            return kExitPasswordCommand; // stopped: the run ends on it and says so
        }
        reportFailure("   The password command gave no password (%s) - nothing was sent; check "
                      "--password-command\n",
                      why.c_str());
        return kExitPasswordCommand;
    }
    secret.assign(given);
    return kExitOk;
}
