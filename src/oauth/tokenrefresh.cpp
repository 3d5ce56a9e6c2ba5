// oauth/tokenrefresh.cpp — the token of a pass: read, refreshed, written, or kept in memory.
#include "oauth/tokenrefresh.h"

#include "oauth/grantreply.h"
#include "oauth/keyring.h"
#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "oauth/tokenstore.h"
#include "platform/trustedfile.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

namespace {

// Tokens newer than an account's file, which a pass of this run could not write: the next pass
// of that account writes them first.
struct HeldTokens {
    StoredToken token;
    Secret fileAccess;        // the access token the file held then: a file that holds another
                              // was written since (authorized again), and its tokens win
    bool refreshLost = false; // the file lacks the refresh token held here (it was rotated)
};

// By user: a receiver of every account (--all-accounts) holds each account's own, and one
// account's pass never drops or replaces another's, which may be the only copy of a rotated
// refresh token.
std::map<std::string, HeldTokens> heldTokens;

// The token endpoint not reached; its certificate is checked against what the token keeps.
OauthStatus reportUnreached(HttpFailure failure, const std::string& why, const StoredToken& token) {
    return grantTokenEndpointUnreached(
        failure, why,
        token.caFile.empty() ? " and the system's certificates"
                             : " and the CA file kept with the token, " + oauthShown(token.caFile));
}

// The certificates of the CA file kept with the token (--ca-file of the authorization) into
// `pem`, read once through the descriptor that was checked: it is trusted with the refresh
// token and the client secret, so it must be a regular file that nobody but the user or root
// may change, and a FIFO must not hold the pass (and the store's lock). Empty for the system's.
OauthStatus storedCertificates(const StoredToken& token, const std::string& storePath,
                               std::string& pem) {
    if (token.caFile.empty()) {
        return OauthStatus::ok;
    }
    int error = 0;
    TrustedFileProblem problem = trustedFileRead(token.caFile, kOauthCaFileLimit, pem, error);
    if (problem == TrustedFileProblem::none) {
        return OauthStatus::ok;
    }
    std::string path = oauthShown(token.caFile);
    std::string fix = problem == TrustedFileProblem::othersWrite
                          ? "let only its owner write it (chmod go-w " + path + "), or"
                      : problem == TrustedFileProblem::othersOwn
                          ? "copy it to a file of your own, then, naming the copy,"
                          : "put the CA certificates (PEM) back at that name, or";
    oauthSay(0,
             "Unable to use the certificates of --ca-file=%s : %s - that file was given when "
             "%s was authorized, and the token store %s names it for every refresh: %s "
             "authorize again with: %s\n",
             path.c_str(), trustedFileProblemText(problem, error).c_str(),
             oauthShown(token.user).c_str(), storePath.c_str(), fix.c_str(),
             storeAuthorizeCommand(token).c_str());
    return OauthStatus::caFile;
}

// Asks the token endpoint for a fresh access token. `renewed`: `token` holds one (and
// `rotated`: a new refresh token, kept where the store says). An endpoint that cannot be
// reached while the stored token is still valid is no failure: this pass goes on with it.
OauthStatus refreshToken(StoredToken& token, const HttpSettings& http, bool& renewed,
                         bool& rotated) {
    Secret refresh;
    if (token.refreshInKeyring) {
        OauthStatus status =
            keyringLookup(token.user, token.tokenEndpoint, http.timeoutMs, refresh);
        if (status != OauthStatus::ok) {
            return status;
        }
    } else {
        refresh = Secret(token.refresh.text());
    }
    std::string grantType = "refresh_token";
    std::vector<FormField> fields = {{"grant_type", &grantType, false},
                                     {"refresh_token", &refresh.text(), true},
                                     {"client_id", &token.clientId, false}};
    if (!token.clientSecret.empty()) {
        fields.push_back({"client_secret", &token.clientSecret.text(), true});
    }
    TokenReply reply;
    HttpFailure failure = HttpFailure::none;
    std::string why;
    ReplyShape shape = grantPostForTokens(token.tokenEndpoint, fields, http, reply, failure, why);
    if (failure == HttpFailure::stopped) {
        // Not even a token still valid serves: the run ends. Nothing came, so nothing changed.
        return OauthStatus::stopped;
    }
    if (failure != HttpFailure::none) {
        if (std::time(nullptr) < token.accessExpires) {
            // Still valid for a while: this pass goes on with it, the next tries again.
            dbgTrace("Refresh failed (%s); the access token is still valid\n", why.c_str());
            return OauthStatus::ok;
        }
        return reportUnreached(failure, why, token);
    }
    if (shape == ReplyShape::error) {
        oauthSay(0,
                 "   The token endpoint refused the refresh token of %s (%s) - authorize "
                 "again with: %s\n",
                 oauthShown(token.user).c_str(),
                 grantErrorWords(reply.error, reply.errorText).c_str(),
                 storeAuthorizeCommand(token).c_str());
        return OauthStatus::refreshRefused;
    }
    if (shape == ReplyShape::malformed) {
        oauthSay(0,
                 "   The token endpoint gave an answer quorbel cannot use: %s - try again; "
                 "if it stays so, authorize again with: %s\n",
                 why.c_str(), storeAuthorizeCommand(token).c_str());
        return OauthStatus::badAnswer;
    }
    token.access = std::move(reply.access);
    long lifetime = reply.expiresIn > 0 ? reply.expiresIn : kOauthDefaultLifetimeSeconds;
    token.accessExpires = static_cast<long long>(std::time(nullptr)) + lifetime;
    renewed = true;
    if (!reply.refresh.empty()) {
        // A rotated refresh token: the old one may be dead already (RFC 6749 section 6).
        dbgTrace("Refresh token rotated\n");
        rotated = true;
        if (token.refreshInKeyring) {
            return keyringStore(token.user, token.tokenEndpoint, reply.refresh, http.timeoutMs);
        }
        token.refresh = std::move(reply.refresh);
    }
    return OauthStatus::ok;
}

// What a write that failed for good costs: said once, when no later pass will write.
void reportLost(const std::string& path, int error, const StoredToken& token, bool refreshLost,
                bool runEnds) {
    const char* lead = runEnds ? "the receiver stops"
                               : "this pass logs in with the fresh access "
                                 "token";
    if (refreshLost) {
        oauthSay(error,
                 "   The token file %s cannot be written (%s) - %s, but the new refresh token "
                 "the token endpoint gave is lost, and the stored one may no longer be "
                 "taken: make room in that file system; if a later pass ends with status 52, "
                 "authorize again with: %s\n",
                 path.c_str(), storeWriteError(error).c_str(), lead,
                 storeAuthorizeCommand(token).c_str());
        return;
    }
    oauthSay(error,
             "   The token file %s cannot be written (%s) - %s; the fresh access token is not "
             "kept, and the stored refresh token serves the next pass: make room in that "
             "file system\n",
             path.c_str(), storeWriteError(error).c_str(), lead);
}

// Whether the tokens held in memory are still newer than the file `fromFile` read now: a
// file with another access token was written since, by an authorization or another program.
bool heldStillNewer(const std::string& user, const StoredToken& fromFile) {
    auto held = heldTokens.find(user);
    if (held == heldTokens.end()) {
        return false;
    }
    if (fromFile.access.text() != held->second.fileAccess.text()) {
        dbgTrace("The token file was written since: the tokens kept in memory are dropped\n");
        heldTokens.erase(held);
        return false;
    }
    return true;
}

void holdTokens(const std::string& user, StoredToken& token, Secret& fileAccess, bool refreshLost) {
    heldTokens.insert_or_assign(user,
                                HeldTokens{std::move(token), std::move(fileAccess), refreshLost});
}

} // namespace

