// pop/session.cpp — opening one POP session of a pass, and its capabilities.
#include "pop/session.h"

#include "platform/termtext.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <string>

namespace {

PopError transport(const PopClient& client) {
    return client.failure;
}

// The sign-on line is not judged as a yes or no (the login tells), but it must be a status
// line, and nothing may follow it unasked.
PopError readGreeting(PopClient& client) {
    const char* signOn = lineRead(*client.conn);
    if (signOn == nullptr) {
        PopError failed{PopFailure::transport, client.conn->failure, {}, {}};
        reportWords(failed.net.traced, failed.net.words);
        return failed;
    }
    dbgTrace("Sign-on line: %s\n", signOn);
    client.greeting = signOn;
    if (popReplyKind(signOn) == PopReplyKind::other) {
        reportFailure("   The server's greeting is not a POP3 status line - check the server "
                      "name and port\n");
        return {PopFailure::protocol, {}, {}, {}};
    }
    return popClientNothingMore(client, "the connection");
}

// STLS (RFC 2595) before anything else is said; CAPA again under TLS (with `askCapa`), the
// first answer forgotten (it came in the clear). Where the last pass's capabilities are known,
// no CAPA came before (`askCapa` false): STLS goes at once, and a refusal says the rest.
PopError startStls(const ServerSettings& server, PopClient& client, bool askCapa) {
    if (askCapa && !client.capa.stls) {
        reportFailure("   The server does not offer STLS, so the login cannot be protected - use "
                      "pop3s://%s if the server has it\n",
                      server.host.c_str());
        return {PopFailure::tlsNotOffered, {}, {}, {}};
    }
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("stls"), answer)) {
        return transport(client);
    }
    if (answer.kind != PopReplyKind::ok) {
        // In clear and before TLS: anyone on the way may have written this reply.
        std::string shown;
        termAppendShown(shown, answer.reply);
        reportFailure("   The server refused STLS (%s) - use pop3s://%s if the server has it\n",
                      shown.c_str(), server.host.c_str());
        return {PopFailure::tlsNotOffered, {}, {}, {}};
    }
    NetError tls = connectStartTls(server, *client.conn, client.server);
    if (tls) {
        reportWords(tls.traced, tls.words);
        return {PopFailure::transport, tls, {}, {}};
    }
    return askCapa ? sessionAskCapa(client, false) : PopError{};
}

// One try at opening the session; `outcome` says how a login sent ahead went (`ahead` null: the
// usual dialogue).
PopError openOnce(PopClient& client, const ServerSettings& server, const LoginSettings& account,
                  const Secret& secret, const SessionAhead* ahead, LoginAhead& outcome) {
    outcome = LoginAhead::none;
    NetError connected = connectOpen(server, *client.conn, client.server);
    if (connected) {
        reportWords(connected.traced, connected.words);
        return {PopFailure::transport, connected, {}, {}};
    }
    popClientSetState(client, PopState::greeting);
    if (PopError e = readGreeting(client); e) {
        return e;
    }
    popClientSetState(client, PopState::authorizing);
    if (!server.word.urlForm) {
        return loginPop(client, account, secret.text());
    }
    // With what the server said of itself at the last pass, CAPA goes with the login, after
    // STLS where that protects it: no secret is sent before TLS either way.
    bool remembered = ahead != nullptr && ahead->known && ahead->capa.pipelining &&
                      !client.lockstep && !account.bareForm;
    if (!remembered) {
        if (PopError e = sessionAskCapa(client, false); e) {
            return e;
        }
    }
    if (server.word.security == ServerSecurity::stls) {
        if (PopError e = startStls(server, client, !remembered); e) {
            return e;
        }
    }
    if (remembered) {
        PopError e = loginPopAhead(client, account, secret.text(), ahead->capa, ahead->commands,
                                   outcome);
        if (outcome != LoginAhead::none) {
            return e;
        }
        if (PopError asked = sessionAskCapa(client, false); asked) {
            return asked;
        }
    }
    return loginPop(client, account, secret.text());
}

} // namespace

PopError sessionAskCapa(PopClient& client, bool bareForm) {
    popClientLearnCapa(client, PopCapabilities{});
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("CAPA", PopAwaits::listing), answer)) {
        return transport(client);
    }
    // The bare form judges the first character, as it always did; the URL forms the shape.
    if (!bareForm && answer.kind == PopReplyKind::other) {
        return popClientOutOfStep(client, "CAPA");
    }
    if (bareForm ? answer.reply[0] != '+' : answer.kind != PopReplyKind::ok) {
        return {}; // a server without CAPA (RFC 1939 only)
    }
    return loginTakeCapaList(client);
}

PopError sessionOpen(PopClient& client, const ServerSettings& server, const LoginSettings& account,
                     const Secret& secret, SessionAhead* ahead) {
    LoginAhead outcome = LoginAhead::none;
    PopError e = openOnce(client, server, account, secret, ahead, outcome);
    if (outcome == LoginAhead::changed || outcome == LoginAhead::unanswered) {
        // Nothing of the maildrop was touched: the session is opened again as if nothing had
        // been known of the server, one command at a time where it left commands unanswered.
        dbgTrace("%s - the session is opened again%s\n",
                 outcome == LoginAhead::changed
                     ? "The server no longer says of itself what it said at the last pass"
                     : "Commands sent ahead of their answers went unanswered",
                 outcome == LoginAhead::unanswered ? ", one command at a time" : "");
        LineConnection& conn = *client.conn;
        popClientDrop(client);
        popClientInit(client, conn);
        if (outcome == LoginAhead::unanswered) {
            popClientOneAtATime(client);
        }
        ahead->fellBack = outcome;
        e = openOnce(client, server, account, secret, nullptr, outcome);
    }
    if (e) {
        popClientDrop(client);
        return e;
    }
    popClientSetState(client, PopState::inStep);
    return {};
}
