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

// STLS (RFC 2595) before anything else is said; CAPA again under TLS, the first answer
// forgotten (it came in the clear).
PopError startStls(const ServerSettings& server, PopClient& client) {
    if (!client.capa.stls) {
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
    return sessionAskCapa(client, false);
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
    popClientBodyFollows(client);
    // What the answer said so far is the session's, also when it fails.
    PopCapabilities caps;
    caps.answered = true;
    for (int count = 0; count <= kCapaLineLimit; ++count) {
        std::string_view line;
        bool ended = false;
        if (!popClientLine(client, line, ended)) {
            popClientLearnCapa(client, caps);
            return transport(client);
        }
        if (ended) {
            popClientLearnCapa(client, caps);
            return {};
        }
        capaParseLine(caps, line);
    }
    popClientLearnCapa(client, caps);
    reportFailure("   The server's answer to CAPA goes on past %d lines - it does not speak POP3 "
                  "as expected here (check the server name and port)\n",
                  kCapaLineLimit);
    popClientGiveUp(client);
    return {PopFailure::protocol, {}, {}, {}};
}

PopError sessionOpen(PopClient& client, const ServerSettings& server, const LoginSettings& account,
                     const Secret& secret) {
    NetError connected = connectOpen(server, *client.conn, client.server);
    if (connected) {
        reportWords(connected.traced, connected.words);
        return {PopFailure::transport, connected, {}, {}};
    }
    popClientSetState(client, PopState::greeting);
    PopError e = readGreeting(client);
    if (!e) {
        popClientSetState(client, PopState::authorizing);
    }
    if (!e && server.word.urlForm) {
        e = sessionAskCapa(client, false);
        if (!e && server.word.security == ServerSecurity::stls) {
            e = startStls(server, client);
        }
    }
    if (!e) {
        e = loginPop(client, account, secret.text());
    }
    if (e) {
        popClientDrop(client);
        return e;
    }
    popClientSetState(client, PopState::inStep);
    return {};
}
