// tests/app/stubmodule.cpp — an OAuth2 module of another build: its entry point answers with
// an interface number the program does not speak, so the program must refuse it unused.
#include "oauth/oauthentry.h"

namespace {
constexpr OauthModuleTable kOther{kOauthModuleInterface + 1, nullptr, nullptr, nullptr};
} // namespace

extern "C" __attribute__((visibility("default"))) const OauthModuleTable* quorbelOauthModule() {
    return &kOther;
}
