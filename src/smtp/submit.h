// smtp/submit.h — sending one message by SMTP submission (RFC 6409) for `quorbel -s` with
// an smtp:// or smtps:// server word.
//
// Two steps. submitPrepare, before any connection: the message is read whole and its envelope
// taken from its header, so a message that cannot be read, or that names no sender or no
// recipient, never reaches a server. submitMail, on the connected socket: the dialogue from
// the server's greeting to QUIT. All or nothing: a refused sender or recipient ends the
// transaction (RSET) before any text is sent.
#pragma once

#include "net/connect.h"
#include "net/tlsstream.h"
#include "report/exitcodes.h"
#include "sasl/mechanism.h"
#include "smtp/envelope.h"

#include <ctime>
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

// Reads the message from the descriptor `fd` (standard input) to its end, as bytes: a line
// ends with LF or CR LF, a Ctrl+Z is data. The message is held once (smtp/messagetext): its
// header in `envelope.text`, its body in `envelope.body`. Builds its envelope and adds the Date
// and Message-ID fields it lacks (the id's domain that of the sender). Returns kExitOk, or after
// its messages: kExitTransmission (106) when the input cannot be read whole or holds a NUL
// byte, kExitSmtpNoRecipient (127), kExitSmtpNoSender (128), kExitSmtpLongLine (129) for a
// line longer than SMTP carries unchanged, kExitSmtpAddress (130) for an address SMTP cannot
// carry as written, kExitSmtpBareCr (131) for a CR that does not end a line, kExitSmtpLimit
// (133) for an address beyond the limits of submitWithinLimits.
QuorbelExit submitPrepare(int fd, Envelope& envelope);

// Whether every command of the transaction keeps what RFC 5321 section 4.5.3.1 lets a server
// refuse: MAIL FROM at its longest (SIZE= of the text as measured now, BODY=8BITMIME and SMTPUTF8
// as the envelope needs them) and each RCPT TO within 512 octets with CR LF, every local part
// within 64 octets, every domain within 255. Checked for the sender, then each recipient, the
// command line first. Returns false with `why` (a sentence for the user, without a line end,
// naming the field, the address and the limit; it holds header text, so it is shown through the
// terminal filter).
bool submitWithinLimits(const Envelope& envelope, std::string& why);

// A fresh msg-id "<TIME.PID.RANDOM@DOMAIN>" with its brackets, DOMAIN that of `sender`.
std::string submitMessageId(std::string_view sender, std::time_t when);

// Runs the submission dialogue on `conn` (attached to the socket of `connection`, and for
// smtps:// already speaking TLS over its session): greeting, EHLO, STARTTLS and EHLO again, AUTH,
// MAIL FROM (SIZE=, BODY=8BITMIME, SMTPUTF8 as the message needs and the server offers), RCPT TO
// for each recipient, DATA with the text dot-stuffed and CR LF ended, QUIT. The EHLO name is the
// host's fully qualified name, or else the address literal of the socket's own address. The session
// that STARTTLS begins goes to `connection`, which ends it with the socket. Returns kExitOk once
// the server has accepted the message, or the exit code of what stopped it after its messages: 120
// greeting or EHLO refused, 16 STARTTLS not offered or refused, 17 bytes behind the STARTTLS
// answer, 18 to 24 the TLS start, 26 no login mechanism in common, 103 login refused, 121 sender
// refused, 122 a recipient refused, 123 message larger than the server takes, 124 8-bit text and no
// 8BITMIME, 125 an address needs SMTPUTF8 and the server lacks it, 126 DATA or the message refused,
// 206 a reply that is no SMTP reply, or the transport failure's code.
QuorbelExit submitMail(LineConnection& conn, ServerConnection& connection,
                       const SubmitSettings& settings, const Envelope& envelope);

// The name quorbel gives itself in EHLO on the connected socket `handle`: the host name when it
// is fully qualified (holds a dot, only letters, digits, hyphens and dots), else the socket's
// local address as an address literal ("[192.0.2.7]", "[IPv6:2001:db8::7]").
std::string submitEhloName(int handle);
