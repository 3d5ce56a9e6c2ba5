// oauth/grantreply.cpp — reading the token and device endpoints' JSON answers.
#include "oauth/grantreply.h"

#include "oauth/jsonfield.h"
#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "suitelimits.h"

#include <strings.h>

namespace {

// The parsed object, or false. The parsed copy may hold tokens: the caller wipes what it takes.
bool parseObject(const std::string& body, nlohmann::json& out) {
    out = nlohmann::json::parse(body, nullptr, false);
    return !out.is_discarded() && out.is_object();
}

bool readError(const nlohmann::json& object, std::string& error, std::string& text) {
    if (!jsonString(object, "error", error) || error.empty()) {
        return false;
    }
    jsonString(object, "error_description", text);
    return true;
}

// What every grant answer is read for first: a JSON object, then an OAuth2 error, then a 2xx
// status. True when the caller goes on to read the members of its own answer; otherwise
// `shape` is already the answer's (an error, or malformed with `why`).
bool readAnswerHead(long status, const std::string& body, nlohmann::json& object,
                    std::string& error, std::string& errorText, ReplyShape& shape,
                    std::string& why) {
    shape = ReplyShape::malformed;
    if (!parseObject(body, object)) {
        why = "the answer (HTTP " + std::to_string(status) + ") is not a JSON object";
        return false;
    }
    if (readError(object, error, errorText)) {
        shape = ReplyShape::error;
        return false;
    }
    if (status < 200 || status > 299) {
        why = "the answer is HTTP " + std::to_string(status) + " without an OAuth2 error";
        return false;
    }
    return true;
}

} // namespace

ReplyShape grantReadTokens(long status, const std::string& body, TokenReply& out,
                           std::string& why) {
    nlohmann::json object;
    ReplyShape shape = ReplyShape::malformed;
    WipedText access;
    WipedText refresh;
    std::string type;
    if (!readAnswerHead(status, body, object, out.error, out.errorText, shape, why)) {
        // an error, or not an answer: `shape` says which
    } else if (!jsonString(object, "access_token", access) || access.empty()) {
        why = "the answer holds no access_token";
    } else if (jsonString(object, "token_type", type) && strcasecmp(type.c_str(), "bearer") != 0) {
        why = "the answer's token_type is not Bearer";
    } else if (object.contains("expires_in") &&
               !jsonNumber(object, "expires_in", 1, kOauthLongestLifetimeSeconds, out.expiresIn)) {
        why = "the answer's expires_in is not a number of seconds";
    } else if (object.contains("refresh_token") && !jsonString(object, "refresh_token", refresh)) {
        why = "the answer's refresh_token is not a string";
    } else {
        out.access.assign(access);
        out.refresh.assign(refresh);
        jsonString(object, "scope", out.scope);
        shape = ReplyShape::tokens;
    }
    jsonWipeStrings(object);
    return shape;
}

ReplyShape grantReadDevice(long status, const std::string& body, DeviceReply& out,
                           std::string& why) {
    nlohmann::json object;
    ReplyShape shape = ReplyShape::malformed;
    WipedText code;
    if (!readAnswerHead(status, body, object, out.error, out.errorText, shape, why)) {
        // an error, or not an answer: `shape` says which
    } else if (!jsonString(object, "device_code", code) || code.empty() ||
               !jsonString(object, "user_code", out.userCode) || out.userCode.empty()) {
        why = "the answer holds no device_code or user_code";
    } else if ((!jsonString(object, "verification_uri", out.verificationUri) &&
                !jsonString(object, "verification_url", out.verificationUri)) ||
               out.verificationUri.rfind("https://", 0) != 0) {
        why = "the answer holds no https verification_uri";
    } else if (!jsonNumber(object, "expires_in", 1, kOauthLongestLifetimeSeconds, out.expiresIn)) {
        why = "the answer's expires_in is missing or not a number of seconds";
    } else if (object.contains("interval") &&
               !jsonNumber(object, "interval", 0, kOauthDeviceLongestInterval, out.interval)) {
        why = "the answer's interval is not a number of seconds up to " +
              std::to_string(kOauthDeviceLongestInterval);
    } else {
        out.deviceCode.assign(code);
        shape = ReplyShape::tokens;
    }
    jsonWipeStrings(object);
    return shape;
}

ReplyShape grantPostForTokens(const std::string& url, const std::vector<FormField>& fields,
                              const HttpSettings& http, TokenReply& out, HttpFailure& failure,
                              std::string& why) {
    HttpReply reply;
    failure = httpPostForm(url, fields, http, reply, why);
    if (failure != HttpFailure::none) {
        return ReplyShape::malformed;
    }
    ReplyShape shape = grantReadTokens(reply.status, reply.body, out, why);
    // A server in trouble (5xx with no OAuth2 error) is passing, like one not reached; so is
    // one that says so.
    if (shape == ReplyShape::malformed && reply.status >= 500) {
        failure = HttpFailure::unreachable;
    } else if (shape == ReplyShape::error && out.error == "temporarily_unavailable") {
        failure = HttpFailure::unavailable;
        why = out.error + (out.errorText.empty() ? "" : ", " + out.errorText);
        shape = ReplyShape::malformed;
    }
    return shape;
}

OauthStatus grantTokenEndpointUnreached(HttpFailure failure, const std::string& why,
                                        const std::string& trustHint) {
    if (failure == HttpFailure::unavailable) {
        oauthSay(0,
                 "   The token endpoint is unavailable for a while (%s) - try again later; a "
                 "cycling receiver tries again at its next pass\n",
                 oauthShown(why).c_str());
        return OauthStatus::unreachable;
    }
    oauthSay(0,
             "   The token endpoint %s (%s) - check the network%s; a cycling receiver tries "
             "again at its next pass\n",
             failure == HttpFailure::slow ? "did not answer in time" : "cannot be reached",
             oauthShown(why).c_str(), failure == HttpFailure::untrusted ? trustHint.c_str() : "");
    return OauthStatus::unreachable;
}

std::string grantErrorWords(const std::string& error, const std::string& errorText) {
    return oauthShown(error) + (errorText.empty() ? "" : ", ") + oauthShown(errorText);
}