OauthStatus oauthAccessToken(const std::string& user, int timeoutMs, bool cycling, Secret& access,
                             std::string& scope) {
    StoreSession session;
    StoredToken token;
    OauthStatus status = storeOpen(user, false, session);
    if (status == OauthStatus::ok) {
        status = storeRead(session, token);
    }
    if (status == OauthStatus::notAuthorized) {
        heldTokens.erase(user); // the file was removed: so were its tokens
        oauthSay(0,
                 "   No OAuth2 token is stored for %s - authorize once with: quorbel "
                 "--oauth2-authorize=PROVIDER --client-id=ID %s\n",
                 oauthShown(user).c_str(), oauthShown(user).c_str());
        return status;
    }
    if (status != OauthStatus::ok) {
        return status;
    }
    Secret fileAccess(token.access.text());
    bool unwritten = heldStillNewer(user, token);
    bool refreshLost = false;
    if (unwritten) {
        auto held = heldTokens.find(user);
        token = std::move(held->second.token);
        refreshLost = held->second.refreshLost;
        heldTokens.erase(held); // held again below when this write fails too
    }
    long long now = std::time(nullptr);
    bool due = token.accessExpires - now <= kOauthRefreshMarginSeconds;
    StoreReplacement replacement;
    int error = 0;
    if (due || unwritten) {
        error = storeReserve(session, kOauthStoreFileLimit, replacement);
    }
    if (due && error != 0 && now < token.accessExpires) {
        // Refreshed with no room to write, a rotated refresh token could be lost; the stored
        // access token still serves this pass, and a later pass refreshes.
        dbgTrace("No room for the token file (%s): the refresh waits, the access token is "
                 "still valid\n",
                 storeWriteError(error).c_str());
        due = false;
    }
    bool renewed = false;
    if (due) {
        dbgTrace("Access token expires in %lld seconds: refreshing\n", token.accessExpires - now);
        HttpSettings http;
        http.timeoutMs = timeoutMs;
        status = storedCertificates(token, session.path, http.caPem);
        bool rotated = false;
        if (status == OauthStatus::ok) {
            status = refreshToken(token, http, renewed, rotated);
        }
        refreshLost = refreshLost || (rotated && !token.refreshInKeyring);
        if (status != OauthStatus::ok) {
            if (unwritten && cycling) {
                holdTokens(user, token, fileAccess, refreshLost);
            }
            return status;
        }
    }
    scope = token.scope;
    access = Secret(token.access.text());
    if (!renewed && !unwritten) {
        return OauthStatus::ok;
    }
    error = storeCommit(session, replacement, token);
    if (error == 0) {
        if (unwritten) {
            oauthSay(0, "   The tokens of %s kept in memory are written to %s now\n",
                     oauthShown(user).c_str(), session.path.c_str());
        }
        return OauthStatus::ok;
    }
    if (!cycling) {
        reportLost(session.path, error, token, refreshLost, false);
        return OauthStatus::storeUnwritten;
    }
    holdTokens(user, token, fileAccess, refreshLost);
    if (unwritten) {
        // Said when they were first kept: the pass goes on as any other.
        dbgTrace("Token file still not written (%s): the tokens stay in memory\n",
                 storeWriteError(error).c_str());
        return OauthStatus::ok;
    }
    oauthSay(error,
             "   The token file %s cannot be written (%s) - this pass logs in with the fresh "
             "access token, and the tokens are kept in memory until a later pass of this "
             "receiver writes them: make room in that file system, and keep the receiver "
             "running until then\n",
             session.path.c_str(), storeWriteError(error).c_str());
    return OauthStatus::storeUnwritten;
}

