// tests/app/submitdriver.cpp — one submission as quorbel makes it for an smtp:// or smtps://
// server word: the message from standard input, a connection to localhost, TLS from the first
// byte when asked, then the dialogue. Ends with the dialogue's exit code.
//
//   submitdriver [--implicit] [--ca-file F] [--auth NAME] [--trace FILE] PORT USER SECRET
#include "app/exitof.h"
#include "app/options.h"
#include "net/connect.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "net/tlsstream.h"
#include "report/failure.h"
#include "smtp/submit.h"
#include "smtp/submitprepare.h"
#include "trace/tracelog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool authByName(const std::string& name, AuthMechanism& out) {
    for (AuthMechanism m :
         {AuthMechanism::automatic, AuthMechanism::user, AuthMechanism::plain, AuthMechanism::login,
          AuthMechanism::xoauth2, AuthMechanism::oauthbearer, AuthMechanism::apop}) {
        if (name == saslMechanismName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

// A failure said as quorbel says it, and its exit status.
QuorbelExit said(const SmtpError& failure) {
    reportWords(failure.traced, failure.words);
    return exitOf(failure);
}

} // namespace

int main(int argc, char** argv) {
    SubmitSettings settings;
    settings.server.word.protocol = ServerProtocol::smtp;
    settings.server.word.security = ServerSecurity::stls;
    settings.server.host = "localhost";
    settings.server.tls.timeoutMs = 20000;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        if (option == "--implicit") {
            settings.server.word.security = ServerSecurity::implicit;
        } else if (option == "--ca-file") {
            settings.server.tls.caFile = argv[++i];
        } else if (option == "--auth") {
            if (!authByName(argv[++i], settings.auth)) {
                return 2;
            }
        } else if (option == "--trace") {
            std::snprintf(dbgFileName, sizeof dbgFileName, "%s", argv[++i]);
            dbgEnabled = 1;
        } else {
            return 2;
        }
    }
    if (argc - i != 3) {
        std::fprintf(stderr, "usage: submitdriver [options] PORT USER SECRET\n");
        return 2;
    }
    int port = std::atoi(argv[i]);
    settings.user = argv[i + 1];
    settings.secret = argv[i + 2];

    Envelope envelope;
    QuorbelExit rc = said(submitPrepare(0, envelope));
    if (rc != kExitOk) {
        return rc;
    }

    std::vector<tcpip::NetAddress> addresses;
    std::string why;
    std::size_t answered = 0;
    if (!tcpip::tcpResolve(settings.server.host, port, addresses, why)) {
        std::fprintf(stderr, "resolve: %s\n", why.c_str());
        return 3;
    }
    int handle = tcpip::tcpConnectFirst(addresses, 10000, answered);
    if (handle < 0) {
        std::fprintf(stderr, "connect failed\n");
        return 3;
    }
    auto conn = std::make_unique<LineConnection>();
    conn->timeoutMs = 20000;
    lineAttachSocket(*conn, handle);
    ServerConnection connection;
    connection.socket = tcpip::Socket(handle);
    if (settings.server.word.security == ServerSecurity::implicit) {
        TlsFailure failure = TlsFailure::none;
        connection.tls =
            tlsStart(handle, settings.server.host, false, settings.server.tls, failure, why);
        if (connection.tls == nullptr) {
            std::fprintf(stderr, "tls: %s\n", why.c_str());
            return 4;
        }
        lineAttachStream(*conn, tlsStream(connection.tls.get()));
    }
    return said(submitMail(*conn, connection, settings, envelope));
}
