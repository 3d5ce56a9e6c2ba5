// oauth/httpclient.cpp — HTTPS requests to the authorization server through libcurl.
#include "oauth/httpclient.h"

#include "net/tcpip.h"
#include "oauth/pkce.h"
#include "platform/secret.h"
#include "platform/termtext.h"
#include "platform/wakesignal.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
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

// Whether SIGTERM ended the exchange (the library's progress calls ask, at least once a second).
struct StopWatch {
    bool stopped = false;
};

int askStop(void* data, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* watch = static_cast<StopWatch*>(data);
    if (expected > 0 && received >= expected) {
        return 0; // the answer is whole: it is taken
    }
    // Once a byte of the request's body is out, the server may act on it: the grace.
    watch->stopped = wakeStopDue(sent > 0);
    return watch->stopped ? 1 : 0; // non-zero ends the transfer
}

// The host of `url` looked up by the program's resolver, within `timeoutMs`, into `resolved`
// for the library (CURLOPT_RESOLVE): the library's own lookup, once begun, is waited for to its
// end whatever ends the transfer, so a SIGTERM could not end it. Nothing for an address, or for
// a URL the library itself will refuse.
HttpFailure lookUp(const std::string& url, int timeoutMs,
                   std::unique_ptr<curl_slist, HeaderListFree>& resolved, std::string& why) {
    std::unique_ptr<CURLU, UrlFree> parts(curl_url());
    char* hostPart = nullptr;
    char* portPart = nullptr;
    bool parsed =
        parts && curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_HOST, &hostPart, 0) == CURLUE_OK &&
        curl_url_get(parts.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) == CURLUE_OK;
    std::unique_ptr<char, TextFree> host(hostPart);
    std::unique_ptr<char, TextFree> port(portPart);
    if (!parsed || host.get()[0] == '[' || tcpip::isNumericHostWord(host.get())) {
        return HttpFailure::none;
    }
    std::vector<tcpip::NetAddress> addresses;
    std::string failed;
    if (!tcpip::tcpResolve(host.get(), std::atoi(port.get()), addresses, failed, timeoutMs)) {
        int number = tcpip::lastError();
        dbgTrace("HTTP: host lookup of %s: %s\n", termShown(host.get()).c_str(), failed.c_str());
        if (number == tcpip::kErrorInterrupted) {
            why = "stopped by SIGTERM";
            return HttpFailure::stopped;
        }
        if (number == tcpip::kErrorTimedOut) {
            why = "Resolving timed out after " + std::to_string(timeoutMs) + " milliseconds";
            return HttpFailure::slow;
        }
        why = std::string("Could not resolve host: ") + host.get();
        return HttpFailure::unreachable;
    }
    std::string entry = std::string(host.get()) + ":" + port.get() + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::string text = tcpip::tcpAddressText(addresses[i]); // with its ":PORT"
        entry += (i == 0 ? "" : ",") + text.substr(0, text.rfind(':'));
    }
    resolved.reset(curl_slist_append(nullptr, entry.c_str()));
    return HttpFailure::none;
}

HttpFailure perform(CURL* curl, const std::string& url, const HttpSettings& settings,
                    HttpReply& reply, std::string& why) {
    reply = HttpReply{};
    if (wakeStopDue(false)) {
        why = "stopped by SIGTERM";
        dbgTrace("HTTP: not sent, stopped by SIGTERM\n");
        return HttpFailure::stopped;
    }
    StopWatch watch;
    Sink sink{&reply.body};
    char errorText[CURL_ERROR_SIZE] = "";
    long timeout = settings.timeoutMs > 0 ? settings.timeoutMs : kOauthHttpTimeoutMs;
    auto begun = std::chrono::steady_clock::now();
    std::unique_ptr<curl_slist, HeaderListFree> resolved;
    if (HttpFailure looked = lookUp(url, static_cast<int>(timeout), resolved, why);
        looked != HttpFailure::none) {
        return looked;
    }
    // The exchange has what the lookup left of the time.
    long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - begun)
                                       .count());
    timeout = std::max(timeout - spent, 1L);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved.get());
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
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, askStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.stopped) {
        why = "stopped by SIGTERM";
        dbgTrace("HTTP: stopped by SIGTERM\n");
        return HttpFailure::stopped;
    }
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

std::string httpMaskedBody(const std::string& body) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return "(not a JSON object, " + std::to_string(body.size()) + " bytes)";
    }
    std::vector<WipedText> secrets;
    for (const char* name : kSecretMembers) {
        auto found = parsed.find(name);
        if (found != parsed.end()) {
            if (found->is_string()) {
                secrets.emplace_back(found->get_ref<const std::string&>());
            }
            *found = kSecretMask;
        }
    }
    std::string text = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A server may repeat a token elsewhere in its answer (another member, a member's name):
    // every copy of it is masked too, as written and as the dump escapes it.
    for (const WipedText& secret : secrets) {
        WipedText escaped;
        escaped = nlohmann::json(static_cast<const std::string&>(secret))
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const std::string_view copies[] = {secret,
                                           std::string_view(escaped).substr(1, escaped.size() - 2)};
        for (std::string_view copy : copies) {
            if (copy.size() < kOauthMaskedCopyLeast) {
                continue;
            }
            for (std::size_t at = text.find(copy); at != std::string::npos;
                 at = text.find(copy, at + std::strlen(kSecretMask))) {
                text.replace(at, copy.size(), kSecretMask);
            }
        }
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
    WipedText form;
    std::string traced;
    for (const FormField& field : fields) {
        WipedText value;
        value = pkceUrlEncode(*field.value);
        std::string pair = std::string(form.empty() ? "" : "&") + field.name + "=";
        form += pair + value;
        traced += pair;
        traced += field.secret ? std::string_view(kSecretMask) : std::string_view(value);
    }
    dbgTrace("HTTP POST %s\n   %s\n", termShown(url).c_str(), traced.c_str());
    // Not copied by the library: the one copy of the form wipes itself once the request is done.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    return perform(curl.get(), url, settings, reply, why);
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
