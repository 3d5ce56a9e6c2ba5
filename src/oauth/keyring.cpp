// oauth/keyring.cpp — the refresh token in the Secret Service, through libsecret, each call
// bounded in time.
#include "oauth/keyring.h"

#include "oauth/oautherror.h"
#include "oauth/oauthshown.h"
#include "platform/wakesignal.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <libsecret/secret.h>
#include <memory>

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
    ErrorFree() = default;
    ErrorFree(const ErrorFree&) = delete;
    ErrorFree& operator=(const ErrorFree&) = delete;
    ~ErrorFree() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

// What the call's callback leaves: shared by the call and the callback, so a callback that
// comes after the call gave up finds it still there.
struct CallEnd {
    GAsyncResult* result = nullptr;
    bool ended = false;
    ~CallEnd() {
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
};

void onEnded(GObject*, GAsyncResult* result, gpointer data) {
    auto* end = static_cast<std::shared_ptr<CallEnd>*>(data);
    (*end)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*end)->ended = true;
    delete end;
}

gboolean onTimer(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Whether SIGTERM ended the call, asked every kStopAskMs.
struct StopAsk {
    bool atStake;
    bool stopped = false;
};

gboolean onStopAsk(gpointer data) {
    auto* ask = static_cast<StopAsk*>(data);
    ask->stopped = wakeStopDue(ask->atStake);
    return ask->stopped ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// One asynchronous libsecret call, run on a main context of its own until it ends, its time is
// up or a SIGTERM ends it (as platform/wakesignal's stop rule says; with `atStake`, a call that
// keeps a token already received, after the grace), when it is cancelled. The synchronous calls
// cannot be bounded: each of their D-Bus calls waits for GDBus's own 25 seconds, and a lookup
// makes two.
class KeyringCall {
  public:
    KeyringCall(int timeoutMs, bool atStake)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()),
          end_(std::make_shared<CallEnd>()),
          timeoutMs_(timeoutMs > 0 ? timeoutMs : kOauthKeyringTimeoutMs), stop_{atStake} {
        // The replies of the calls begun from here come to this context.
        g_main_context_push_thread_default(context_);
    }
    KeyringCall(const KeyringCall&) = delete;
    KeyringCall& operator=(const KeyringCall&) = delete;
    ~KeyringCall() {
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    GCancellable* cancellable() { return cancellable_; }
    GAsyncReadyCallback callback() { return onEnded; }
    // The callback's own share of the end; it drops it when it runs.
    gpointer data() { return new std::shared_ptr<CallEnd>(end_); }

    // Runs the context until the call ended, or was cancelled at its time or by a SIGTERM and
    // then ended (or did not end within kOauthKeyringCancelMs more: it is then left behind).
    // The result, or null when it was left behind; `timedOut` says whether the time was up.
    GAsyncResult* wait(bool& timedOut) {
        bool due = false;
        bool abandon = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeoutMs_));
        g_source_set_callback(timer, onTimer, &due, nullptr);
        g_source_attach(timer, context_);
        GSource* asking = g_timeout_source_new(static_cast<guint>(kStopAskMs));
        g_source_set_callback(asking, onStopAsk, &stop_, nullptr);
        g_source_attach(asking, context_);
        GSource* grace = nullptr;
        stop_.stopped = wakeStopDue(stop_.atStake); // a SIGTERM before the call cancels it
        while (!end_->ended && !abandon) {
            if ((due || stop_.stopped) && grace == nullptr) {
                if (stop_.stopped) {
                    dbgTrace("Keyring: the call cancelled, stopped by SIGTERM\n");
                } else {
                    dbgTrace("Keyring: no answer within %d ms, the call cancelled\n", timeoutMs_);
                }
                g_cancellable_cancel(cancellable_);
                grace = g_timeout_source_new(static_cast<guint>(kOauthKeyringCancelMs));
                g_source_set_callback(grace, onTimer, &abandon, nullptr);
                g_source_attach(grace, context_);
            }
            g_main_context_iteration(context_, TRUE);
        }
        for (GSource* source : {timer, asking, grace}) {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        timedOut = due && !stop_.stopped;
        return end_->ended ? end_->result : nullptr;
    }
    // Whether a SIGTERM ended the call.
    bool stopped() const { return stop_.stopped; }
    int seconds() const { return (timeoutMs_ + 999) / 1000; }

  private:
    GMainContext* context_;
    GCancellable* cancellable_;
    std::shared_ptr<CallEnd> end_;
    int timeoutMs_;
    StopAsk stop_;
};

// The words of a failed call for a message.
std::string failureWords(const KeyringCall& call, bool timedOut, const GError* error) {
    if (call.stopped()) {
        return "quorbel had to end (SIGTERM) before the keyring answered";
    }
    if (timedOut) {
        return "no answer within " + std::to_string(call.seconds()) + " seconds";
    }
    return oauthShown(error != nullptr ? error->message : "no reason");
}

// The refresh token of `user` at `endpoint`, looked up through `call`: the service's text (the
// caller frees it with secret_password_free, which wipes it), or null when none is stored, the
// call failed (`failure`) or it got no answer (`answered` false: time up, or SIGTERM).
gchar* lookUp(KeyringCall& call, const std::string& user, const std::string& endpoint,
              bool& timedOut, ErrorFree& failure, bool& answered) {
    secret_password_lookup(schema(), call.cancellable(), call.callback(), call.data(), "user",
                           user.c_str(), "token-endpoint", endpoint.c_str(), nullptr);
    GAsyncResult* result = call.wait(timedOut);
    answered = result != nullptr;
    return answered ? secret_password_lookup_finish(result, &failure.error) : nullptr;
}

} // namespace

