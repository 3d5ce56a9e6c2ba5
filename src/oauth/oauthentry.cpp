// oauth/oauthentry.cpp — the OAuth2 module's entry point: the only symbol the module exports.
// Everything else it calls of net/, msgindex/ and platform/ is the program's own (the program
// exports it), so the trace, the terminal filter and the signal state exist once per process.
#include "oauth/oauthentry.h"

namespace {
constexpr OauthModuleTable kTable{kOauthModuleInterface, oauthAuthorize, oauthAccessToken,
                                  oauthWriteHeld};
} // namespace

extern "C" __attribute__((visibility("default"))) const OauthModuleTable* quorbelOauthModule() {
    return &kTable;
}
