// pop/session.cpp — opening and closing one POP session of a pass.
#include "pop/session.h"

#include "platform/termtext.h"
#include "pop/linecompat.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "trace/tracelog.h"

#include <string.h>
#include <string>

namespace {

// The sign-on line is not judged as a yes or no (the login tells), but it must be a status
// line, and nothing may follow it unasked.
QuorbelExit readGreeting(LineConnection& conn, PopSession& session) {
    const char* signOn = popGetLine(conn);
    if (signOn == nullptr) {
        return popFailureExit(conn);
    }
    dbgTrace("Sign-on line: %s\n", signOn);
    session.greeting = signOn;
    if (popReplyKind(signOn) == PopReplyKind::other) {
        reportFailure("   The server's greeting is not a POP3 status line - check the server "
                      "name and port\n");
        return kExitProtocol;
    }
    return popExpectNothingMore(conn, "the connection");
}

// STLS (RFC 2595) before anything else is said; CAPA again under TLS, the first answer
// forgotten (it came in the clear).
QuorbelExit startStls(const ServerSettings& server, LineConnection& conn, PopSession& session) {
    if (!session.capa.stls) {
        reportFailure("   The server does not offer STLS, so the login cannot be protected - use "
                      "pop3s://%s if the server has it\n",
                      server.host.c_str());
        return kExitTlsNotOffered;
    }
    if (QuorbelExit sent = popSendLine(conn, "stls"); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (popReplyKind(reply) != PopReplyKind::ok) {
        // In clear and before TLS: anyone on the way may have written this reply.
        std::string shown;
        termAppendShown(shown, reply);
        reportFailure("   The server refused STLS (%s) - use pop3s://%s if the server has it\n",
                      shown.c_str(), server.host.c_str());
        return kExitTlsNotOffered;
    }
    QuorbelExit rc = popNetSaid(connectStartTls(server, conn, session.server));
    if (rc != kExitOk) {
        return rc;
    }
    return loginQueryCapabilities(conn, session.capa);
}

} // namespace

bool passEndsWithQuit(QuorbelExit code) {
    return code == kExitOk || code == kExitDele || code == kExitRetrRefusals ||
           code == kExitIndexWrite || code == kExitUidRecord || code == kExitUidListing ||
           code == kExitUidListingLong || code == kExitFiling || code == kExitLargeRecord ||
           code == kExitList || code == kExitShortText || code == kExitOutOfStep;
}

QuorbelExit sessionOpen(const ServerSettings& server, const LoginSettings& account,
                        const Secret& secret, LineConnection& conn, PopSession& session) {
    QuorbelExit rc = popNetSaid(connectOpen(server, conn, session.server));
    if (rc != kExitOk) {
        return rc;
    }
    rc = readGreeting(conn, session);
    if (rc == kExitOk && server.word.urlForm) {
        rc = loginQueryCapabilities(conn, session.capa);
        if (rc == kExitOk && server.word.security == ServerSecurity::stls) {
            rc = startStls(server, conn, session);
        }
    }
    if (rc == kExitOk) {
        LoginSettings login = account;
        login.secret = secret.text();
        rc = loginPop(conn, login, session.capa, session.greeting);
    }
    if (rc != kExitOk) {
        sessionDrop(session);
    }
    return rc;
}

void sessionDrop(PopSession& session) {
    connectClose(session.server);
}

QuorbelExit sessionClose(LineConnection& conn, PopSession& session, QuorbelExit code) {
    QuorbelExit result = code;
    if (passEndsWithQuit(code)) {
        QuorbelExit sent = session.quitSent ? kExitOk : popSendLine(conn, "quit");
        if (sent != kExitOk) {
            result = code != kExitOk ? code : sent;
        } else {
            QuorbelExit quit = popExpectOk(conn, "QUIT", kExitQuit);
            session.quitAnswered = quit == kExitOk;
            result = code != kExitOk ? code : quit;
        }
    }
    sessionDrop(session);
    return result;
}
