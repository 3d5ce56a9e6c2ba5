// smtp/submit.cpp — the SMTP submission dialogue of one message, over the line transport.
#include "smtp/submit.h"

#include "net/dotfilter.h"
#include "net/lineconnection.h"
#include "net/tcpip.h"
#include "platform/datetext.h"
#include "platform/decimal.h"
#include "platform/hexcode.h"
#include "platform/secret.h"
#include "platform/stdfds.h"
#include "platform/termtext.h"
#include "report/failure.h"
#include "sasl/authcodec.h"
#include "sasl/mechanism.h"
#include "sasl/offered.h"
#include "smtp/messagetext.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

// One reply (RFC 5321 section 4.2): the code, the enhanced status code of RFC 3463 when the
// first line begins with one (RFC 2034), and the text of every line after "NNN-" or "NNN ".
struct SmtpReply {
    int code = 0;
    std::string enhanced;
    std::vector<std::string> lines;
};

// What the server offers in its EHLO answer.
struct SmtpExtensions {
    bool startTls = false;            // RFC 3207
    bool eightBitMime = false;        // RFC 6152
    bool smtpUtf8 = false;            // RFC 6531
    bool size = false;                // RFC 1870
    unsigned long long sizeLimit = 0; // 0: SIZE without a limit
    SaslOffered auth;                 // RFC 4954 mechanisms, upper case
};

