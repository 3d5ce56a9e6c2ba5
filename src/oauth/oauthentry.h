// oauth/oauthentry.h — the one entry point of the OAuth2 module (quorbel-oauth.so): the table
// of its functions, which the program looks up by name when a pass first needs OAuth2.
#pragma once

#include "oauth/oautherror.h"
#include "oauth/oauthflow.h"
#include "oauth/tokenrefresh.h"

#include <string>

// Raised whenever the table, or a type it passes, changes: a module of another build is then
// refused instead of being called with records it reads differently.
inline constexpr int kOauthModuleInterface = 4;

struct OauthModuleTable {
    int interface; // kOauthModuleInterface of the module's own build
    OauthError (*authorize)(const AuthorizeRequest& request);
    OauthError (*accessToken)(const std::string& user, int timeoutMs, bool cycling, Secret& access,
                              std::string& scope);
    OauthError (*writeHeld)(const std::string& user);
};

// The entry point's name, as the program looks it up.
inline constexpr const char* kOauthModuleEntry = "quorbelOauthModule";

// The module's table: static, for the whole run.
extern "C" const OauthModuleTable* quorbelOauthModule();
