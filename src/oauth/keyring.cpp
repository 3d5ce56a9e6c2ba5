// oauth/keyring.cpp — the refresh token in the Secret Service, through libsecret.
#include "oauth/keyring.h"

#include "oauth/oauthreport.h"

#include <libsecret/secret.h>

namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {"org.vorlane.quorbel.OAuth2",
                                         SECRET_SCHEMA_NONE,
                                         {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"token-endpoint", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

struct ErrorFree {
    GError* error = nullptr;
    ~ErrorFree() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

} // namespace

OauthStatus keyringStore(const std::string& user, const std::string& endpoint,
                         const Secret& refresh) {
    ErrorFree failure;
    std::string label = "quorbel OAuth2 refresh token for " + user;
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), refresh.text().c_str(), nullptr,
        &failure.error, "user", user.c_str(), "token-endpoint", endpoint.c_str(), nullptr);
    if (stored == FALSE) {
        oauthReport(
            "   The keyring did not take the refresh token (%s) - unlock the desktop "
            "keyring, or authorize without --oauth2-keyring to keep it in the token "
            "file\n",
            oauthShown(failure.error != nullptr ? failure.error->message : "no reason").c_str());
        return OauthStatus::keyring;
    }
    return OauthStatus::ok;
}

OauthStatus keyringLookup(const std::string& user, const std::string& endpoint, Secret& out) {
    ErrorFree failure;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &failure.error, "user", user.c_str(),
                                    "token-endpoint", endpoint.c_str(), nullptr);
    if (found == nullptr) {
        oauthReport("   The keyring gave no refresh token for %s (%s) - unlock the desktop "
                    "keyring, or authorize again with --oauth2-authorize\n",
                    user.c_str(),
                    failure.error != nullptr ? oauthShown(failure.error->message).c_str()
                                             : "none is stored");
        return OauthStatus::keyring;
    }
    std::string text = found;
    secret_password_free(found); // wipes it
    out.assign(text);
    return OauthStatus::ok;
}