// The message as it goes out after DATA: its size as SIZE counts it (CR LF line ends, without
// the dots of stuffing) and its line count, for the trace.
struct TextMeasure {
    unsigned long long bytes = 0;
    std::size_t lines = 0;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A failure of the connection (net/neterror.h), said once, as the exit code submission has
// always ended with for it.
QuorbelExit netFailed(const NetError& failure) {
    reportWords(failure.traced, failure.words);
    switch (failure.kind) {
    case NetFailure::none:
        return kExitOk;
    case NetFailure::socket:
        return kExitSocket;
    case NetFailure::connect:
        return kExitConnect;
    case NetFailure::tlsInjection:
        return kExitTlsInjection;
    case NetFailure::caFile:
        return kExitCaFile;
    case NetFailure::certUntrusted:
        return kExitCertUntrusted;
    case NetFailure::certName:
        return kExitCertName;
    case NetFailure::certExpired:
        return kExitCertExpired;
    case NetFailure::tlsHandshake:
        return kExitTlsHandshake;
    case NetFailure::receive:
        return kExitReceiveError;
    case NetFailure::closed:
        return kExitConnectionReset;
    case NetFailure::send:
        return kExitSendError;
    case NetFailure::shortSend:
        return kExitShortSend;
    case NetFailure::tlsSession:
        return kExitTlsSession;
    case NetFailure::lineTooLong:
        return kExitReplyTooLong;
    }
    return kExitReceiveError;
}

QuorbelExit lineFailed(const LineConnection& conn) {
    return netFailed(conn.failure);
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// "class.subject.detail" at the start of `text`, each part 1 to 3 digits (RFC 3463), the class
// that of the reply code. Returns its length, or 0 when there is none.
std::size_t enhancedCodeLength(std::string_view text, int code) {
    if (text.empty() || text[0] != static_cast<char>('0' + code / 100)) {
        return 0;
    }
    std::size_t i = 1;
    for (int part = 0; part < 2; ++part) {
        if (i >= text.size() || text[i] != '.') {
            return 0;
        }
        std::size_t start = ++i;
        while (i < text.size() && isDigit(text[i]) && i - start < 3) {
            ++i;
        }
        if (i == start) {
            return 0;
        }
    }
    return (i == text.size() || text[i] == ' ') ? i : 0;
}

// Reads one reply, its continuation lines included. Returns kExitOk, kExitProtocol for lines
// that are no reply (reported), or the transport failure's code.
QuorbelExit readReply(LineConnection& conn, const char* answerTo, SmtpReply& reply) {
    reply = SmtpReply{};
    for (std::size_t count = 0;; ++count) {
        const char* line = lineRead(conn);
        if (line == nullptr) {
            return lineFailed(conn);
        }
        std::size_t length = std::strlen(line);
        bool wellFormed = length >= 3 && line[0] >= '2' && line[0] <= '5' && isDigit(line[1]) &&
                          isDigit(line[2]) && (length == 3 || line[3] == ' ' || line[3] == '-');
        int code = wellFormed ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
        if (!wellFormed || (count > 0 && code != reply.code) || count >= kSmtpReplyLineLimit) {
            reportFailure("   The server's answer to %s is not an SMTP reply - check the server "
                          "name and port\n",
                          answerTo);
            return kExitProtocol;
        }
        reply.code = code;
        reply.lines.emplace_back(length > 4 ? line + 4 : "");
        if (length == 3 || line[3] == ' ') {
            break;
        }
    }
    std::size_t enhanced = enhancedCodeLength(reply.lines[0], reply.code);
    reply.enhanced = reply.lines[0].substr(0, enhanced);
    return kExitOk;
}

// The reply as the user sees it in a message: code and text, its lines joined, cut to a
// sensible length, control characters made harmless.
std::string shownReply(const SmtpReply& reply) {
    std::string text = std::to_string(reply.code);
    for (const std::string& line : reply.lines) {
        text += ' ';
        text += line;
        if (text.size() > kSmtpShownReplyLimit) {
            text.resize(kSmtpShownReplyLimit);
            text += "...";
            break;
        }
    }
    return termShown(text);
}

QuorbelExit exchange(LineConnection& conn, const std::string& line, SmtpReply& reply) {
    if (!lineSend(conn, "%s", line.c_str())) {
        return lineFailed(conn);
    }
    return readReply(conn, line.substr(0, line.find(' ')).c_str(), reply);
}

// Ends a session that still speaks after a refusal: RSET when a transaction is open, then
// QUIT (RFC 5321 section 4.1.1.10). Their answers change nothing: `rc` stands.
QuorbelExit leave(LineConnection& conn, QuorbelExit rc, bool inTransaction) {
    SmtpReply reply;
    if (inTransaction && exchange(conn, "RSET", reply) != kExitOk) {
        return rc;
    }
    exchange(conn, "QUIT", reply);
    return rc;
}

// The EHLO answer's lines after the first (the server's name), one keyword each.
SmtpExtensions readExtensions(const SmtpReply& reply) {
    SmtpExtensions ext;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        std::string_view line = reply.lines[i];
        std::size_t end = line.find_first_of(" =");
        std::string keyword = upper(line.substr(0, end));
        std::string_view params = end == std::string_view::npos ? "" : line.substr(end + 1);
        if (keyword == "STARTTLS") {
            ext.startTls = true;
        } else if (keyword == "8BITMIME") {
            ext.eightBitMime = true;
        } else if (keyword == "SMTPUTF8") {
            ext.smtpUtf8 = true;
        } else if (keyword == "SIZE") {
            ext.size = true;
            std::size_t digits = 0;
            while (digits < params.size() && isDigit(params[digits])) {
                ++digits;
            }
            // No number, or one past any real limit: the server declares no limit.
            std::uint64_t limit = 0;
            if (digits <= kSmtpSizeDigits &&
                readDecimal(params.substr(0, digits), UINT64_MAX, limit)) {
                ext.sizeLimit = limit;
            }
        } else if (keyword == "AUTH") {
            // "AUTH=PLAIN LOGIN" is the form of servers older than RFC 4954.
            saslOfferedRead(ext.auth, params);
        }
    }
    return ext;
}

QuorbelExit hello(LineConnection& conn, const std::string& name, SmtpExtensions& ext) {
    SmtpReply reply;
    QuorbelExit rc = exchange(conn, "EHLO " + name, reply);
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code != 250) {
        reportFailure("   The server refused EHLO %s: %s\n", termShown(name).c_str(),
                      shownReply(reply).c_str());
        return leave(conn, kExitSmtpGreeting, false);
    }
    ext = readExtensions(reply);
    return kExitOk;
}

