// oauth/provider.cpp — the built-in providers and RFC 8414 discovery.
#include "oauth/provider.h"

#include "oauth/jsonfield.h"
#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"

namespace {

// Resolves the word the user gave to a set of endpoints, a default scope and hints. A built-in
// name is answered from a constant table without network use; anything else must be an https
// address, whose metadata is fetched and checked before it is accepted. The result is assembled in
// a local provider and copied out only on success, so a failed search leaves the caller's object
// as it was.
struct BuiltIn {
    const char* name;
    const char* authorization;
    const char* token;
    const char* device;
    const char* scope;
    // Appended unchanged to the end of the authorization URL, so a value that is not empty must
    // begin with "&".
    const char* extras;
    const char* refreshHint;
};

// Google gives a refresh token only for access_type=offline, and again only with a fresh
// consent; Microsoft only for the offline_access scope.
constexpr BuiltIn kBuiltIns[] = {
    {"google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "https://oauth2.googleapis.com/device/code",
     "https://mail.google.com/", "&access_type=offline&prompt=consent",
     "Google gives one only with a fresh consent: remove quorbel's access at "
     "https://myaccount.google.com/permissions and authorize again"},
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://outlook.office.com/POP.AccessAsUser.All "
     "https://outlook.office.com/IMAP.AccessAsUser.All "
     "https://outlook.office.com/SMTP.Send offline_access",
     "", "the scope must include offline_access"},
};

// Tried in this order; the second is asked only when the first answers with a status other than
// 200.
constexpr const char* kWellKnown[] = {"/.well-known/oauth-authorization-server",
                                      "/.well-known/openid-configuration"};

bool isHttps(const std::string& url) {
    return url.rfind("https://", 0) == 0 && url.size() > 8;
}

// Reads one metadata document. False with `why` when it is not usable.
bool readMetadata(const std::string& body, const std::string& base, OauthProvider& out,
                  std::string& why) {
    // With exceptions switched off by the last argument, bad JSON comes back as a discarded value.
    // Arrays and plain values are refused too, as the fields are looked up by name.
    nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        why = "its metadata is not a JSON object";
        return false;
    }
    // RFC 8414 section 3.3: metadata that names another issuer is not this server's.
    std::string issuer;
    if (jsonString(object, "issuer", issuer)) {
        // `base` has already lost its trailing slashes, so the issuer must lose its own for the
        // two to compare equal.
        while (!issuer.empty() && issuer.back() == '/') {
            issuer.pop_back();
        }
        if (issuer != base) {
            why = "its metadata names another issuer (" + oauthShown(issuer) + ")";
            return false;
        }
    }
    // The one endpoint that must be there, since both grants end in a request to it.
    if (!jsonString(object, "token_endpoint", out.tokenEndpoint) || !isHttps(out.tokenEndpoint)) {
        why = "its metadata names no https token_endpoint";
        return false;
    }
    // These two are optional, so the results are not checked; codeGrant tests for an empty
    // authorization endpoint itself.
    jsonString(object, "authorization_endpoint", out.authorizationEndpoint);
    jsonString(object, "device_authorization_endpoint", out.deviceEndpoint);
    // An absent endpoint is fine, but one that is named must be https, even if this run would not
    // use it.
    if ((!out.authorizationEndpoint.empty() && !isHttps(out.authorizationEndpoint)) ||
        (!out.deviceEndpoint.empty() && !isHttps(out.deviceEndpoint))) {
        why = "its metadata names an endpoint that is not https";
        return false;
    }
    return true;
}

} // namespace

OauthStatus providerFind(const std::string& word, const HttpSettings& http, OauthProvider& out) {
    // Names match exactly, so "Google" is not found here and then fails the https test below.
    for (const BuiltIn& entry : kBuiltIns) {
        if (word == entry.name) {
            out = OauthProvider{entry.name,  entry.authorization, entry.token,      entry.device,
                                entry.scope, entry.extras,        entry.refreshHint};
            return OauthStatus::ok;
        }
    }
    if (!isHttps(word)) {
        oauthSay(0,
                 "   --oauth2-authorize=%s names no provider: use google, microsoft or the "
                 "https address of an authorization server\n",
                 oauthShown(word).c_str());
        return OauthStatus::provider;
    }
    std::string base = word;
    // Without this, joining the path would give a double slash, and the issuer comparison would
    // fail.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    std::string why;
    for (const char* path : kWellKnown) {
        HttpReply reply;
        HttpFailure failure = httpGet(base + path, http, reply, why);
        // A transport failure ends the search at once, as the second path is on the same server.
        if (failure != HttpFailure::none) {
            oauthSay(0,
                     "   The authorization server %s cannot be reached (%s) - check the "
                     "address, the network and --ca-file\n",
                     oauthShown(base).c_str(), oauthShown(why).c_str());
            return OauthStatus::unreachable;
        }
        if (reply.status != 200) {
            // Overwritten on each round: after a 404 and then a 500, the final message names HTTP
            // 500.
            why = "it publishes no metadata (HTTP " + std::to_string(reply.status) + ")";
            continue;
        }
        OauthProvider found;
        found.name = base;
        // Discovered servers get only this generic scope; mail scopes must come from the user's
        // own scope setting.
        found.scope = "offline_access";
        found.refreshHint = "the scope must include offline_access (or what the server asks "
                            "for in its place)";
        // A 200 with unusable metadata is final; the other path is not tried after it.
        if (!readMetadata(reply.body, base, found, why)) {
            oauthSay(0, "   The authorization server %s cannot be used: %s\n",
                     oauthShown(base).c_str(), why.c_str());
            return OauthStatus::badAnswer;
        }
        out = found;
        return OauthStatus::ok;
    }
    // Reached only when both paths answered with something other than 200, so `why` is set.
    oauthSay(0, "   The authorization server %s cannot be used: %s at %s or %s\n",
             oauthShown(base).c_str(), why.c_str(), kWellKnown[0], kWellKnown[1]);
    return OauthStatus::provider;
}