OauthStatus keyringCheck(const std::string& user, const std::string& endpoint, int timeoutMs) {
    // A lookup is the whole round a refresh makes (the service, its session, a search); what it
    // finds is dropped. (Asking only for the service with a session, cancelled at its time,
    // leaves some of GDBus's memory behind.)
    KeyringCall call(timeoutMs, false);
    bool timedOut = false;
    ErrorFree failure;
    bool answered = false;
    gchar* found = lookUp(call, user, endpoint, timedOut, failure, answered);
    if (found != nullptr) {
        secret_password_free(found); // wipes it
    }
    bool failed = !answered || failure.error != nullptr;
    if (failed && call.stopped()) {
        return OauthStatus::stopped;
    }
    if (failed) {
        oauthSay(0,
                 "   The keyring cannot be used (%s) - start and unlock the desktop keyring "
                 "(a Secret Service), or authorize without --oauth2-keyring to keep the "
                 "refresh token in the token file\n",
                 failureWords(call, timedOut, failure.error).c_str());
        return OauthStatus::keyring;
    }
    return OauthStatus::ok;
}

OauthStatus keyringStore(const std::string& user, const std::string& endpoint,
                         const Secret& refresh, int timeoutMs) {
    // It keeps a token already received (a rotated one is the only one that works): a SIGTERM
    // gives it the grace, and a failure then is said.
    KeyringCall call(timeoutMs, true);
    std::string label = "quorbel OAuth2 refresh token for " + user;
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                          refresh.text().c_str(), call.cancellable(), call.callback(), call.data(),
                          "user", user.c_str(), "token-endpoint", endpoint.c_str(), nullptr);
    bool timedOut = false;
    GAsyncResult* result = call.wait(timedOut);
    ErrorFree failure;
    gboolean stored =
        result != nullptr ? secret_password_store_finish(result, &failure.error) : FALSE;
    if (stored == FALSE) {
        oauthSay(0,
                 "   The keyring did not take the refresh token (%s) - unlock the desktop "
                 "keyring, or authorize without --oauth2-keyring to keep it in the token "
                 "file\n",
                 failureWords(call, timedOut, failure.error).c_str());
        return OauthStatus::keyring;
    }
    return OauthStatus::ok;
}

OauthStatus keyringLookup(const std::string& user, const std::string& endpoint, int timeoutMs,
                          Secret& out) {
    KeyringCall call(timeoutMs, false);
    bool timedOut = false;
    ErrorFree failure;
    bool answered = false;
    gchar* found = lookUp(call, user, endpoint, timedOut, failure, answered);
    if (found == nullptr && call.stopped()) {
        return OauthStatus::stopped;
    }
    if (found == nullptr) {
        oauthSay(0,
                 "   The keyring gave no refresh token for %s (%s) - unlock the desktop "
                 "keyring, or authorize again with --oauth2-authorize\n",
                 oauthShown(user).c_str(),
                 timedOut || failure.error != nullptr
                     ? failureWords(call, timedOut, failure.error).c_str()
                     : "none is stored");
        return OauthStatus::keyring;
    }
    std::string text = found;
    secret_password_free(found); // wipes it
    out.assign(text);
    return OauthStatus::ok;
}