// STARTTLS (RFC 3207), which smtp:// requires before the login: nothing of the login or the
// message goes out in clear, and a server that will not speak TLS is left at once.
QuorbelExit startTls(LineConnection& conn, ServerConnection& connection,
                     const SubmitSettings& settings, const SmtpExtensions& ext) {
    if (!ext.startTls) {
        reportFailure("   The server does not offer STARTTLS, so nothing can be sent to it "
                      "protected - check the server name and port, or use smtps://\n");
        return leave(conn, kExitTlsNotOffered, false);
    }
    SmtpReply reply;
    QuorbelExit rc = exchange(conn, "STARTTLS", reply);
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code != 220) {
        reportFailure("   The server refused STARTTLS: %s - nothing was sent\n",
                      shownReply(reply).c_str());
        return leave(conn, kExitTlsNotOffered, false);
    }
    return netFailed(connectStartTls(settings.server, conn, connection));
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

// The mechanism to log in with, or automatic after the failure is reported.
AuthMechanism chooseMechanism(const SubmitSettings& settings, const SmtpExtensions& ext) {
    if (settings.auth == AuthMechanism::automatic && settings.tokenLogin) {
        AuthMechanism chosen =
            firstOffered(ext, {AuthMechanism::oauthbearer, AuthMechanism::xoauth2});
        if (chosen == AuthMechanism::automatic) {
            reportFailure("   The server offers no OAuth2 login (XOAUTH2 or OAUTHBEARER; it "
                          "offers: %s) - send with a password instead of --oauth2\n",
                          offeredList(ext).c_str());
        }
        return chosen;
    }
    if (settings.auth == AuthMechanism::automatic) {
        // PLAIN and LOGIN send the same secret; PLAIN does it in one step.
        AuthMechanism chosen = firstOffered(ext, {AuthMechanism::plain, AuthMechanism::login});
        if (chosen == AuthMechanism::automatic) {
            reportFailure("   The server offers no login with a password that quorbel speaks (it "
                          "offers: %s) - choose one with --auth\n",
                          offeredList(ext).c_str());
        }
        return chosen;
    }
    if (saslMechanism(settings.auth)->answers == nullptr) {
        reportFailure("   --auth=%s is a POP3 login; for SMTP use plain, login, xoauth2 or "
                      "oauthbearer\n",
                      saslMechanismName(settings.auth));
        return AuthMechanism::automatic;
    }
    if (saslOffers(ext.auth, saslMechanism(settings.auth)->saslName)) {
        return settings.auth;
    }
    reportFailure("   The server does not offer the login --auth=%s (it offers: %s)\n",
                  saslMechanismName(settings.auth), offeredList(ext).c_str());
    return AuthMechanism::automatic;
}

// AUTH (RFC 4954), the first answer as its initial response where the client speaks first and
// the command line has room for it, then one answer to each 334 challenge. Answers go only through
// lineSendSecret, so the trace shows a mask in their place (the user name of LOGIN too, which costs
// nothing), and they are wiped once the exchange is over.
QuorbelExit logIn(LineConnection& conn, const SubmitSettings& settings, const SmtpExtensions& ext) {
    AuthMechanism chosen = chooseMechanism(settings, ext);
    if (chosen == AuthMechanism::automatic) {
        return leave(conn, kExitAuthUnavailable, false);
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
    QuorbelExit rc = kExitOk;
    if (initial) {
        rc = lineSendSecret(conn, command + " ", answers[next++].text()) ? kExitOk
                                                                         : lineFailed(conn);
    } else {
        rc = lineSend(conn, "%s", command.c_str()) ? kExitOk : lineFailed(conn);
    }
    SmtpReply reply;
    if (rc == kExitOk) {
        rc = readReply(conn, "AUTH", reply);
    }
    // LOGIN: "Username:" and "Password:".
    while (rc == kExitOk && reply.code == 334 && next < answers.size()) {
        rc = lineSendSecret(conn, "", answers[next++].text()) ? kExitOk : lineFailed(conn);
        if (rc == kExitOk) {
            rc = readReply(conn, "AUTH", reply);
        }
    }
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code == 334) {
        // A challenge where none was due: the OAuth mechanisms' report of a refused token
        // (which wants one more answer before the final reply), or a server that wants more.
        std::string details;
        base64Decode(reply.lines[0], details);
        rc = exchange(conn, mechanism.cancel, reply);
        if (rc != kExitOk) {
            return rc;
        }
        if (!details.empty()) {
            dbgTrace("Login refused: %s\n", termShown(details).c_str());
        }
    }
    if (reply.code != 235) {
        bool token = mechanism.credential == SaslCredential::token;
        reportFailure("   The server refused the login (%s): %s - check the user name and "
                      "%s\n",
                      command.c_str(), shownReply(reply).c_str(),
                      token ? "that the access token is fresh and issued for mail access"
                            : "the password");
        return leave(conn, kExitAuth, false);
    }
    return kExitOk;
}

