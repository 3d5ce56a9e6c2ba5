// tests/servers/serverprogram.h — what the scripted test servers share around their dialogues:
// the common options, the record files, the TLS context, the listening socket, the sessions' loop.
#pragma once

#include "tests/servers/serverpeer.h"

#include <functional>
#include <string>

// The options every scripted server takes (see tests/support/popserver_support.h and
// tests/support/imapserver_support.h).
struct ServerOptions {
    const char* program = "server"; // the program's name, which begins its messages
    std::string dir;                // --dir: where the records go
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string maildrop;
    std::string user = "alice";
    std::string pass = "secret";
    std::string cert; // TLS: the server's certificate (chain) and its key, PEM
    std::string key;
    bool tlsImplicit = false;     // TLS from the first byte of every connection
    std::string tlsMax;           // "1.1" or "1.2": the newest TLS version offered (empty: any)
    int sessions = 0;             // end after this many sessions (0: run until killed)
    int timeoutSeconds = 60;      // longest wait for a client or for its next bytes
    bool faultsOnce = false;      // the faults asked for hold in the first session only
    bool noteCloseNotify = false; // a client's close_notify appends "close_notify" to tlsLog
    // The records, in DIR unless given: every byte received (received.bin), every byte as it
    // came over the connection (wire.bin), a line per handshake (tls.txt), a line per session
    // (sessions.txt).
    std::string record;
    std::string wire;
    std::string tlsLog;
    std::string status;
};

// Reads the value of the option just read into `into`; false when the command line ends first.
using ServerValue = std::function<bool(std::string& into)>;
// A server's own options: true when `option` is one, `ok` false when its value is missing.
using ServerOwnOption =
    std::function<bool(const std::string& option, const ServerValue& value, bool& ok)>;

// Reads the command line: the common options (--dir, --listen, --port, --maildrop, --user,
// --pass, --cert, --key, --tls-implicit, --tls-max, --sessions, --timeout, --faults-once,
// --record, --wire, --status) into `o`, every other word through `own`, then names the records
// that were not given in DIR. False, after a message, for an option neither knows, a value
// missing, or TLS without its certificate or key.
bool serverParseOptions(int argc, char** argv, ServerOptions& o, const ServerOwnOption& own);

// `path`, when none was given, as the file `name` in DIR.
void serverFileInDir(const ServerOptions& o, std::string& path, const char* name);

// What a running server holds; released when it goes.
struct ServerRun {
    int listener = -1;
    std::FILE* record = nullptr;
    std::FILE* wire = nullptr;
    SSL_CTX* tls = nullptr;     // from --cert and --key; nullptr without them
    std::string closeNotifyLog; // tlsLog with noteCloseNotify
    ServerRun() = default;
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;
    ~ServerRun();
};

// Ignores SIGPIPE, opens the records, makes the TLS context (with --tls-max no newer version
// offered; "1.1" with the library's floor lowered for it, on the server only) and listens.
// False (after a message) on failure.
bool serverStart(const ServerOptions& o, ServerRun& run);

// A connection of `run` not yet accepted: its bytes go to run's records.
ServerPeer serverPeer(const ServerRun& run);

// One session on the accepted `peer`, counted from 1: it ends the connection (peerClose) and
// returns the status its line in sessions.txt gives.
using ServerSession = std::function<std::string(ServerPeer& peer, int number)>;

// Serves one session after another, o.sessions of them or until killed (0; a client is then
// awaited for up to a day, else for o.timeoutSeconds), appending "session K: STATUS" to
// o.status after each. Returns 0, or 1 after "session K: no client" when none came.
int serverSessions(const ServerOptions& o, const ServerRun& run, const ServerSession& session);
