// oauth/oauthflow.cpp — authorizing once (code with PKCE, or device), and the token of a pass.
#include "oauth/oauthflow.h"

#include "oauth/devicegrant.h"
#include "oauth/grantreply.h"
#include "oauth/keyring.h"
#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "oauth/pkce.h"
#include "oauth/provider.h"
#include "oauth/redirectlistener.h"
#include "oauth/tokenstore.h"
#include "platform/atomicfile.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Obtains a user's first tokens and hands them to the token store. The entry function resolves the
// provider, checks that tokens can be kept, runs the browser grant here or the device grant, and
// writes the result in a second, short store session. Each step answers with an OauthStatus, and
// the first that is not ok ends the run. Failures found here queue their words with oauthSay
// before the status is returned; the address to open and the final success line go straight to
// standard output.
constexpr int kMsPerSecond = 1000;

// Opens `url` in the desktop's browser when there is a desktop; never waits for it. The child
// is a grandchild of ours, so it is never left a zombie, and it gets no descriptor of ours.
void openBrowser(const std::string& url) {
    // Either variable is enough to try; with neither, the user relies on the address codeGrant has
    // already printed.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        return;
    }
    // The first child exits right after its own fork, so the waitpid below returns almost at once
    // however long the browser runs.
    pid_t child = ::fork();
    if (child == 0) {
        if (::fork() == 0) {
            // Without /dev/null on the standard streams, xdg-open's output would mix into the
            // terminal. If xdg-open cannot be started, execlp returns and _exit ends the process
            // without flushing stdio buffers copied from the parent.
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    // After a failed fork `child` is -1, and waitpid(-1) would wait for any child of the process.
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
}

// " (N requests to its port ... refused)" for the message of a wait that ran out, or "".
std::string refusedWords(int refused) {
    if (refused == 0) {
        return "";
    }
    // The leading blank lets the caller append this directly: 1 gives " (1 request to its port
    // without this authorization's state was refused)".
    return " (" + std::to_string(refused) + (refused == 1 ? " request" : " requests") +
           " to its port without this authorization's state " + (refused == 1 ? "was" : "were") +
           " refused)";
}

// The code grant: listener, the address shown, the one request, the exchange.
OauthStatus codeGrant(const AuthorizeRequest& request, const OauthProvider& provider,
                      const std::string& scope, const HttpSettings& http, TokenReply& out) {
    // Discovery can leave this endpoint empty, as it is optional in the metadata; finding out here
    // avoids opening a port for nothing.
    if (provider.authorizationEndpoint.empty()) {
        oauthSay(0,
                 "   The authorization server %s has no authorization endpoint - authorize "
                 "with --device\n",
                 oauthShown(provider.name).c_str());
        return OauthStatus::provider;
    }
    // The listener comes first because its port is part of the redirect address, which goes into
    // the URL.
    RedirectListener listener;
    std::string why;
    if (!redirectListen(listener, why)) {
        oauthSay(0,
                 "   No port on 127.0.0.1 for the browser's answer (%s) - authorize with "
                 "--device\n",
                 why.c_str());
        return OauthStatus::authorizeFailed;
    }
    // The state travels in the URL and must come back in the redirect. The verifier stays here
    // until the exchange; the URL carries only its hash.
    Secret verifier;
    Secret state;
    if (!pkceRandomText(kOauthVerifierBytes, verifier) ||
        !pkceRandomText(kOauthStateBytes, state)) {
        oauthSay(0, "   The system's random generator failed - try again\n");
        return OauthStatus::authorizeFailed;
    }
    // Kept in a variable because the token request must repeat exactly the redirect_uri of the
    // authorization request.
    std::string redirect = redirectAddress(listener);
    // An endpoint may already have a query: one ending in "/auth?t=1" continues with
    // "&response_type=code", one ending in "/auth" with "?response_type=code". The state and the
    // challenge are base64url, so they need no percent-encoding.
    std::string url = provider.authorizationEndpoint +
                      (provider.authorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
                      "response_type=code&client_id=" + pkceUrlEncode(request.clientId) +
                      "&redirect_uri=" + pkceUrlEncode(redirect) +
                      "&scope=" + pkceUrlEncode(scope) + "&state=" + state.text() +
                      "&code_challenge=" + pkceChallenge(verifier.text()) +
                      "&code_challenge_method=S256" + provider.authorizeExtras;
    // The hint is for a mail address; an account name without "@" is left out.
    if (request.user.find('@') != std::string::npos) {
        url += "&login_hint=" + pkceUrlEncode(request.user);
    }
    // The address is shown whole, since one cut by oauthShown's limit could not be opened.
    std::printf("Open this address in a browser to let quorbel use the mail of %s:\n%s\n",
                oauthShown(request.user).c_str(), oauthShownWhole(url).c_str());
    // When standard output is a pipe it is block-buffered, and the user would not see the address
    // during the wait.
    std::fflush(stdout);
    openBrowser(url);
    RedirectAnswer answer;
    // Requests with another state do not end this wait; they are only counted in `answer.refused`.
    RedirectOutcome outcome = redirectAwaitAnswer(
        listener, kOauthRedirectWaitSeconds * kMsPerSecond, state.text(), answer, why);
    switch (outcome) {
    case RedirectOutcome::code:
        break;
    case RedirectOutcome::denied:
        // These two errors are temporary, so they end as unreachable and not as a refusal by the
        // user.
        if (answer.error == "temporarily_unavailable" || answer.error == "server_error") {
            // RFC 6749 section 4.1.2.1: the redirect's way of saying 503 and 500.
            oauthSay(0,
                     "   The authorization server is unavailable for a while (%s%s%s) - try "
                     "quorbel --oauth2-authorize again later\n",
                     oauthShown(answer.error).c_str(), answer.errorText.empty() ? "" : ": ",
                     oauthShown(answer.errorText).c_str());
            return OauthStatus::unreachable;
        }
        oauthSay(0,
                 "   The authorization was refused (%s%s%s) - run quorbel --oauth2-authorize "
                 "again and allow the access\n",
                 oauthShown(answer.error).c_str(), answer.errorText.empty() ? "" : ": ",
                 oauthShown(answer.errorText).c_str());
        return OauthStatus::authorizeFailed;
    case RedirectOutcome::timedOut:
        oauthSay(0,
                 "   No answer from the browser within %d seconds%s - run quorbel "
                 "--oauth2-authorize again, or use --device\n",
                 kOauthRedirectWaitSeconds, refusedWords(answer.refused).c_str());
        return OauthStatus::authorizeFailed;
    // In the malformed case the state matched but the parameters were unusable; in the failed case
    // polling or accepting broke down.
    case RedirectOutcome::malformed:
    case RedirectOutcome::failed:
        oauthSay(0,
                 "   The browser's answer cannot be used (%s) - run quorbel "
                 "--oauth2-authorize again\n",
                 why.c_str());
        return OauthStatus::authorizeFailed;
    }
    // The fields hold pointers to the strings, not copies, so `grantType`, `redirect`, `answer`,
    // `verifier` and `request` must all outlive the post below.
    std::string grantType = "authorization_code";
    std::vector<FormField> fields = {{"grant_type", &grantType, false},
                                     {"code", &answer.code.text(), true},
                                     {"redirect_uri", &redirect, false},
                                     {"client_id", &request.clientId, false},
                                     {"code_verifier", &verifier.text(), true}};
    // A public client sends no client_secret at all, not an empty one; the code_verifier still
    // ties the exchange to this run.
    if (!request.clientSecret.empty()) {
        fields.push_back({"client_secret", &request.clientSecret.text(), true});
    }
    HttpFailure failure = HttpFailure::none;
    ReplyShape shape = grantPostForTokens(provider.tokenEndpoint, fields, http, out, failure, why);
    // Transport is judged before the shape, which matters only once an answer has come.
    if (failure != HttpFailure::none) {
        return grantTokenEndpointUnreached(failure, why, " and --ca-file");
    }
    // A refusal the server put in words points to the client's settings, while an unusable answer
    // is a protocol failure with a status of its own.
    if (shape == ReplyShape::error) {
        oauthSay(0,
                 "   The token endpoint refused the code: %s - check --client-id (and "
                 "--client-secret where the provider wants one), then authorize again\n",
                 grantErrorWords(out.error, out.errorText).c_str());
        return OauthStatus::authorizeFailed;
    }
    if (shape == ReplyShape::malformed) {
        oauthSay(0, "   The token endpoint gave an answer quorbel cannot use: %s\n", why.c_str());
        return OauthStatus::badAnswer;
    }
    return OauthStatus::ok;
}

// Keeps the refresh token where the store says: the keyring or the file.
OauthStatus keepRefresh(StoredToken& token, Secret refresh, int timeoutMs) {
    // On this path `token.refresh` stays empty, so the token file gets only the flag that the
    // keyring has it.
    if (token.refreshInKeyring) {
        return keyringStore(token.user, token.tokenEndpoint, refresh, timeoutMs);
    }
    token.refresh = std::move(refresh);
    return OauthStatus::ok;
}

// The token file's name for `user` must fit its folder's file system with the hidden name it is
// replaced through (atomicReplace's), or the grant's tokens would be lost after the user's work.
OauthStatus checkStoreName(const std::string& user) {
    std::string folder = storeFolder();
    // The temporary name is the longer one, so it decides: with a limit of 255 and an extra of 10,
    // a name of 245 bytes passes and one of 246 is refused.
    std::size_t longest = storeFileName(user).size() + kAtomicReplaceNameExtra;
    // The nearest folder that is there: the store's own may not be made yet.
    long limit = -1;
    // For "/a/b/c" this asks about "/a/b/c", then "/a/b", then "/a", and stops at the first answer
    // or when the path is empty.
    for (std::string at = folder; limit < 0 && !at.empty();) {
        limit = ::pathconf(at.c_str(), _PC_NAME_MAX);
        std::size_t slash = at.rfind('/');
        at.resize(slash == std::string::npos ? 0 : slash);
    }
    // pathconf also gives -1 when it knows no limit, so NAME_MAX stands in for both cases.
    if (limit < 0) {
        limit = NAME_MAX;
    }
    if (longest > static_cast<std::size_t>(limit)) {
        oauthSay(0,
                 "   The user name %s is too long for the name of its token file (%zu bytes "
                 "with the name it is written through; the token folder %s takes %ld) - "
                 "quorbel cannot keep tokens for it\n",
                 oauthShown(user).c_str(), longest, oauthShown(folder).c_str(), limit);
        return OauthStatus::storeUnsafe;
    }
    return OauthStatus::ok;
}

} // namespace

// Neither keyringStore nor storeWrite is called before a grant with a refresh token is in hand, so
// a failed grant does not replace tokens stored earlier.
OauthStatus oauthAuthorize(const AuthorizeRequest& request) {
    HttpSettings http{request.caFile, request.timeoutMs};
    OauthProvider provider;
    OauthStatus status = providerFind(request.provider, http, provider);
    if (status != OauthStatus::ok) {
        return status;
    }
    // Where the tokens are to go is checked before the user spends time in the browser or
    // enters a code, but the store is not held locked meanwhile: a receiver's pass must not wait
    // for the user.
    status = checkStoreName(request.user);
    // The probe's scope ends with this block, before the grant starts.
    if (status == OauthStatus::ok) {
        StoreSession probe;
        status = storeOpen(request.user, true, probe);
    }
    if (status == OauthStatus::ok && request.keyring) {
        status = keyringCheck(request.user, provider.tokenEndpoint, request.timeoutMs);
    }
    if (status != OauthStatus::ok) {
        return status;
    }
    std::string scope = request.scope.empty() ? provider.scope : request.scope;
    TokenReply reply;
    // Both grants fill the same reply, so everything after this point is common to them.
    status = request.device
                 ? deviceGrant(provider, request.clientId, request.clientSecret, scope, http, reply)
                 : codeGrant(request, provider, scope, http, reply);
    if (status != OauthStatus::ok) {
        return status;
    }
    if (reply.refresh.empty()) {
        oauthSay(0,
                 "   The grant holds no refresh token, so quorbel could not renew the access "
                 "after it expires: %s (scope asked for: %s)\n",
                 provider.refreshHint.c_str(), oauthShown(scope).c_str());
        return OauthStatus::noRefreshToken;
    }
    StoredToken token;
    token.user = request.user;
    token.provider = provider.name;
    token.tokenEndpoint = provider.tokenEndpoint;
    token.clientId = request.clientId;
    // The request is const and stays the caller's, so its secret is copied, while the reply's
    // tokens are moved.
    token.clientSecret = Secret(request.clientSecret.text());
    token.scope = scope;
    token.caFile = request.caFile;
    token.access = std::move(reply.access);
    // A missing or non-positive lifetime falls back to the default. The expiry is kept as absolute
    // time so that later runs can compare it with their clock: 3600 seconds received at 1000000
    // gives 1003600.
    long lifetime = reply.expiresIn > 0 ? reply.expiresIn : kOauthDefaultLifetimeSeconds;
    token.accessExpires = static_cast<long long>(std::time(nullptr)) + lifetime;
    token.refreshInKeyring = request.keyring;
    token.device = request.device;
    // `token.scope` holds the scope in effect either way; this flag keeps apart one the user chose
    // and the provider's default.
    token.scopeGiven = !request.scope.empty();
    // Opened anew, since the store may have changed while the user was busy; this session spans
    // both writes below.
    StoreSession session;
    status = storeOpen(request.user, true, session);
    if (status == OauthStatus::ok) {
        // The refresh token goes first: if the keyring fails, no file is written that claims the
        // keyring holds it.
        status = keepRefresh(token, std::move(reply.refresh), request.timeoutMs);
    }
    if (status == OauthStatus::ok) {
        status = storeWrite(session, token);
    }
    if (status == OauthStatus::ok) {
        std::printf("Authorized: the tokens of %s are stored in %s\n",
                    oauthShown(request.user).c_str(), session.path.c_str());
    }
    return status;
}