OauthStatus oauthWriteHeld(const std::string& user) {
    auto found = heldTokens.find(user);
    if (found == heldTokens.end()) {
        return OauthStatus::ok;
    }
    // What is held ends with the run, however this ends.
    HeldTokens held = std::move(found->second);
    heldTokens.erase(found);
    StoreSession session;
    StoredToken fromFile;
    OauthStatus status = storeOpen(user, false, session);
    if (status == OauthStatus::stopped) {
        // The lock stayed with another pass through the grace.
        reportLost(session.path, EWOULDBLOCK, held.token, held.refreshLost, true);
        return OauthStatus::storeUnwritten;
    }
    if (status == OauthStatus::ok) {
        status = storeRead(session, fromFile);
    }
    if (status != OauthStatus::ok) {
        return OauthStatus::ok; // the file is gone or unsafe: it decides
    }
    if (fromFile.access.text() != held.fileAccess.text()) {
        dbgTrace("The token file was written since: the tokens kept in memory are dropped\n");
        return OauthStatus::ok;
    }
    StoreReplacement replacement;
    int error = storeCommit(session, replacement, held.token);
    if (error == 0) {
        oauthSay(0, "   The tokens of %s kept in memory are written to %s now\n",
                 oauthShown(user).c_str(), session.path.c_str());
        return OauthStatus::ok;
    }
    reportLost(session.path, error, held.token, held.refreshLost, true);
    return OauthStatus::storeUnwritten;
}
