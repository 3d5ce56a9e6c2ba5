// imap/imapsession.cpp — opening an IMAP session (TLS, greeting, capabilities, login) and
// closing it.
#include "imap/imapsession.h"

#include "imap/imapresponse.h"
#include "imap/mutf7.h"
#include "net/lineconnection.h"
#include "platform/termtext.h"
#include "trace/tracelog.h"

#include <string>
#include <utility>

namespace {

const char* const kOauthHint = "This server offers OAuth2 logins: it may need a token in place "
                               "of the password (see --auth and --oauth2 in 'man quorbel')";

// An argument of a command as its parts: an atom or quoted string goes on the part being
// written, a literal ends it with its "{n}" and begins the next with its bytes, which wait for
// the server's "+" (a barrier).
void addArgument(ImapCommand& c, const ImapAstring& form) {
    ImapPart& part = c.parts.back();
    part.text += " ";
    if (form.form == ImapAstringForm::literal) {
        part.text += "{" + std::to_string(form.text.size()) + "}";
        c.parts.emplace_back();
        c.parts.back().text = form.text;
        c.barrier = true;
        return;
    }
    part.text += form.text;
}

bool runCommand(ImapClient& client, ImapCommand command, const ImapCommand*& done) {
    std::uint32_t id = imapEnqueue(client, std::move(command));
    done = imapRunUntilDone(client, id);
    return done != nullptr;
}

bool askCapabilities(ImapClient& client) {
    const ImapCommand* done = nullptr;
    if (!runCommand(client, imapCommand(ImapCommandKind::capability, "CAPABILITY"), done)) {
        return false;
    }
    if (done->status != ImapStatus::ok || !client.caps.known) {
        return imapFailRefused(client, *done,
                               "The server did not tell its capabilities - it does not speak "
                               "IMAP as expected here (check the server name and port)");
    }
    imapForget(client, done->id);
    return true;
}

bool startTls(ImapClient& client, const ServerSettings& server) {
    if (client.state == ImapState::authenticated) {
        // RFC 9051 section 6.2.1: STARTTLS exists only before the login; a server that logs in
        // unasked in the clear cannot protect the session.
        return imapFail(client, ImapFailure::tlsNotOffered,
                        "The server greets as logged in (PREAUTH) before TLS, so the session "
                        "cannot be protected - use imaps://" + termShown(server.host) +
                            " if the server has it");
    }
    if (!client.caps.starttls) {
        return imapFail(client, ImapFailure::tlsNotOffered,
                        "The server does not offer STARTTLS, so the login cannot be protected "
                        "- use imaps://" + termShown(server.host) + " if the server has it");
    }
    const ImapCommand* done = nullptr;
    if (!runCommand(client, imapCommand(ImapCommandKind::starttls, "STARTTLS", true), done)) {
        return false;
    }
    if (done->status != ImapStatus::ok) {
        // In clear and before TLS: anyone on the way may have written this answer.
        client.failure.serverText = done->text;
        return imapFail(client, ImapFailure::tlsNotOffered,
                        "The server refused STARTTLS - use imaps://" + termShown(server.host) +
                            " if the server has it");
    }
    imapForget(client, done->id);
    NetError failed = connectStartTls(server, *client.conn, client.server);
    if (failed) {
        client.failure.kind = failed.kind == NetFailure::tlsInjection ? ImapFailure::tlsInjection
                                                                      : ImapFailure::net;
        client.failure.net = failed;
        return false;
    }
    // What the server said of itself in the clear is forgotten (RFC 9051 section 6.2.1).
    client.caps = ImapCapabilities{};
    client.parser = ImapParser();
    return askCapabilities(client);
}

// The login `automatic` stands for, or automatic when none fits.
AuthMechanism chooseLogin(const ImapClient& client, const ImapLoginSettings& login) {
    const ImapCapabilities& caps = client.caps;
    if (login.mechanism != AuthMechanism::automatic) {
        return login.mechanism;
    }
    if (login.tokenLogin) {
        if (imapOffersAuth(caps, "OAUTHBEARER")) {
            return AuthMechanism::oauthbearer;
        }
        return imapOffersAuth(caps, "XOAUTH2") ? AuthMechanism::xoauth2
                                               : AuthMechanism::automatic;
    }
    if (imapOffersAuth(caps, "PLAIN")) {
        return AuthMechanism::plain;
    }
    return caps.loginDisabled ? AuthMechanism::automatic : AuthMechanism::user;
}

bool offersOauth(const ImapCapabilities& caps) {
    return imapOffersAuth(caps, "XOAUTH2") || imapOffersAuth(caps, "OAUTHBEARER");
}

bool refuseNoLogin(ImapClient& client, const ImapLoginSettings& login) {
    std::string offered = imapAuthList(client.caps);
    std::string words =
        login.tokenLogin
            ? "The server offers no OAuth2 login (AUTH=XOAUTH2 or AUTH=OAUTHBEARER; mechanisms "
              "offered: " + (offered.empty() ? std::string("none") : offered) +
                  ") - log in with a password instead of --oauth2"
            : "The server offers no login this program chooses by itself (LOGIN is disabled and "
              "AUTH=PLAIN is not offered; mechanisms offered: " +
                  (offered.empty() ? std::string("none") : offered) + ") - choose one with --auth";
    if (!login.tokenLogin && offersOauth(client.caps)) {
        words += ". " + std::string(kOauthHint);
    }
    return imapFail(client, ImapFailure::noLogin, words);
}

bool refuseNotOffered(ImapClient& client, AuthMechanism mechanism) {
    std::string offered = imapAuthList(client.caps);
    std::string words = std::string("The server does not offer the login of --auth=") +
                        saslMechanismName(mechanism) + " (it offers: " +
                        (client.caps.loginDisabled ? "" : "LOGIN ") +
                        (offered.empty() ? "no AUTH=" : "AUTH=" + offered) +
                        ") - choose another with --auth";
    return imapFail(client, ImapFailure::noLogin, words);
}

// The password as LOGIN's second argument (RFC 9051 section 9, astring): a quoted string
// where every byte may stand in one, else the bytes of a literal (`literal` set). Built in
// one buffer reserved whole, so no copy is left behind where it grew.
void passwordArgument(const Secret& secret, Secret& out, bool& literal) {
    const std::string& bytes = secret.text();
    literal = false;
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        literal = literal || u > 0x7F || c == '\r' || c == '\n';
    }
    if (literal) {
        out = Secret(bytes);
        return;
    }
    WipedText quoted;
    quoted.reserve(2 * bytes.size() + 2);
    quoted += '"';
    for (char c : bytes) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    out = Secret(quoted);
}

