// oauth/devicegrant.cpp — the device authorization grant (RFC 8628).
#include "oauth/devicegrant.h"

#include "oauth/oauthreport.h"
#include "platform/sleep.h"
#include "suitelimits.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::uint32_t kMsPerSecond = 1000;

OauthStatus reportUnreached(const std::string& what, HttpFailure failure, const std::string& why) {
    oauthReport("   The %s %s (%s) - check the network%s, then try again\n", what.c_str(),
                failure == HttpFailure::slow ? "did not answer in time" : "cannot be reached",
                oauthShown(why).c_str(), failure == HttpFailure::untrusted ? " and --ca-file" : "");
    return OauthStatus::unreachable;
}

OauthStatus requestCode(const OauthProvider& provider, const std::string& clientId,
                        const Secret& clientSecret, const std::string& scope,
                        const HttpSettings& http, DeviceReply& device) {
    std::vector<FormField> fields = {{"client_id", &clientId, false}, {"scope", &scope, false}};
    if (!clientSecret.empty()) {
        fields.push_back({"client_secret", &clientSecret.text(), true});
    }
    HttpReply reply;
    std::string why;
    HttpFailure failure = httpPostForm(provider.deviceEndpoint, fields, http, reply, why);
    if (failure != HttpFailure::none) {
        return reportUnreached("device authorization endpoint", failure, why);
    }
    ReplyShape shape = grantReadDevice(reply.status, reply.body, device, why);
    explicit_bzero(reply.body.data(), reply.body.size());
    if (shape == ReplyShape::error) {
        oauthReport("   The authorization server refused to start the device grant: %s%s%s - "
                    "check --client-id and --oauth2-scope\n",
                    oauthShown(device.error).c_str(), device.errorText.empty() ? "" : ", ",
                    oauthShown(device.errorText).c_str());
        return OauthStatus::authorizeFailed;
    }
    if (shape == ReplyShape::malformed) {
        oauthReport("   The device authorization endpoint gave an answer quorbel cannot use: %s\n",
                    why.c_str());
        return OauthStatus::badAnswer;
    }
    return OauthStatus::ok;
}

} // namespace

OauthStatus deviceGrant(const OauthProvider& provider, const std::string& clientId,
                        const Secret& clientSecret, const std::string& scope,
                        const HttpSettings& http, TokenReply& out) {
    if (provider.deviceEndpoint.empty()) {
        oauthReport("   The authorization server %s offers no device grant - authorize "
                    "without --device, in a browser\n",
                    oauthShown(provider.name).c_str());
        return OauthStatus::provider;
    }
    DeviceReply device;
    OauthStatus status = requestCode(provider, clientId, clientSecret, scope, http, device);
    if (status != OauthStatus::ok) {
        return status;
    }
    std::printf("Open this address in a browser, on any machine:\n%s\nand enter the code:\n%s\n",
                oauthShownWhole(device.verificationUri).c_str(),
                oauthShownWhole(device.userCode).c_str());
    std::fflush(stdout);
    long interval = device.interval > 0 ? device.interval : kOauthDeviceDefaultInterval;
    long wait =
        device.expiresIn < kOauthDeviceLongestWait ? device.expiresIn : kOauthDeviceLongestWait;
    std::time_t deadline = std::time(nullptr) + wait;
    std::vector<FormField> fields = {{"grant_type", nullptr, false},
                                     {"device_code", &device.deviceCode.text(), true},
                                     {"client_id", &clientId, false}};
    std::string grantType = kDeviceGrantType;
    fields[0].value = &grantType;
    if (!clientSecret.empty()) {
        fields.push_back({"client_secret", &clientSecret.text(), true});
    }
    for (;;) {
        DosSleep(static_cast<std::uint32_t>(interval) * kMsPerSecond);
        if (std::time(nullptr) > deadline) {
            break;
        }
        TokenReply reply;
        HttpFailure failure = HttpFailure::none;
        std::string why;
        ReplyShape shape =
            grantPostForTokens(provider.tokenEndpoint, fields, http, reply, failure, why);
        if (failure != HttpFailure::none) {
            return reportUnreached("token endpoint", failure, why);
        }
        if (shape == ReplyShape::tokens) {
            out = std::move(reply);
            return OauthStatus::ok;
        }
        if (shape == ReplyShape::malformed) {
            oauthReport("   The token endpoint gave an answer quorbel cannot use: %s\n",
                        why.c_str());
            return OauthStatus::badAnswer;
        }
        if (reply.error == "authorization_pending") {
            continue;
        }
        if (reply.error == "slow_down") { // RFC 8628 section 3.5: for this and every later poll
            interval += kOauthDeviceSlowDownSeconds;
            continue;
        }
        if (reply.error == "access_denied") {
            oauthReport("   The authorization was refused in the browser - run quorbel "
                        "--oauth2-authorize again and allow the access\n");
            return OauthStatus::authorizeFailed;
        }
        if (reply.error == "expired_token") {
            break;
        }
        oauthReport("   The token endpoint refused the device code: %s%s%s - check --client-id "
                    "(and --client-secret where the provider wants one)\n",
                    oauthShown(reply.error).c_str(), reply.errorText.empty() ? "" : ", ",
                    oauthShown(reply.errorText).c_str());
        return OauthStatus::authorizeFailed;
    }
    oauthReport("   The code expired before the authorization was given - run quorbel "
                "--oauth2-authorize --device again and enter the new code in time\n");
    return OauthStatus::authorizeFailed;
}
