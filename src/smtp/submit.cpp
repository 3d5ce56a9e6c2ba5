// smtp/submit.cpp — the SMTP submission dialogue of one message, over the line transport.
#include "smtp/submit.h"

#include "net/dotfilter.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "platform/termtext.h"
#include "sasl/authcodec.h"
#include "sasl/offered.h"
#include "smtp/commandlines.h"
#include "smtp/smtpreply.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Ends a session that still speaks after a refusal: RSET when a transaction is open, then
// QUIT (RFC 5321 section 4.1.1.10). Their answers change nothing: `failure` stands, with the
// words of what failed on the way after its own.
SmtpError leave(LineConnection& conn, SmtpError failure, bool inTransaction) {
    SmtpReply reply;
    if (inTransaction) {
        if (SmtpError rset = smtpExchange(conn, "RSET", reply)) {
            smtpThenFailed(failure, rset);
            return failure;
        }
    }
    if (SmtpError quit = smtpExchange(conn, "QUIT", reply)) {
        smtpThenFailed(failure, quit);
    }
    return failure;
}

SmtpError hello(LineConnection& conn, const std::string& name, SmtpExtensions& ext) {
    SmtpReply reply;
    if (SmtpError failed = smtpExchange(conn, "EHLO " + name, reply)) {
        return failed;
    }
    if (reply.code != 250) {
        return leave(conn,
                     smtpFailure(SmtpFailure::greeting, "   The server refused EHLO %s: %s\n",
                                 termShown(name).c_str(), smtpShownReply(reply).c_str()),
                     false);
    }
    ext = smtpReadExtensions(reply);
    return {};
}

// STARTTLS (RFC 3207), which smtp:// requires before the login: nothing of the login or the
// message goes out in clear, and a server that will not speak TLS is left at once.
SmtpError startTls(LineConnection& conn, ServerConnection& connection,
                   const SubmitSettings& settings, const SmtpExtensions& ext) {
    if (!ext.startTls) {
        return leave(conn,
                     smtpFailure(SmtpFailure::tlsNotOffered,
                                 "   The server does not offer STARTTLS, so nothing can be sent "
                                 "to it protected - check the server name and port, or use "
                                 "smtps://\n"),
                     false);
    }
    SmtpReply reply;
    if (SmtpError failed = smtpExchange(conn, "STARTTLS", reply)) {
        return failed;
    }
    if (reply.code != 220) {
        return leave(conn,
                     smtpFailure(SmtpFailure::tlsNotOffered,
                                 "   The server refused STARTTLS: %s - nothing was sent\n",
                                 smtpShownReply(reply).c_str()),
                     false);
    }
    NetError tls = connectStartTls(settings.server, conn, connection);
    return tls ? smtpConnectionFailure(tls) : SmtpError{};
}

std::string offeredList(const SmtpExtensions& ext) {
    return ext.auth.empty() ? "none" : termShown(saslOfferedText(ext.auth));
}

// The first of `preferred` that the server offers; automatic when it offers none.
AuthMechanism firstOffered(const SmtpExtensions& ext,
                           std::initializer_list<AuthMechanism> preferred) {
    for (AuthMechanism m : preferred) {
        if (saslOffers(ext.auth, saslMechanism(m)->saslName)) {
            return m;
        }
    }
    return AuthMechanism::automatic;
}