// LOGIN user password (RFC 9051 section 6.2.3), each as the astring it can be.
bool buildLogin(ImapClient& client, const ImapLoginSettings& login, const Secret& secret,
                ImapCommand& c) {
    ImapAstring user = imapAstring(login.user, false);
    if (user.form == ImapAstringForm::refused || secret.text().find('\0') != std::string::npos) {
        return imapFail(client, ImapFailure::noLogin,
                        "The user name or password holds a NUL byte, which LOGIN cannot carry - "
                        "check them, or log in with --auth=plain");
    }
    c = imapCommand(ImapCommandKind::login, "LOGIN", true);
    addArgument(c, user);
    Secret password;
    bool literal = false;
    passwordArgument(secret, password, literal);
    ImapPart& part = c.parts.back();
    if (literal) {
        // A synchronizing literal: the bytes go once the server's "+" asks for them.
        part.text += " {" + std::to_string(password.text().size()) + "}";
        c.parts.emplace_back();
    } else {
        part.text += " ";
    }
    c.parts.back().secret = std::move(password);
    return true;
}

// AUTHENTICATE MECH, with the first answer as its initial response where the mechanism speaks
// first and the server takes SASL-IR (RFC 4959; "=" stands for an empty one).
void buildAuthenticate(const ImapClient& client, const SaslMechanism& row,
                       const ImapLoginSettings& login, const Secret& secret, ImapCommand& c) {
    c = imapCommand(ImapCommandKind::authenticate, std::string("AUTHENTICATE ") + row.saslName,
                    true);
    c.answers = row.answers(login.user, secret.text());
    c.cancel = row.cancel[0] == '\0' ? "" : row.cancel;
    if (row.clientFirst && client.caps.saslIr && !c.answers.empty()) {
        std::string first = c.answers.front().text().empty() ? "=" : c.answers.front().text();
        c.parts[0].text += " ";
        c.parts[0].secret.assign(first);
        c.answers.erase(c.answers.begin());
    }
}

