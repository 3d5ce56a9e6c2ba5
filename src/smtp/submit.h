// smtp/submit.h — sending one message by SMTP submission (RFC 6409) for `quorbel -s` with
// an smtp:// or smtps:// server word: the dialogue on the connected socket, from the server's
// greeting to QUIT, once the message is ready (smtp/submitprepare). All or nothing: a refused
// sender or recipient ends the transaction (RSET) before any text is sent.
#pragma once

#include "net/connect.h"
#include "sasl/mechanism.h"
#include "smtp/envelope.h"
#include "smtp/smtperror.h"

#include <string>
#include <string_view>

struct LineConnection;

struct SubmitSettings {
    // The server, as the connection to it was made (connectOpen). smtp:// (security stls): the
    // connection is plain and STARTTLS (RFC 3207) must make it TLS before anything else is said;
    // not offered or refused ends the run (16), its host and TLS settings then check the
    // certificate. smtps:// (implicit): the caller has already run TLS from the first byte.
    ServerSettings server;
    AuthMechanism auth = AuthMechanism::automatic; // automatic: PLAIN, else LOGIN, as offered
    std::string user;
    // The password, or the OAuth token for XOAUTH2 and OAUTHBEARER: the caller's, held in a
    // Secret that outlives the dialogue.
    std::string_view secret;
    bool tokenLogin = false; // --oauth2: automatic picks OAUTHBEARER, else XOAUTH2, as offered
};

// Runs the submission dialogue on `conn` (attached to the socket of `connection`, and for
// smtps:// already speaking TLS over its session): greeting, EHLO, STARTTLS and EHLO again, AUTH,
// MAIL FROM (SIZE=, BODY=8BITMIME, SMTPUTF8 as the message needs and the server offers), RCPT TO
// for each recipient, DATA with the text dot-stuffed and CR LF ended, QUIT. The EHLO name is the
// host's fully qualified name, or else the address literal of the socket's own address. The
// session that STARTTLS begins goes to `connection`, which ends it with the socket. Returns no
// failure once the server has accepted the message, or what stopped it, in its words: greeting
// (the greeting or EHLO refused), tlsNotOffered, connection (the TLS start, bytes behind the
// STARTTLS answer, or the connection), noLogin, loginRefused, sender, recipient (every refused
// address named), tooLarge, eightBit, utf8, dataRefused, unconfirmed, notSmtp.
SmtpError submitMail(LineConnection& conn, ServerConnection& connection,
                     const SubmitSettings& settings, const Envelope& envelope);

// The name quorbel gives itself in EHLO on the connected socket `handle`: the host name when it
// is fully qualified (holds a dot, only letters, digits, hyphens and dots), else the socket's
// local address as an address literal ("[192.0.2.7]", "[IPv6:2001:db8::7]").
std::string submitEhloName(int handle);
