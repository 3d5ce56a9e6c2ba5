// app/oauthlogin.cpp — quorbel's OAuth2 hooks: options, the authorize command, the token.
#include "app/oauthlogin.h"

#include "app/exitof.h"
#include "app/oauthmodule.h"
#include "app/passwordcommand.h"
#include "oauth/oauthflow.h"
#include "oauth/oauthstatus.h"
#include "platform/termtext.h"
#include "platform/trustedfile.h"
#include "report/failure.h"
#include "suitelimits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Accounts served side by side take their tokens one at a time: the module is loaded once, and
// its library set-up (libcurl, GLib), its tokens held in memory and its token files are not
// made for two threads at once. A token endpoint answers within kOauthHttpTimeoutMs, which
// bounds the wait of the others.
std::mutex moduleLock;

// A step of the OAuth2 module, its words said once (traced already by the module), as its exit
// status.
QuorbelExit oauthSaid(const OauthError& ended) {
    reportWords("", ended.words);
    return exitOf(ended);
}

bool hasAuthorizeOption(const QuorbelOptions& o) {
    return !o.clientId.empty() || o.clientSecretAsked || !o.clientSecretCommand.empty() ||
           !o.oauth2Scope.empty() || o.device || o.oauth2Keyring;
}

// One line from `fd`, without its line end; echo off while a terminal is read.
bool readSecretLine(int fd, std::string& out) {
    termios saved{};
    bool terminal = ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        std::fputs("Client secret: ", stdout);
        std::fflush(stdout);
    }
    out.clear();
    char c = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, &c, 1)) == 1 && c != '\n') {
        out += c;
    }
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputs("\n", stdout);
    }
    if (!out.empty() && out.back() == '\r') {
        out.pop_back();
    }
    return !out.empty();
}

// The client secret as the options say: none, typed (or piped into standard input), or from
// a command. False after the message.
bool clientSecret(const QuorbelOptions& options, int timeoutMs, std::string& secret) {
    std::string why;
    if (!options.clientSecretCommand.empty()) {
        if (!passwordCommandRun(options.clientSecretCommand, timeoutMs, secret, why)) {
            reportFailure("   The client secret command gave no secret (%s) - check "
                          "--client-secret-command\n",
                          why.c_str());
            return false;
        }
        return true;
    }
    if (!options.clientSecretAsked) {
        return true;
    }
    if (!readSecretLine(0, secret)) {
        reportFailure("   No client secret was read from standard input - type it after the "
                      "prompt, or pipe it in\n");
        return false;
    }
    return true;
}

// `path` from the root; as given when it cannot be resolved (the HTTP library then says why).
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// --ca-file of an authorization is kept with the tokens and trusted with the refresh token at
// every refresh, so it gets the checks of a kept one before anything is sent: a regular file,
// opened without waiting, that nobody but the user or root may change.
QuorbelExit checkKeptCaFile(const std::string& path) {
    if (path.empty()) {
        return kExitOk;
    }
    std::string text;
    int error = 0;
    TrustedFileProblem problem = trustedFileRead(path, kOauthCaFileLimit, text, error);
    if (problem == TrustedFileProblem::none) {
        return kExitOk;
    }
    reportFailure("Unable to use the certificates of --ca-file=%s : %s - give a file of CA "
                  "certificates (PEM) that nobody but you or root may change: quorbel keeps its "
                  "name with the tokens and trusts it at every refresh\n",
                  termShown(path).c_str(), trustedFileProblemText(problem, error).c_str());
    return kExitCaFile;
}

} // namespace

bool oauthOptionsFitLogin(const QuorbelOptions& options, const ServerWord& server,
                          std::string& why) {
    if (hasAuthorizeOption(options)) {
        why = "--client-id, --client-secret, --client-secret-command, --oauth2-scope, --device "
              "and --oauth2-keyring are for authorizing: give them with --oauth2-authorize";
        return false;
    }
    if (!options.oauth2) {
        return true;
    }
    AuthMechanism auth = options.auth;
    if (auth != AuthMechanism::automatic && auth != AuthMechanism::xoauth2 &&
        auth != AuthMechanism::oauthbearer) {
        why = "--oauth2 logs in with a token: use it with --auth=xoauth2, --auth=oauthbearer or "
              "no --auth";
        return false;
    }
    if (!options.passwordCommand.empty()) {
        why = "give --oauth2 or --password-command, not both: either one gives the token";
        return false;
    }
    if (!server.urlForm) {
        why = "--oauth2 over the bare host would send the token readable on the network: give "
              "the server as pop3://, pop3s://, smtp:// or smtps://";
        return false;
    }
    return true;
}