// The text after DATA: `text`, then the blocks of `body`.
template <typename Each> void eachPiece(const Envelope& envelope, Each each) {
    each(std::string_view(envelope.text));
    for (const std::string& block : envelope.body) {
        each(std::string_view(block));
    }
}

TextMeasure measure(const Envelope& envelope) {
    // Each LF becomes CR LF, and a last line without one gets it.
    std::size_t bytes = 0;
    std::size_t lineFeeds = 0;
    char last = '\n';
    eachPiece(envelope, [&](std::string_view piece) {
        bytes += piece.size();
        lineFeeds += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        last = piece.empty() ? last : piece.back();
    });
    bool lastUnended = last != '\n';
    TextMeasure m;
    m.lines = lineFeeds + (lastUnended ? 1 : 0);
    m.bytes = bytes + lineFeeds + (lastUnended ? 2 : 0);
    return m;
}

// MAIL FROM as it goes out (without its line end): SIZE= when the server takes it (RFC 1870),
// BODY=8BITMIME for 8-bit text (RFC 6152), SMTPUTF8 for a UTF-8 address (RFC 6531).
std::string mailFromLine(const Envelope& envelope, bool withSize, unsigned long long bytes) {
    std::string mail = "MAIL FROM:<" + envelope.sender + ">";
    if (withSize) {
        mail += " SIZE=" + std::to_string(bytes);
    }
    if (envelope.eightBit) {
        mail += " BODY=8BITMIME";
    }
    if (envelope.needsUtf8) {
        mail += " SMTPUTF8";
    }
    return mail;
}

std::string rcptToLine(std::string_view recipient) {
    return "RCPT TO:<" + std::string(recipient) + ">";
}

// The local part and the domain of `address` against RFC 5321 sections 4.5.3.1.1 and
// 4.5.3.1.2, in octets as they go out (a quoted local part with its quotes). Returns false
// with `why` naming `field`, the address and the limit.
bool pathWithinLimits(std::string_view address, const std::string& field, std::string& why) {
    std::size_t at = envelopeAtSign(address);
    std::size_t local = at == std::string_view::npos ? address.size() : at;
    std::size_t domain = at == std::string_view::npos ? 0 : address.size() - at - 1;
    const char* part = nullptr;
    std::size_t length = 0;
    std::size_t limit = 0;
    std::string section;
    if (local > kSmtpLocalPartLimit) {
        part = "local part";
        length = local;
        limit = kSmtpLocalPartLimit;
        section = "4.5.3.1.1";
    } else if (domain > kSmtpDomainLimit) {
        part = "domain";
        length = domain;
        limit = kSmtpDomainLimit;
        section = "4.5.3.1.2";
    } else {
        return true;
    }
    why = "The " + field + " field holds the address <" + std::string(address) + ">, whose " +
          part + " is " + std::to_string(length) + " octets long, more than the " +
          std::to_string(limit) + " an SMTP server must take (RFC 5321 section " + section + ")";
    return false;
}

// One command line of the transaction against RFC 5321 section 4.5.3.1.4: `line` with its
// CR LF. Returns false with `why` naming `field`, the address and the limit.
bool lineWithinLimit(const std::string& line, std::string_view address, const std::string& field,
                     std::string& why) {
    std::size_t length = line.size() + 2;
    if (length <= kSmtpCommandLineLimit) {
        return true;
    }
    std::size_t command = line.find(':');
    std::size_t parameters = line.find(' ', line.find('>'));
    why = "The address <" + std::string(address) + "> of the " + field + " field makes the " +
          line.substr(0, command) + " command " + std::to_string(length) + " octets long" +
          (parameters == std::string::npos
               ? ""
               : " with its parameters (" + line.substr(parameters + 1) + ")") +
          ", more than the " + std::to_string(kSmtpCommandLineLimit) +
          " of an SMTP command line (RFC 5321 section 4.5.3.1.4)";
    return false;
}

