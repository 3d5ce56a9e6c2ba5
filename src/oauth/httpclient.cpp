// oauth/httpclient.cpp — HTTPS requests to the authorization server through libcurl.
#include "oauth/httpclient.h"

#include "oauth/pkce.h"
#include "platform/secret.h"
#include "platform/termtext.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string.h>
#include <vector>

namespace {

// Members whose values stand for the account or lead to it.
constexpr const char* kSecretMembers[] = {"access_token", "refresh_token", "id_token",
                                          "device_code",  "code",          "client_secret"};

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
    std::string* body;
    bool tooLarge = false;
};

std::size_t takeBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t bytes = size * count;
    if (sink->body->size() + bytes > kOauthHttpReplyLimit) {
        sink->tooLarge = true;
        return 0; // ends the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

bool libraryReady() {
    static bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

HttpFailure failureOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailure::slow;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
        return HttpFailure::untrusted;
    default:
        return HttpFailure::unreachable;
    }
}

HttpFailure perform(CURL* curl, const std::string& url, const HttpSettings& settings,
                    HttpReply& reply, std::string& why) {
    reply = HttpReply{};
    Sink sink{&reply.body};
    char errorText[CURL_ERROR_SIZE] = "";
    long timeout = settings.timeoutMs > 0 ? settings.timeoutMs : kOauthHttpTimeoutMs;
    std::unique_ptr<curl_slist, HeaderListFree> headers(
        curl_slist_append(nullptr, "Accept: application/json"));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Tokens travel only over verified TLS, and never to another host by a redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caPem.empty()) {
        curl_blob certificates{const_cast<char*>(settings.caPem.data()), settings.caPem.size(),
                               CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &certificates);
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (!settings.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // no SIGALRM in a program with its own signals
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorbel");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, takeBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(curl);
    if (sink.tooLarge) {
        why = "the answer is longer than " + std::to_string(kOauthHttpReplyLimit) + " bytes";
        dbgTrace("HTTP: %s\n", why.c_str());
        return HttpFailure::tooLarge;
    }
    if (code != CURLE_OK) {
        why = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        dbgTrace("HTTP: %s\n", termShown(why).c_str());
        return failureOf(code);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    dbgTrace("HTTP answer %ld, %zu bytes: %s\n", reply.status, reply.body.size(),
             httpMaskedBody(reply.body).c_str());
    return HttpFailure::none;
}

} // namespace

// Shorter copies of a token are left as they are: they would mask ordinary words.
constexpr std::size_t kMaskedCopyLeast = 8;

std::string httpMaskedBody(const std::string& body) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return "(not a JSON object, " + std::to_string(body.size()) + " bytes)";
    }
    std::vector<std::string> secrets;
    for (const char* name : kSecretMembers) {
        auto found = parsed.find(name);
        if (found != parsed.end()) {
            if (found->is_string()) {
                secrets.push_back(found->get<std::string>());
            }
            *found = kSecretMask;
        }
    }
    std::string text = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A server may repeat a token elsewhere in its answer (another member, a member's name):
    // every copy of it is masked too, as written and as the dump escapes it.
    for (std::string& secret : secrets) {
        std::string escaped =
            nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (const std::string& copy : {secret, escaped.substr(1, escaped.size() - 2)}) {
            if (copy.size() < kMaskedCopyLeast) {
                continue;
            }
            for (std::size_t at = text.find(copy); at != std::string::npos;
                 at = text.find(copy, at + std::strlen(kSecretMask))) {
                text.replace(at, copy.size(), kSecretMask);
            }
        }
        explicit_bzero(secret.data(), secret.size());
    }
    return termShown(text);
}

namespace {

// A handle for one request, or none with `why` when the library cannot start.
std::unique_ptr<CURL, CurlFree> startRequest(std::string& why) {
    std::unique_ptr<CURL, CurlFree> curl;
    if (libraryReady()) {
        curl.reset(curl_easy_init());
    }
    if (!curl) {
        why = "the HTTP library could not start";
    }
    return curl;
}

} // namespace

HttpFailure httpPostForm(const std::string& url, const std::vector<FormField>& fields,
                         const HttpSettings& settings, HttpReply& reply, std::string& why) {
    std::unique_ptr<CURL, CurlFree> curl = startRequest(why);
    if (!curl) {
        return HttpFailure::unreachable;
    }
    std::string form;
    std::string traced;
    for (const FormField& field : fields) {
        std::string value = pkceUrlEncode(*field.value);
        std::string pair = std::string(form.empty() ? "" : "&") + field.name + "=";
        form += pair + value;
        traced += pair + (field.secret ? kSecretMask : value);
        explicit_bzero(value.data(), value.size());
    }
    dbgTrace("HTTP POST %s\n   %s\n", termShown(url).c_str(), traced.c_str());
    // Not copied by the library, so the one copy of the form is wiped below.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    HttpFailure failure = perform(curl.get(), url, settings, reply, why);
    explicit_bzero(form.data(), form.size());
    return failure;
}

HttpFailure httpGet(const std::string& url, const HttpSettings& settings, HttpReply& reply,
                    std::string& why) {
    std::unique_ptr<CURL, CurlFree> curl = startRequest(why);
    if (!curl) {
        return HttpFailure::unreachable;
    }
    dbgTrace("HTTP GET %s\n", termShown(url).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    return perform(curl.get(), url, settings, reply, why);
}
