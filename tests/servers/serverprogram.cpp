// tests/servers/serverprogram.cpp — the scripted test servers' options, records, TLS context,
// listening socket and loop of sessions.
#include "tests/servers/serverprogram.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Turns a scripted server's command line into ServerOptions, opens the record files, TLS context
// and listener into a ServerRun, and serves clients one at a time. serverParseOptions has to run
// first, because it fills in the paths serverStart opens. serverSessions then hands each accepted
// peer to the server's own dialogue and logs the status it returns. Peers only borrow the files of
// the ServerRun, which must outlive them.
bool commonOption(const std::string& a, const ServerValue& value, ServerOptions& o, bool& ok) {
    std::string v;
    if (a == "--dir")
        ok = value(o.dir);
    else if (a == "--listen")
        ok = value(o.listen);
    else if (a == "--port") {
        ok = value(v);
        o.port = std::atoi(v.c_str());
    } else if (a == "--maildrop")
        ok = value(o.maildrop);
    else if (a == "--user")
        ok = value(o.user);
    else if (a == "--pass")
        ok = value(o.pass);
    else if (a == "--cert")
        ok = value(o.cert);
    else if (a == "--key")
        ok = value(o.key);
    else if (a == "--tls-implicit")
        o.tlsImplicit = true;
    else if (a == "--tls-max")
        ok = value(o.tlsMax);
    else if (a == "--sessions") {
        ok = value(v);
        o.sessions = std::atoi(v.c_str());
    } else if (a == "--timeout") {
        ok = value(v);
        o.timeoutSeconds = std::atoi(v.c_str());
    } else if (a == "--faults-once")
        o.faultsOnce = true;
    else if (a == "--record")
        ok = value(o.record);
    else if (a == "--wire")
        ok = value(o.wire);
    else if (a == "--status")
        ok = value(o.status);
    else
        return false;
    return true;
}

} // namespace

void serverFileInDir(const ServerOptions& o, std::string& path, const char* name) {
    if (path.empty()) {
        path = (std::filesystem::path(o.dir) / name).string();
    }
}

bool serverParseOptions(int argc, char** argv, ServerOptions& o, const ServerOwnOption& own) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own index, so a value is not read again as an option: for `--port 110`
        // it steps from 1 to 2 and the loop goes on at 3.
        ServerValue value = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        bool ok = true;
        // The return value says whether the word is known, `ok` whether its value was there.
        // `--port` as the last word is known with `ok` false, and so gets the second message.
        if (!commonOption(a, value, o, ok) && !own(a, value, ok)) {
            std::fprintf(stderr, "%s: unknown option %s\n", o.program, a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: %s needs a value\n", o.program, a.c_str());
            return false;
        }
    }
    // The two differ when only one of certificate and key was given.
    if (o.cert.empty() != o.key.empty() || (o.tlsImplicit && o.cert.empty())) {
        std::fprintf(stderr, "%s: TLS needs both --cert and --key\n", o.program);
        return false;
    }
    // Done after the loop, since `--dir` may come behind other options; paths given by hand stay.
    serverFileInDir(o, o.record, "received.bin");
    serverFileInDir(o, o.wire, "wire.bin");
    serverFileInDir(o, o.tlsLog, "tls.txt");
    serverFileInDir(o, o.status, "sessions.txt");
    return true;
}

ServerRun::~ServerRun() {
    if (listener >= 0) {
        ::close(listener);
    }
    if (record != nullptr) {
        std::fclose(record);
    }
    if (wire != nullptr) {
        std::fclose(wire);
    }
    SSL_CTX_free(tls);
}

bool serverStart(const ServerOptions& o, ServerRun& run) {
    // Writes through the TLS session do not carry MSG_NOSIGNAL as rawSendAll's do, so a client
    // that has gone would otherwise end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Opened for appending, so records from an earlier start in the same folder are kept.
    run.record = std::fopen(o.record.c_str(), "ab");
    run.wire = std::fopen(o.wire.c_str(), "ab");
    if (run.record == nullptr || run.wire == nullptr) {
        std::perror((std::string(o.program) + ": record file").c_str());
        return false;
    }
    if (!o.cert.empty()) {
        run.tls = SSL_CTX_new(TLS_server_method());
        if (run.tls == nullptr ||
            SSL_CTX_use_certificate_chain_file(run.tls, o.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(run.tls, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "%s: certificate: %s\n", o.program, peerTlsReason().c_str());
            return false;
        }
        // An old version is offered only to show that the client refuses it: the library's
        // own floor for it (its security level) is lowered here, on the server only.
        if (o.tlsMax == "1.1") {
            SSL_CTX_set_security_level(run.tls, 0);
            SSL_CTX_set_min_proto_version(run.tls, TLS1_1_VERSION);
            SSL_CTX_set_max_proto_version(run.tls, TLS1_1_VERSION);
        } else if (o.tlsMax == "1.2") {
            SSL_CTX_set_max_proto_version(run.tls, TLS1_2_VERSION);
        }
    }
    if (o.noteCloseNotify) {
        run.closeNotifyLog = o.tlsLog;
    }
    // Comes last, so a client can connect only once the records and the certificate are ready.
    run.listener = peerListen(o.listen, o.port, o.program);
    return run.listener >= 0;
}

ServerPeer serverPeer(const ServerRun& run) {
    ServerPeer peer;
    peer.record = run.record;
    peer.wire = run.wire;
    peer.closeNotifyLog = run.closeNotifyLog;
    return peer;
}

int serverSessions(const ServerOptions& o, const ServerRun& run, const ServerSession& session) {
    constexpr int kDaySeconds = 24 * 3600;
    for (int number = 1; o.sessions == 0 || number <= o.sessions; ++number) {
        // A fresh peer per session, so no buffered bytes, TLS state or `small` setting carry over.
        ServerPeer peer = serverPeer(run);
        std::string head = "session " + std::to_string(number) + ": ";
        if (!peerAccept(run.listener, peer, o.sessions == 0 ? kDaySeconds : o.timeoutSeconds)) {
            peerWriteText(o.status, head + "no client\n", true);
            return 1;
        }
        std::string status = session(peer, number);
        // Does nothing if the session has already closed its peer, and otherwise keeps the
        // connection from leaking.
        peerClose(peer);
        peerWriteText(o.status, head + status + "\n", true);
    }
    return 0;
}
