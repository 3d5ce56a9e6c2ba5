// oauth/devicegrant.cpp — the device authorization grant (RFC 8628).
#include "oauth/devicegrant.h"

#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "platform/sleep.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

int msUntil(Clock::time_point when) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

OauthStatus reportUnreached(const std::string& what, HttpFailure failure, const std::string& why) {
    if (failure == HttpFailure::unavailable) {
        oauthSay(0,
                 "   The %s is unavailable for a while (%s) - run quorbel --oauth2-authorize "
                 "--device again later\n",
                 what.c_str(), oauthShown(why).c_str());
        return OauthStatus::unreachable;
    }
    oauthSay(0, "   The %s %s (%s) - check the network%s, then try again\n", what.c_str(),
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
    // A server in trouble, or one that says so, is passing, as at the token endpoint.
    if (shape == ReplyShape::malformed && reply.status >= 500) {
        return reportUnreached("device authorization endpoint", HttpFailure::unreachable, why);
    }
    if (shape == ReplyShape::error && device.error == "temporarily_unavailable") {
        return reportUnreached("device authorization endpoint", HttpFailure::unavailable,
                               device.error +
                                   (device.errorText.empty() ? "" : ", " + device.errorText));
    }
    if (shape == ReplyShape::error) {
        oauthSay(0,
                 "   The authorization server refused to start the device grant: %s - check "
                 "--client-id and --oauth2-scope\n",
                 grantErrorWords(device.error, device.errorText).c_str());
        return OauthStatus::authorizeFailed;
    }
    if (shape == ReplyShape::malformed) {
        oauthSay(0, "   The device authorization endpoint gave an answer quorbel cannot use: %s\n",
                 why.c_str());
        return OauthStatus::badAnswer;
    }
    return OauthStatus::ok;
}

// A poll that failed in passing: the endpoint did not answer in time, could not be reached or
// answered 5xx (both unreachable), or said temporarily_unavailable. The grant goes on, slower
// (RFC 8628 section 3.5). A certificate not trusted or an answer too large ends it.
bool passingTrouble(HttpFailure failure) {
    return failure == HttpFailure::slow || failure == HttpFailure::unreachable ||
           failure == HttpFailure::unavailable;
}

} // namespace

OauthStatus deviceGrant(const OauthProvider& provider, const std::string& clientId,
                        const Secret& clientSecret, const std::string& scope,
                        const HttpSettings& http, TokenReply& out) {
    if (provider.deviceEndpoint.empty()) {
        oauthSay(0,
                 "   The authorization server %s offers no device grant - authorize "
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
    long life =
        device.expiresIn < kOauthDeviceLongestWait ? device.expiresIn : kOauthDeviceLongestWait;
    // The code is dead at its expiry: no poll goes out after it, and none lasts past it.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(life);
    int exchangeMs = http.timeoutMs > 0 ? http.timeoutMs : kOauthHttpTimeoutMs;
    std::vector<FormField> fields = {{"grant_type", nullptr, false},
                                     {"device_code", &device.deviceCode.text(), true},
                                     {"client_id", &clientId, false}};
    std::string grantType = kDeviceGrantType;
    fields[0].value = &grantType;
    if (!clientSecret.empty()) {
        fields.push_back({"client_secret", &clientSecret.text(), true});
    }
    HttpFailure trouble = HttpFailure::none; // of the last poll, when it failed in passing
    std::string troubleWhy;
    for (;;) {
        Clock::time_point next = Clock::now() + std::chrono::seconds(interval);
        if (next >= deadline) {
            DosSleep(static_cast<std::uint32_t>(msUntil(deadline)));
            break;
        }
        DosSleep(static_cast<std::uint32_t>(msUntil(next)));
        int left = msUntil(deadline);
        if (left == 0) {
            break;
        }
        HttpSettings pollHttp = http;
        pollHttp.timeoutMs = left < exchangeMs ? left : exchangeMs;
        TokenReply reply;
        HttpFailure failure = HttpFailure::none;
        std::string why;
        ReplyShape shape =
            grantPostForTokens(provider.tokenEndpoint, fields, pollHttp, reply, failure, why);
        if (failure == HttpFailure::slow && left < exchangeMs && msUntil(deadline) == 0) {
            trouble = HttpFailure::none; // cut short by the code's expiry, not the server's fault
            break;
        }
        if (passingTrouble(failure)) {
            // For this and every later poll, as after slow_down.
            interval += kOauthDeviceSlowDownSeconds;
            dbgTrace("Token endpoint in trouble (%s): polling every %ld seconds\n", why.c_str(),
                     interval);
            trouble = failure;
            troubleWhy = why;
            continue;
        }
        if (failure != HttpFailure::none) {
            return reportUnreached("token endpoint", failure, why);
        }
        trouble = HttpFailure::none;
        if (shape == ReplyShape::tokens) {
            out = std::move(reply);
            return OauthStatus::ok;
        }
        if (shape == ReplyShape::malformed) {
            oauthSay(0, "   The token endpoint gave an answer quorbel cannot use: %s\n",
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
            oauthSay(0, "   The authorization was refused in the browser - run quorbel "
                        "--oauth2-authorize again and allow the access\n");
            return OauthStatus::authorizeFailed;
        }
        if (reply.error == "expired_token") {
            break;
        }
        oauthSay(0,
                 "   The token endpoint refused the device code: %s - check --client-id "
                 "(and --client-secret where the provider wants one)\n",
                 grantErrorWords(reply.error, reply.errorText).c_str());
        return OauthStatus::authorizeFailed;
    }
    if (trouble != HttpFailure::none) {
        // The code expired while the server was in trouble: the user is not to blame.
        return reportUnreached("token endpoint", trouble, troubleWhy);
    }
    oauthSay(0, "   The code expired before the authorization was given - run quorbel "
                "--oauth2-authorize --device again and enter the new code in time\n");
    return OauthStatus::authorizeFailed;
}