// The checks that need nothing but the server's offer: a message it could not take whole is
// never begun (123, 124, 125).
QuorbelExit checkOffer(LineConnection& conn, const Envelope& envelope, const SmtpExtensions& ext,
                       const TextMeasure& size) {
    if (ext.size && ext.sizeLimit > 0 && size.bytes > ext.sizeLimit) {
        reportFailure("   The message is %llu bytes, more than the %llu bytes the server takes - "
                      "nothing was sent\n",
                      size.bytes, ext.sizeLimit);
        return leave(conn, kExitSmtpSize, false);
    }
    if (envelope.eightBit && !ext.eightBitMime) {
        reportFailure("   The message holds 8-bit text and the server takes 7-bit text only (no "
                      "8BITMIME) - nothing was sent; have the mail reader encode it as "
                      "quoted-printable or base64\n");
        return leave(conn, kExitSmtp8bit, false);
    }
    if (envelope.needsUtf8 && !ext.smtpUtf8) {
        std::string address = envelope.sender;
        for (std::size_t i = 0; i < envelope.recipients.size() && isAscii(address); ++i) {
            address = envelope.recipients[i];
        }
        reportFailure("   The address <%s> is not ASCII and the server does not take such "
                      "addresses (no SMTPUTF8) - nothing was sent\n",
                      termShown(address).c_str());
        return leave(conn, kExitSmtpUtf8, false);
    }
    return kExitOk;
}

// The text after DATA, dot-stuffed and CR LF ended (smtp/messagetext), handed on in pieces of
// some kSubmitChunkBytes whatever the blocks it is held in. The pieces are not traced: the
// trace never holds the text of a message.
QuorbelExit sendText(LineConnection& conn, const Envelope& envelope) {
    DotStuffer stuffer;
    std::string out;
    out.reserve(2 * kSubmitChunkBytes + 2);
    QuorbelExit rc = kExitOk;
    eachPiece(envelope, [&](std::string_view piece) {
        while (rc == kExitOk && !piece.empty()) {
            std::size_t take = std::min(piece.size(), kSubmitChunkBytes);
            dotStuffAppend(stuffer, piece.substr(0, take), out);
            piece.remove_prefix(take);
            if (out.size() >= kSubmitChunkBytes) {
                rc = lineSendText(conn, out) ? kExitOk : lineFailed(conn);
                out.clear();
            }
        }
    });
    dotStuffEnd(stuffer, out);
    if (rc == kExitOk && !out.empty()) {
        rc = lineSendText(conn, out) ? kExitOk : lineFailed(conn);
    }
    return rc;
}