// The mechanism to log in with, or automatic with `failure` (noLogin) saying why.
AuthMechanism chooseMechanism(const SubmitSettings& settings, const SmtpExtensions& ext,
                              SmtpError& failure) {
    if (settings.auth == AuthMechanism::automatic && settings.tokenLogin) {
        AuthMechanism chosen =
            firstOffered(ext, {AuthMechanism::oauthbearer, AuthMechanism::xoauth2});
        if (chosen == AuthMechanism::automatic) {
            failure = smtpFailure(SmtpFailure::noLogin,
                                  "   The server offers no OAuth2 login (XOAUTH2 or OAUTHBEARER; "
                                  "it offers: %s) - send with a password instead of --oauth2\n",
                                  offeredList(ext).c_str());
        }
        return chosen;
    }
    if (settings.auth == AuthMechanism::automatic) {
        // PLAIN and LOGIN send the same secret; PLAIN does it in one step.
        AuthMechanism chosen = firstOffered(ext, {AuthMechanism::plain, AuthMechanism::login});
        if (chosen == AuthMechanism::automatic) {
            failure = smtpFailure(SmtpFailure::noLogin,
                                  "   The server offers no login with a password that quorbel "
                                  "speaks (it offers: %s) - choose one with --auth\n",
                                  offeredList(ext).c_str());
        }
        return chosen;
    }
    if (saslMechanism(settings.auth)->answers == nullptr) {
        failure = smtpFailure(SmtpFailure::noLogin,
                              "   --auth=%s is a POP3 login; for SMTP use plain, login, xoauth2 "
                              "or oauthbearer\n",
                              saslMechanismName(settings.auth));
        return AuthMechanism::automatic;
    }
    if (saslOffers(ext.auth, saslMechanism(settings.auth)->saslName)) {
        return settings.auth;
    }
    failure = smtpFailure(SmtpFailure::noLogin,
                          "   The server does not offer the login --auth=%s (it offers: %s)\n",
                          saslMechanismName(settings.auth), offeredList(ext).c_str());
    return AuthMechanism::automatic;
}

// AUTH (RFC 4954), the first answer as its initial response where the client speaks first and
// the command line has room for it, then one answer to each 334 challenge. Answers go only through
// lineSendSecret, so the trace shows a mask in their place (the user name of LOGIN too, which costs
// nothing), and they are wiped once the exchange is over.
SmtpError logIn(LineConnection& conn, const SubmitSettings& settings, const SmtpExtensions& ext) {
    SmtpError unavailable;
    AuthMechanism chosen = chooseMechanism(settings, ext, unavailable);
    if (chosen == AuthMechanism::automatic) {
        return leave(conn, unavailable, false);
    }
    const SaslMechanism& mechanism = *saslMechanism(chosen);
    SaslAnswers answers = mechanism.answers(settings.user, settings.secret);
    std::size_t next = 0;
    std::string command = std::string("AUTH ") + mechanism.saslName;
    // An initial response that would make the command longer than a command line (an OAuth2
    // token of a few KB) goes as the answer to the server's empty challenge instead (RFC 4954
    // section 4).
    bool initial = mechanism.clientFirst && !answers.empty() &&
                   command.size() + 1 + answers[0].text().size() + 2 <= kSmtpCommandLineLimit;
    bool sent = initial ? lineSendSecret(conn, command + " ", answers[next++].text())
                        : lineSend(conn, "%s", command.c_str());
    if (!sent) {
        return smtpConnectionFailure(conn.failure);
    }
    SmtpReply reply;
    if (SmtpError failed = smtpReadReply(conn, "AUTH", reply)) {
        return failed;
    }
    // LOGIN: "Username:" and "Password:".
    while (reply.code == 334 && next < answers.size()) {
        if (!lineSendSecret(conn, "", answers[next++].text())) {
            return smtpConnectionFailure(conn.failure);
        }
        if (SmtpError failed = smtpReadReply(conn, "AUTH", reply)) {
            return failed;
        }
    }
    if (reply.code == 334) {
        // A challenge where none was due: the OAuth mechanisms' report of a refused token
        // (which wants one more answer before the final reply), or a server that wants more.
        std::string details;
        base64Decode(reply.lines[0], details);
        if (SmtpError failed = smtpExchange(conn, mechanism.cancel, reply)) {
            return failed;
        }
        if (!details.empty()) {
            dbgTrace("Login refused: %s\n", termShown(details).c_str());
        }
    }
    if (reply.code != 235) {
        bool token = mechanism.credential == SaslCredential::token;
        return leave(conn,
                     smtpFailure(SmtpFailure::loginRefused,
                                 "   The server refused the login (%s): %s - check the user name "
                                 "and %s\n",
                                 command.c_str(), smtpShownReply(reply).c_str(),
                                 token ? "that the access token is fresh and issued for mail access"
                                       : "the password"),
                     false);
    }
    return {};
}

