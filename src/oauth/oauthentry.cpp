// oauth/oauthentry.cpp — the OAuth2 module's entry point: the only symbol the module exports.
// Everything else it calls of net/, trace/ and platform/ is the program's own (the program
// exports it), so the trace, the terminal filter and the signal state exist once per process.
#include "oauth/oauthentry.h"

namespace {

// Each step ends with its kind and the words said on the way, for the program to say.
OauthError authorize(const AuthorizeRequest& request) {
    return oauthEnded(oauthAuthorize(request));
}

OauthError accessToken(const std::string& user, int timeoutMs, bool cycling, Secret& access,
                       std::string& scope) {
    return oauthEnded(oauthAccessToken(user, timeoutMs, cycling, access, scope));
}

OauthError writeHeld(const std::string& user) {
    return oauthEnded(oauthWriteHeld(user));
}

constexpr OauthModuleTable kTable{kOauthModuleInterface, authorize, accessToken, writeHeld};

} // namespace

extern "C" __attribute__((visibility("default"))) const OauthModuleTable* quorbelOauthModule() {
    return &kTable;
}
