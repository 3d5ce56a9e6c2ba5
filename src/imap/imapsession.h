// imap/imapsession.h — the way into an IMAP session and out of it: connect, TLS from the first
// byte or after STARTTLS, the greeting, the capabilities, the login, ENABLE; LOGOUT.
#pragma once

#include "imap/imapclient.h"
#include "net/connect.h"
#include "platform/secret.h"
#include "sasl/mechanism.h"

#include <string>

struct LineConnection;

struct ImapLoginSettings {
    AuthMechanism mechanism = AuthMechanism::automatic; // --auth; `user` is IMAP's LOGIN
    std::string user;
    bool tokenLogin = false; // --oauth2: automatic picks OAUTHBEARER, else XOAUTH2, as offered
};

// Opens the session of `client` over `conn` to the server of `server` and logs in as `login`
// says with `secret`:
// - connects (net/connect: TLS from the first byte for imaps://), reads the greeting (OK,
//   PREAUTH or BYE) and the capabilities (from the greeting's code, else CAPABILITY);
// - imap:// (stls): STARTTLS before anything else, a server without it refused with nothing
//   sent, and one that greets as logged in (PREAUTH) in the clear too; the capabilities asked
//   again under TLS, the first answer forgotten;
// - the login: automatic takes AUTHENTICATE PLAIN where offered (with SASL-IR where offered, in
//   one round trip), else LOGIN unless LOGINDISABLED; --auth=plain, login, xoauth2 and
//   oauthbearer that AUTHENTICATE, --auth=user the LOGIN command; --oauth2 OAUTHBEARER where
//   offered, else XOAUTH2. Secrets go out through the one secret path only;
// - the capabilities again after the login (they may change), then ENABLE UTF8=ACCEPT where
//   offered.
// Returns true in state authenticated; false with client.failure set (net/ reported its own
// failures) and the connection dropped.
bool imapOpen(ImapClient& client, LineConnection& conn, const ServerSettings& server,
              const ImapLoginSettings& login, const Secret& secret);

// imapOpen's steps after the connect, on `conn` already speaking to the server (its stream
// attached, TLS started for imaps://): from the greeting on.
bool imapStart(ImapClient& client, LineConnection& conn, const ServerSettings& server,
               const ImapLoginSettings& login, const Secret& secret);

// True when the session can still speak: open, not failed, not ended by the server.
bool imapSpeaks(const ImapClient& client);

// Ends the session: LOGOUT when it still speaks (its outcome changes nothing: what was
// expunged is gone already, and a failure of the goodbye is only traced), then the TLS close
// and the socket.
void imapClose(ImapClient& client);