QuorbelExit oauthAuthorizeCommand(const QuorbelOptions& options, int wordCount, char* const* words,
                                  int timeoutMs, std::string& why) {
    if (wordCount != 1) {
        why = "--oauth2-authorize takes one word after the options: the user name of the "
              "account";
        return kExitUsage;
    }
    if (options.clientId.empty()) {
        why = "--oauth2-authorize needs --client-id=ID: the id of the client you registered "
              "with the provider";
        return kExitUsage;
    }
    if (options.oauth2 || !options.passwordCommand.empty() || options.keep ||
        !options.fingerprint.empty() || options.auth != AuthMechanism::automatic) {
        why = "--oauth2-authorize takes only --ca-file, --timeout and the authorize options "
              "--client-id, --client-secret, --client-secret-command, --oauth2-scope, --device "
              "and --oauth2-keyring";
        return kExitUsage;
    }
    if (options.clientSecretAsked && !options.clientSecretCommand.empty()) {
        why = "give --client-secret=- or --client-secret-command, not both";
        return kExitUsage;
    }
    AuthorizeRequest request;
    request.provider = options.oauth2Authorize;
    request.clientId = options.clientId;
    request.scope = options.oauth2Scope;
    request.user = words[0];
    // Kept in the token file for the refreshes, which may run from another folder.
    request.caFile = absolutePath(options.caFile);
    request.timeoutMs = timeoutMs;
    request.device = options.device;
    request.keyring = options.oauth2Keyring;
    if (QuorbelExit rc = checkKeptCaFile(request.caFile); rc != kExitOk) {
        return rc;
    }
    // Before the client secret is asked for: without the module it would be typed in vain.
    const OauthModuleTable* oauth = nullptr;
    if (QuorbelExit rc = oauthModuleTable(oauth); rc != kExitOk) {
        return rc;
    }
    std::string secret;
    bool read = clientSecret(options, timeoutMs, secret);
    // Into the self-wiping holder on every path, a part read before a failure too.
    request.clientSecret.assign(secret);
    if (!read) {
        return kExitOauthDenied;
    }
    return oauthSaid(oauth->authorize(request));
}

QuorbelExit oauthPassToken(const std::string& user, int timeoutMs, bool cycling, Secret& secret,
                           std::string& scope) {
    std::lock_guard<std::mutex> one(moduleLock);
    const OauthModuleTable* oauth = nullptr;
    if (QuorbelExit rc = oauthModuleTable(oauth); rc != kExitOk) {
        return rc;
    }
    Secret access;
    OauthError ended = oauth->accessToken(user, timeoutMs, cycling, access, scope);
    if (ended.kind == OauthStatus::ok || ended.kind == OauthStatus::storeUnwritten) {
        secret = std::move(access);
    }
    return oauthSaid(ended);
}

QuorbelExit oauthRunEnd(const std::string& user) {
    std::lock_guard<std::mutex> one(moduleLock);
    const OauthModuleTable* oauth = nullptr;
    if (QuorbelExit rc = oauthModuleTable(oauth); rc != kExitOk) {
        return rc;
    }
    return oauthSaid(oauth->writeHeld(user));
}

QuorbelExit oauthReportRejected(const std::string& user, const std::string& scope) {
    std::string shownUser;
    std::string shownScope;
    termAppendShown(shownUser, user);
    termAppendShown(shownScope, scope);
    reportFailure("   The server refused the fresh OAuth2 token of %s: its scope (%s) may not "
                  "cover this service, or the account may not allow OAuth2 logins - check the "
                  "account's settings, or authorize again with --oauth2-scope\n",
                  shownUser.c_str(), shownScope.c_str());
    return kExitOauthRejected;
}