bool logIn(ImapClient& client, const ImapLoginSettings& login, const Secret& secret) {
    AuthMechanism mechanism = chooseLogin(client, login);
    if (mechanism == AuthMechanism::automatic) {
        return refuseNoLogin(client, login);
    }
    ImapCommand c;
    if (mechanism == AuthMechanism::user) {
        if (client.caps.loginDisabled) {
            return refuseNotOffered(client, mechanism);
        }
        if (!buildLogin(client, login, secret, c)) {
            return false;
        }
    } else {
        const SaslMechanism* row = saslMechanism(mechanism);
        if (row == nullptr || row->answers == nullptr) {
            return refuseNotOffered(client, mechanism);
        }
        if (!imapOffersAuth(client.caps, row->saslName)) {
            return refuseNotOffered(client, mechanism);
        }
        buildAuthenticate(client, *row, login, secret, c);
    }
    dbgTrace("Login: %s\n", mechanism == AuthMechanism::user ? "LOGIN"
                                                             : saslMechanismName(mechanism));
    imapSetState(client, ImapState::authenticating);
    // The capabilities before the login may not hold after it (RFC 9051 section 6.2.3): the
    // answer's code, or CAPABILITY, tells them anew.
    ImapCapabilities before = client.caps;
    client.caps = ImapCapabilities{};
    const ImapCommand* done = nullptr;
    if (!runCommand(client, std::move(c), done)) {
        return false;
    }
    if (done->status != ImapStatus::ok) {
        client.caps = before;
        std::string words = done->kind == ImapCommandKind::login
                                ? "The server refused the login (LOGIN)"
                                : "The server refused the login (AUTHENTICATE " +
                                      std::string(saslMechanism(mechanism)->saslName) + ")";
        if (!done->reason.empty()) {
            words += "; its reason: " + termShown(done->reason);
        }
        if (offersOauth(before) && !saslTakesToken(mechanism)) {
            words += ". " + std::string(kOauthHint);
        }
        imapSetState(client, ImapState::notAuthenticated);
        return imapFailRefused(client, *done, words);
    }
    imapForget(client, done->id);
    imapSetState(client, ImapState::authenticated);
    return client.caps.known || askCapabilities(client);
}

// RFC 6855: with UTF8=ACCEPT the server hands out headers in raw UTF-8 as they are, and takes
// mailbox names in UTF-8. A refusal only leaves the server's choice.
bool enableUtf8(ImapClient& client) {
    if (!client.caps.enable || !client.caps.utf8Accept) {
        return true;
    }
    const ImapCommand* done = nullptr;
    if (!runCommand(client, imapCommand(ImapCommandKind::enable, "ENABLE UTF8=ACCEPT"), done)) {
        return false;
    }
    dbgTrace(client.utf8Accepted ? "UTF-8 accepted\n"
                                 : "The server did not enable UTF8=ACCEPT: names and headers "
                                   "come as it gives them without it\n");
    imapForget(client, done->id);
    return true;
}

} // namespace

bool imapOpen(ImapClient& client, LineConnection& conn, const ServerSettings& server,
              const ImapLoginSettings& login, const Secret& secret) {
    imapDrop(client);
    NetError failed = connectOpen(server, conn, client.server);
    if (failed) {
        client.conn = &conn;
        client.failure = ImapError{};
        client.failure.kind = ImapFailure::net;
        client.failure.net = failed;
        return false;
    }
    return imapStart(client, conn, server, login, secret);
}

bool imapStart(ImapClient& client, LineConnection& conn, const ServerSettings& server,
               const ImapLoginSettings& login, const Secret& secret) {
    client.conn = &conn;
    client.caps = ImapCapabilities{};
    client.utf8Accepted = false;
    client.mailbox = ImapMailbox{};
    client.parser = ImapParser();
    client.commands.clear();
    client.alerts.clear();
    client.failure = ImapError{};
    client.byeText.clear();
    client.textOpen = false;
    imapSetState(client, ImapState::greeting);
    bool ok = imapNext(client).kind != ImapClientEventKind::failed;
    ok = ok && (client.caps.known || askCapabilities(client));
    if (ok && server.word.security == ServerSecurity::stls) {
        ok = startTls(client, server);
    }
    if (ok && client.state == ImapState::notAuthenticated) {
        ok = logIn(client, login, secret);
    }
    ok = ok && enableUtf8(client);
    if (!ok) {
        imapDrop(client);
    }
    return ok;
}

bool imapSpeaks(const ImapClient& client) {
    return client.failure.kind == ImapFailure::none && client.state != ImapState::closed &&
           client.state != ImapState::loggingOut && client.server.socket.isOpen();
}

void imapClose(ImapClient& client) {
    if (imapSpeaks(client) && client.state != ImapState::idling) {
        // The goodbye changes nothing of what was done: a failure of it is only traced.
        imapSetState(client, ImapState::loggingOut);
        std::uint32_t id = imapEnqueue(client, imapCommand(ImapCommandKind::logout, "LOGOUT", true));
        if (imapRunUntilDone(client, id) == nullptr && client.failure.kind == ImapFailure::net) {
            dbgTrace("%s", netUnreportedText(client.failure.net).c_str());
        }
    }
    imapDrop(client);
}