// The checks that need nothing but the server's offer: a message it could not take whole is
// never begun.
SmtpError checkOffer(LineConnection& conn, const Envelope& envelope, const SmtpExtensions& ext,
                     const TextMeasure& size) {
    if (ext.size && ext.sizeLimit > 0 && size.bytes > ext.sizeLimit) {
        return leave(conn,
                     smtpFailure(SmtpFailure::tooLarge,
                                 "   The message is %llu bytes, more than the %llu bytes the "
                                 "server takes - nothing was sent\n",
                                 size.bytes, ext.sizeLimit),
                     false);
    }
    if (envelope.eightBit && !ext.eightBitMime) {
        return leave(conn,
                     smtpFailure(SmtpFailure::eightBit,
                                 "   The message holds 8-bit text and the server takes 7-bit text "
                                 "only (no 8BITMIME) - nothing was sent; have the mail reader "
                                 "encode it as quoted-printable or base64\n"),
                     false);
    }
    if (envelope.needsUtf8 && !ext.smtpUtf8) {
        std::string address = envelope.sender;
        for (std::size_t i = 0; i < envelope.recipients.size() && isAscii(address); ++i) {
            address = envelope.recipients[i];
        }
        return leave(conn,
                     smtpFailure(SmtpFailure::utf8,
                                 "   The address <%s> is not ASCII and the server does not take "
                                 "such addresses (no SMTPUTF8) - nothing was sent\n",
                                 termShown(address).c_str()),
                     false);
    }
    return {};
}

// The text after DATA, dot-stuffed and CR LF ended (smtp/messagetext), handed on in pieces of
// some kSubmitChunkBytes whatever the blocks it is held in. The pieces are not traced: the
// trace never holds the text of a message.
SmtpError sendText(LineConnection& conn, const Envelope& envelope) {
    DotStuffer stuffer;
    std::string out;
    out.reserve(2 * kSubmitChunkBytes + 2);
    bool sent = true;
    envelopeEachPiece(envelope, [&](std::string_view piece) {
        while (sent && !piece.empty()) {
            std::size_t take = std::min(piece.size(), kSubmitChunkBytes);
            dotStuffAppend(stuffer, piece.substr(0, take), out);
            piece.remove_prefix(take);
            if (out.size() >= kSubmitChunkBytes) {
                sent = lineSendText(conn, out);
                out.clear();
            }
        }
    });
    dotStuffEnd(stuffer, out);
    if (sent && !out.empty()) {
        sent = lineSendText(conn, out);
    }
    return sent ? SmtpError{} : smtpConnectionFailure(conn.failure);
}

// The end line went out (or may have) and no answer came: the server may have queued the
// message before the connection went, and sending it again blindly could deliver it twice.
// Said after what failed (`cause`).
SmtpError unconfirmed(const SmtpError& cause) {
    return smtpAfter(cause, smtpFailure(SmtpFailure::unconfirmed,
                                        "   The message may have been delivered: its end was "
                                        "sent, but the server's answer never came - check with a "
                                        "recipient or in your sent mail on the server whether it "
                                        "arrived before sending it again\n"));
}

// QUIT after the message was taken: its answer, or a connection that ends instead, changes
// nothing, so neither is reported (the trace still shows them).
void sayGoodbye(LineConnection& conn) {
    int timeoutMs = conn.timeoutMs;
    conn.timeoutMs = std::min(conn.timeoutMs, kSmtpQuitWaitMs);
    if (!lineSend(conn, "QUIT") || lineRead(conn) == nullptr) {
        dbgTrace("%s", netUnreportedText(conn.failure).c_str());
    }
    conn.timeoutMs = timeoutMs;
}