// The end line went out (or may have) and no answer came: the server may have queued the
// message before the connection went, and sending it again blindly could deliver it twice.
QuorbelExit unconfirmed() {
    reportFailure("   The message may have been delivered: its end was sent, but the server's "
                  "answer never came - check with a recipient or in your sent mail on the server "
                  "whether it arrived before sending it again\n");
    return kExitSmtpUnconfirmed;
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
QuorbelExit transaction(LineConnection& conn, const Envelope& envelope, const SmtpExtensions& ext,
                        const TextMeasure& size) {
    std::string mail = mailFromLine(envelope, ext.size, size.bytes);
    SmtpReply reply;
    QuorbelExit rc = exchange(conn, mail, reply);
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code != 250) {
        // 552 and 5.3.4 are the answers to a declared size over the limit (RFC 1870).
        if (reply.code == 552 || reply.enhanced == "5.3.4") {
            reportFailure("   The server will not take a message of %llu bytes: %s\n", size.bytes,
                          shownReply(reply).c_str());
            return leave(conn, kExitSmtpSize, true);
        }
        reportFailure("   The server refused the sender <%s>: %s - nothing was sent\n",
                      termShown(envelope.sender).c_str(), shownReply(reply).c_str());
        return leave(conn, kExitSmtpSender, true);
    }

    // Every recipient is asked, so one run shows every address the server will not take.
    bool refused = false;
    for (const std::string& recipient : envelope.recipients) {
        rc = exchange(conn, rcptToLine(recipient), reply);
        if (rc != kExitOk) {
            return rc;
        }
        if (reply.code != 250 && reply.code != 251) {
            reportFailure("   The server refused the recipient <%s>: %s\n",
                          termShown(recipient).c_str(), shownReply(reply).c_str());
            refused = true;
        }
    }
    if (refused) {
        reportFailure("   Nothing was sent, to no recipient: correct or remove the refused "
                      "addresses and send the message again\n");
        return leave(conn, kExitSmtpRecipient, true);
    }

    rc = exchange(conn, "DATA", reply);
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code != 354) {
        reportFailure("   The server refused DATA: %s - nothing was sent\n",
                      shownReply(reply).c_str());
        return leave(conn, kExitSmtpData, true);
    }
    dbgTrace("Sending the message text: %llu bytes in %zu lines\n", size.bytes, size.lines);
    if (QuorbelExit sent = sendText(conn, envelope); sent != kExitOk) {
        return sent; // without its end line the server drops the text
    }
    if (!lineSend(conn, ".")) {
        lineFailed(conn);
        return unconfirmed();
    }
    if (readReply(conn, "the message", reply) != kExitOk) {
        return unconfirmed();
    }
    if (reply.code != 250) {
        reportFailure("   The server refused the message: %s\n", shownReply(reply).c_str());
        return leave(conn, kExitSmtpData, false);
    }
    dbgTrace("Message transmitted\n");
    return kExitOk;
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

// Standard input to its end, as bytes (a Ctrl+Z is data here, not the end of a text file), each
// piece handed to the reader as it comes. After a refusal the rest is still read and dropped: a
// mail reader still writing gets no broken pipe, and the message is judged whole as before.
bool readMessage(int fd, TextReader& reader) {
    WipedBytes<kSubmitChunkBytes> buffer;
    for (;;) {
        long count = ::read(fd, buffer.bytes, sizeof buffer.bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return count == 0;
        }
        textReaderTake(reader, std::string_view(buffer.bytes, static_cast<std::size_t>(count)));
    }
}

// The message's lines end with LF or CR LF; a CR anywhere else is refused, as are NUL bytes and
// lines longer than SMTP carries (smtp/messagetext). Returns kExitOk, or the exit code after its
// message: 106 a NUL byte, 129 a line too long, 131 a bare CR.
QuorbelExit refusalExit(const TextReader& reader) {
    switch (reader.refusal) {
    case TextRefusal::none:
        break;
    case TextRefusal::nulByte:
        reportFailure("   Message holds a NUL byte and cannot be sent\n");
        return kExitTransmission;
    case TextRefusal::bareCr:
        reportFailure("   Line %ld of the message holds a carriage return (CR) that does not "
                      "end the line - nothing was sent; end every line with LF or CR LF\n",
                      reader.lineNumber);
        return kExitSmtpBareCr;
    case TextRefusal::longLine:
        // Servers cut or refuse longer lines (RFC 5321 section 4.5.3.1.6): the message would
        // arrive changed without a word.
        reportFailure("   Line %ld of the message has %zu characters, more than the %zu that "
                      "SMTP carries unchanged - nothing was sent; send it encoded "
                      "(quoted-printable or base64)\n",
                      reader.lineNumber, reader.lineLength, kSubmitLineLimit);
        return kExitSmtpLongLine;
    }
    return kExitOk;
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

QuorbelExit submitPrepare(int fd, Envelope& envelope) {
    // Started with standard input closed, the program reads /dev/null there: no message.
    if (stdfdsWasClosed(fd)) {
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(EBADF));
        return kExitTransmission;
    }
    TextReader reader;
    if (!readMessage(fd, reader)) {
        reportFailure("   Unable to read the message from standard input : %s\n",
                      std::strerror(errno));
        return kExitTransmission;
    }
    if (!textReaderEnd(reader)) {
        return refusalExit(reader);
    }
    // The envelope comes from the header alone; the body stays in the blocks it was read into.
    std::string why;
    EnvelopeFailure failure = envelopeFromMessage(reader.text.header, envelope, why);
    envelope.body = std::move(reader.text.body);
    envelope.eightBit = envelope.eightBit || reader.text.bodyEightBit;
    switch (failure) {
    case EnvelopeFailure::none:
        break;
    case EnvelopeFailure::noSender:
        reportFailure("   %s - nothing was sent; give the message one From address\n",
                      termShown(why).c_str());
        return kExitSmtpNoSender;
    case EnvelopeFailure::noRecipient:
        reportFailure("   %s - nothing was sent; give the message a To, Cc or Bcc address\n",
                      termShown(why).c_str());
        return kExitSmtpNoRecipient;
    case EnvelopeFailure::unfitAddress:
        reportFailure("   %s - nothing was sent; correct the address\n", termShown(why).c_str());
        return kExitSmtpAddress;
    }
    std::time_t now = std::time(nullptr);
    envelopeAddMissingFields(envelope, mailDateText(now), submitMessageId(envelope.sender, now));
    if (!submitWithinLimits(envelope, why)) {
        reportFailure("   %s - nothing was sent; correct the address\n", termShown(why).c_str());
        return kExitSmtpLimit;
    }
    return kExitOk;
}