// MAIL FROM, RCPT TO for each recipient, DATA. All or nothing: after a refused sender or any
// refused recipient the transaction is reset and nothing of the text is sent.
SmtpError transaction(LineConnection& conn, const Envelope& envelope, const SmtpExtensions& ext,
                      const TextMeasure& size) {
    std::string mail = smtpMailFromLine(envelope, ext.size, size.bytes);
    SmtpReply reply;
    if (SmtpError failed = smtpExchange(conn, mail, reply)) {
        return failed;
    }
    if (reply.code != 250) {
        // 552 and 5.3.4 are the answers to a declared size over the limit (RFC 1870).
        if (reply.code == 552 || reply.enhanced == "5.3.4") {
            return leave(conn,
                         smtpFailure(SmtpFailure::tooLarge,
                                     "   The server will not take a message of %llu bytes: %s\n",
                                     size.bytes, smtpShownReply(reply).c_str()),
                         true);
        }
        return leave(conn,
                     smtpFailure(SmtpFailure::sender,
                                 "   The server refused the sender <%s>: %s - nothing was sent\n",
                                 termShown(envelope.sender).c_str(), smtpShownReply(reply).c_str()),
                     true);
    }

    // Every recipient is asked, so one run shows every address the server will not take.
    SmtpError refused;
    for (const std::string& recipient : envelope.recipients) {
        if (SmtpError failed = smtpExchange(conn, smtpRcptToLine(recipient), reply)) {
            return smtpAfter(refused, failed);
        }
        if (reply.code != 250 && reply.code != 251) {
            smtpThenFailed(refused, smtpFailure(SmtpFailure::recipient,
                                                "   The server refused the recipient <%s>: %s\n",
                                                termShown(recipient).c_str(),
                                                smtpShownReply(reply).c_str()));
            refused.kind = SmtpFailure::recipient;
        }
    }
    if (refused) {
        smtpThenFailed(refused, smtpFailure(SmtpFailure::recipient,
                                            "   Nothing was sent, to no recipient: correct or "
                                            "remove the refused addresses and send the message "
                                            "again\n"));
        return leave(conn, refused, true);
    }

    if (SmtpError failed = smtpExchange(conn, "DATA", reply)) {
        return failed;
    }
    if (reply.code != 354) {
        return leave(conn,
                     smtpFailure(SmtpFailure::dataRefused,
                                 "   The server refused DATA: %s - nothing was sent\n",
                                 smtpShownReply(reply).c_str()),
                     true);
    }
    dbgTrace("Sending the message text: %llu bytes in %zu lines\n", size.bytes, size.lines);
    if (SmtpError failed = sendText(conn, envelope)) {
        return failed; // without its end line the server drops the text
    }
    if (!lineSend(conn, ".")) {
        return unconfirmed(smtpConnectionFailure(conn.failure));
    }
    if (SmtpError failed = smtpReadReply(conn, "the message", reply)) {
        return unconfirmed(failed);
    }
    if (reply.code != 250) {
        return leave(conn,
                     smtpFailure(SmtpFailure::dataRefused,
                                 "   The server refused the message: %s\n",
                                 smtpShownReply(reply).c_str()),
                     false);
    }
    dbgTrace("Message transmitted\n");
    return {};
}

// Letters, digits, hyphens and dots, with a dot between two labels: a name that servers
// which check the EHLO name accept.
bool isQualifiedName(std::string_view name) {
    if (name.empty() || name.size() > kHostNameLimit || name.front() == '.' || name.back() == '.' ||
        name.find('.') == std::string_view::npos || name.find("..") != std::string_view::npos) {
        return false;
    }
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !isDigit(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string submitEhloName(int handle) {
    char name[kHostNameLimit + 2] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && isQualifiedName(name)) {
        return name;
    }
    std::string literal = tcpip::tcpLocalAddressLiteral(handle);
    return literal.empty() ? "[127.0.0.1]" : literal;
}

SmtpError submitMail(LineConnection& conn, ServerConnection& connection,
                     const SubmitSettings& settings, const Envelope& envelope) {
    SmtpReply reply;
    if (SmtpError failed = smtpReadReply(conn, "the connection", reply)) {
        return failed;
    }
    if (reply.code != 220) {
        return leave(conn,
                     smtpFailure(SmtpFailure::greeting, "   The server refused the session: %s\n",
                                 smtpShownReply(reply).c_str()),
                     false);
    }
    std::string name = submitEhloName(connection.socket.handle());
    SmtpExtensions ext;
    SmtpError failed = hello(conn, name, ext);
    if (!failed && settings.server.word.security == ServerSecurity::stls) {
        failed = startTls(conn, connection, settings, ext);
        // What the server offered in clear is forgotten (RFC 3207 section 4.2).
        if (!failed) {
            failed = hello(conn, name, ext);
        }
    }
    if (!failed) {
        failed = logIn(conn, settings, ext);
    }
    if (!failed) {
        TextMeasure size = smtpMeasure(envelope);
        failed = checkOffer(conn, envelope, ext, size);
        if (!failed) {
            failed = transaction(conn, envelope, ext, size);
        }
    }
    if (failed) {
        return failed;
    }
    // The message is the server's now: a QUIT that goes wrong changes nothing of that, and a
    // failure reported here would have the mail reader send it a second time.
    sayGoodbye(conn);
    return {};
}