bool submitWithinLimits(const Envelope& envelope, std::string& why) {
    // The command line first: an address long enough to break it is beyond the other limits
    // too, and the command's own length tells the user the more of what is wrong.
    TextMeasure size = measure(envelope);
    if (!lineWithinLimit(mailFromLine(envelope, true, size.bytes), envelope.sender,
                         envelope.senderField, why) ||
        !pathWithinLimits(envelope.sender, envelope.senderField, why)) {
        return false;
    }
    for (std::size_t i = 0; i < envelope.recipients.size(); ++i) {
        const std::string& recipient = envelope.recipients[i];
        const std::string& field =
            i < envelope.recipientFields.size() ? envelope.recipientFields[i] : "To";
        if (!lineWithinLimit(rcptToLine(recipient), recipient, field, why) ||
            !pathWithinLimits(recipient, field, why)) {
            return false;
        }
    }
    return true;
}

std::string submitMessageId(std::string_view sender, std::time_t when) {
    // The time and 16 random bytes: unique without any state kept between runs.
    unsigned char random[16] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
        long n = ::getrandom(random + got, sizeof random - got, 0);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%d.", static_cast<long long>(when),
                  static_cast<int>(::getpid()));
    std::string id = text;
    id += hexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    std::size_t at = sender.rfind('@');
    std::string_view domain = at == std::string_view::npos ? "localhost" : sender.substr(at + 1);
    return "<" + id + "@" + std::string(domain) + ">";
}

QuorbelExit submitMail(LineConnection& conn, ServerConnection& connection,
                       const SubmitSettings& settings, const Envelope& envelope) {
    SmtpReply reply;
    QuorbelExit rc = readReply(conn, "the connection", reply);
    if (rc != kExitOk) {
        return rc;
    }
    if (reply.code != 220) {
        reportFailure("   The server refused the session: %s\n", shownReply(reply).c_str());
        return leave(conn, kExitSmtpGreeting, false);
    }
    std::string name = submitEhloName(connection.socket.handle());
    SmtpExtensions ext;
    rc = hello(conn, name, ext);
    if (rc == kExitOk && settings.server.word.security == ServerSecurity::stls) {
        rc = startTls(conn, connection, settings, ext);
        // What the server offered in clear is forgotten (RFC 3207 section 4.2).
        if (rc == kExitOk) {
            rc = hello(conn, name, ext);
        }
    }
    if (rc != kExitOk) {
        return rc;
    }
    rc = logIn(conn, settings, ext);
    if (rc != kExitOk) {
        return rc;
    }
    TextMeasure size = measure(envelope);
    rc = checkOffer(conn, envelope, ext, size);
    if (rc == kExitOk) {
        rc = transaction(conn, envelope, ext, size);
    }
    if (rc != kExitOk) {
        return rc;
    }
    // The message is the server's now: a QUIT that goes wrong changes nothing of that, and a
    // failure reported here would have the mail reader send it a second time.
    sayGoodbye(conn);
    return kExitOk;
}
