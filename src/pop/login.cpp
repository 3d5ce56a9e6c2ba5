// pop/login.cpp — the login steps: USER/PASS, APOP and the SASL exchanges.
#include "pop/login.h"

#include "platform/termtext.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "sasl/authcodec.h"
#include "sasl/mechanism.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kOauthHint =
    "   This server offers OAuth2 logins: it may need a token in place of the password. "
    "See --auth and --password-command in 'man quorbel'.\n";

bool isChallenge(const char* reply) {
    return reply[0] == '+' && (reply[1] == '\0' || reply[1] == ' ');
}

// CAPA's SASL line lists the mechanism by its SASL name.
bool capaOffers(const PopCapabilities& capa, AuthMechanism mechanism) {
    return capaHasSasl(capa, saslMechanism(mechanism)->saslName);
}

bool offersOauth(const PopCapabilities& capa) {
    return capaOffers(capa, AuthMechanism::xoauth2) || capaOffers(capa, AuthMechanism::oauthbearer);
}

// The kind of a refused login: a response code that names a passing state (RFC 2449 section 8,
// RFC 3206) has its own, which a cycling receiver lives through; any other refusal (AUTH,
// SYS/PERM, none) is `permanent`, since retrying a wrong password can lock an account.
PopFailure refusalKind(const char* reply, PopFailure permanent) {
    switch (popResponseCode(reply)) {
    case PopResponseCode::inUse:
        return PopFailure::inUse;
    case PopResponseCode::loginDelay:
        return PopFailure::loginDelay;
    case PopResponseCode::sysTemp:
        return PopFailure::sysTemp;
    default:
        return permanent;
    }
}

bool passingRefusal(PopFailure kind) {
    return kind == PopFailure::inUse || kind == PopFailure::loginDelay ||
           kind == PopFailure::sysTemp;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[2048];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// What to do after a refusal that passes: the server's state, in words, and that nothing of
// the account is wrong.
std::string explainPassing(PopFailure kind, const PopCapabilities& capa) {
    const char* const again = "try again later; a cycling receiver tries again at its next pass";
    if (kind == PopFailure::inUse) {
        return format("   The server says another session holds the mailbox (another mail "
                      "program, or a phone, checking at this moment); nothing was fetched - %s\n",
                      again);
    }
    if (kind == PopFailure::loginDelay && capa.loginDelaySeconds > 0) {
        return format("   The server allows one login every %ld seconds (LOGIN-DELAY), and the "
                      "last one was more recent - %s, never sooner than that\n",
                      static_cast<long>(capa.loginDelaySeconds), again);
    }
    if (kind == PopFailure::loginDelay) {
        return format("   The server says the last login was too recent (LOGIN-DELAY) - %s\n",
                      again);
    }
    return format("   The server reports a passing fault of its own (SYS/TEMP), not one of the "
                  "user name or password - %s\n",
                  again);
}

// A refused login of the URL forms, and of APOP in either: our line, then the server's reply and
// what to try (the words the program says after the line). The bare form keeps its one line (see
// userPass). Its kind: `kind`, or the passing one its response code names.
PopError refusal(const char* what, PopFailure kind, const char* reply, AuthMechanism mechanism,
                 const PopCapabilities& capa) {
    kind = refusalKind(reply, kind);
    std::string words = "   The server answered: " + termShown(reply) + "\n";
    if (passingRefusal(kind)) {
        words += explainPassing(kind, capa);
    } else if (offersOauth(capa) && !saslTakesToken(mechanism)) {
        words += kOauthHint;
    } else if (saslTakesToken(mechanism)) {
        words += "   Check the user name, and that the token is fresh and was issued for mail "
                 "access.\n";
    } else {
        words += "   Check the user name and the password.\n";
    }
    return popRefusal(kind, what, words);
}

// How the answer to a login step reads. The URL forms take its shape (popReplyKind): "+OK" logs
// in, "-ERR" refuses, and anything else answers no command. The bare form judges the first
// character, as it always did: "+" logs in, anything else refuses.
enum class Verdict { yes, no, outOfStep };

Verdict verdictOf(const PopAnswer& answer, bool bareForm) {
    if (bareForm) {
        return answer.reply[0] == '+' ? Verdict::yes : Verdict::no;
    }
    switch (answer.kind) {
    case PopReplyKind::ok:
        return Verdict::yes;
    case PopReplyKind::err:
        return Verdict::no;
    case PopReplyKind::other:
        break;
    }
    return Verdict::outOfStep;
}

// The answer to a login command (verdictOf): no failure when it logs in, else the refusal, with
// the server's reply when `showReply` (the bare form's USER and PASS keep their one line and
// code), or protocol for an answer out of step.
PopError expectLoggedIn(PopClient& client, const PopAnswer& answer, const char* what,
                        PopFailure refused, bool showReply, bool bareForm,
                        AuthMechanism mechanism) {
    switch (verdictOf(answer, bareForm)) {
    case Verdict::yes:
        return popClientNothingMore(client, what);
    case Verdict::no:
        break;
    case Verdict::outOfStep:
        return popClientOutOfStep(client, what);
    }
    if (!showReply) {
        return popRefusal(refused, what);
    }
    return refusal(what, refused, answer.reply, mechanism, client.capa);
}

// Sends `command` alone and judges its answer as expectLoggedIn does.
PopError loginStep(PopClient& client, PopCommand command, const char* what, PopFailure refused,
                   bool showReply, bool bareForm, AuthMechanism mechanism) {
    PopAnswer answer;
    if (!popClientExchange(client, std::move(command), answer)) {
        return client.failure;
    }
    return expectLoggedIn(client, answer, what, refused, showReply, bareForm, mechanism);
}

PopError refuseLineBreak(const char* login) {
    reportFailure("   The user name or password holds a line break (or, for APOP, the user name "
                  "a blank), which %s cannot carry - check them, or log in with --auth=plain\n",
                  login);
    return {PopFailure::authUnavailable, {}, {}, {}};
}

PopError takeUserPass(PopClient& client, const LoginSettings& settings);

// USER and PASS, each as the window has room: in one send where the server takes commands
// ahead of their answers (RFC 2449), a round trip less. Their answers come in order: a refused
// USER is judged as it is one at a time, and the answer to the PASS behind it is read and passed
// over, so nothing is left unread.
PopError userPass(PopClient& client, const LoginSettings& settings, std::string_view secret) {
    if (!settings.bareForm &&
        !(authFitsCommandLine(settings.user) && authFitsCommandLine(secret))) {
        return refuseLineBreak("USER/PASS");
    }
    popClientEnqueue(client, popCommand("user " + settings.user));
    popClientEnqueue(client, popSecretCommand("pass ", secret));
    return takeUserPass(client, settings);
}

// The answers to USER and PASS, enqueued (and maybe sent) in that order.
PopError takeUserPass(PopClient& client, const LoginSettings& settings) {
    bool showReply = !settings.bareForm;
    PopAnswer answer;
    if (!popClientNext(client, answer)) {
        return client.failure;
    }
    bool passSent = !client.inFlight.empty() && client.inFlight.front().words == "pass ";
    Verdict user = verdictOf(answer, settings.bareForm);
    if (user == Verdict::outOfStep) {
        return popClientOutOfStep(client, "USER");
    }
    if (user == Verdict::no) {
        PopError refused = showReply ? refusal("USER", PopFailure::userRefused, answer.reply,
                                               settings.mechanism, client.capa)
                                     : popRefusal(PopFailure::userRefused, "USER");
        if (passSent) {
            popClientNext(client, answer); // PASS's; a server that hung up after USER gives none
        }
        popClientGiveUp(client); // a PASS not sent yet stays unsent
        return refused;
    }
    if (!passSent) {
        if (PopError e = popClientNothingMore(client, "USER"); e) {
            return e;
        }
    }
    if (!popClientNext(client, answer)) {
        return client.failure;
    }
    return expectLoggedIn(client, answer, "PASS", PopFailure::passRefused, showReply,
                          settings.bareForm, settings.mechanism);
}

PopError apop(PopClient& client, const LoginSettings& settings, std::string_view secret) {
    std::string stamp;
    if (!apopTimestamp(client.greeting, stamp)) {
        reportFailure("   APOP needs a time stamp in the server's greeting, and this greeting "
                      "has none - log in another way (--auth)\n");
        return {PopFailure::apopTimestamp, {}, {}, {}};
    }
    if (!authFitsCommandLine(settings.user) || settings.user.find(' ') != std::string::npos) {
        return refuseLineBreak("APOP");
    }
    std::string hex;
    bool made = apopDigest(stamp, secret, hex);
    Secret digest;
    digest.assign(hex);
    if (!made) {
        reportFailure("   APOP needs MD5, which the crypto library here does not offer - log "
                      "in another way (--auth)\n");
        return {PopFailure::authUnavailable, {}, {}, {}};
    }
    // The digest stands for the password in this session: masked like it. A refused APOP shows
    // the server's reply in either form: APOP is new to both.
    return loginStep(client, popSecretCommand("APOP " + settings.user + " ", digest.text()), "APOP",
                     PopFailure::authRefused, true, settings.bareForm, AuthMechanism::apop);
}

// RFC 5034: "AUTH MECH", then one answer to each "+ " challenge, until +OK or -ERR. A
// challenge after the last answer is an error report (the OAuth2 mechanisms send their reason
// so, in base64 JSON): it gets the mechanism's cancel answer, and the -ERR that follows is the
// refusal. The answers are Secrets: wiped when the exchange is over, however it ends.
PopError sasl(PopClient& client, AuthMechanism mechanism, const LoginSettings& settings,
              std::string_view secret) {
    const SaslMechanism& row = *saslMechanism(mechanism);
    SaslAnswers answers = row.answers(settings.user, secret);
    std::string what = std::string("AUTH ") + row.saslName;
    PopCommand next = popCommand(what);
    std::size_t answered = 0;
    bool cancelled = false;
    std::string reason;
    for (;;) {
        PopAnswer answer;
        if (!popClientExchange(client, std::move(next), answer)) {
            return client.failure;
        }
        const char* reply = answer.reply;
        if (!isChallenge(reply)) {
            Verdict verdict = verdictOf(answer, false);
            if (verdict == Verdict::yes) {
                return popClientNothingMore(client, what.c_str());
            }
            if (verdict == Verdict::outOfStep) {
                return popClientOutOfStep(client, what.c_str());
            }
            PopError refused =
                refusal(what.c_str(), PopFailure::authRefused, reply, mechanism, client.capa);
            if (!reason.empty()) {
                refused.words += "   The server's reason: " + termShown(reason) + "\n";
            }
            return refused;
        }
        if (answered < answers.size()) {
            // Every answer is sent masked: the user name of LOGIN too, which costs nothing.
            next = popSecretCommand("", answers[answered].text());
            ++answered;
            continue;
        }
        if (cancelled) {
            reportFailure("   The server goes on asking after the login was cancelled - it does "
                          "not speak SASL as expected here (try another --auth)\n");
            return {PopFailure::protocol, {}, {}, {}};
        }
        cancelled = true;
        if (reply[1] == ' ' && !base64Decode(reply + 2, reason)) {
            reason.clear();
        }
        next = popCommand(row.cancel);
    }
}

// The login the URL forms choose by themselves.
AuthMechanism automaticChoice(const PopCapabilities& capa) {
    if (!capa.answered || capa.user) {
        return AuthMechanism::user;
    }
    if (capaOffers(capa, AuthMechanism::plain)) {
        return AuthMechanism::plain;
    }
    return AuthMechanism::automatic; // none that both sides speak
}

// The token login chosen by itself: the standard OAUTHBEARER (RFC 7628) before XOAUTH2, and
// XOAUTH2, which the big providers speak, when CAPA was not answered.
AuthMechanism tokenChoice(const PopCapabilities& capa) {
    if (capaOffers(capa, AuthMechanism::oauthbearer)) {
        return AuthMechanism::oauthbearer;
    }
    if (!capa.answered || capaOffers(capa, AuthMechanism::xoauth2)) {
        return AuthMechanism::xoauth2;
    }
    return AuthMechanism::automatic;
}

PopError reportNoCommonLogin(const PopCapabilities& capa) {
    std::string offered = capaSaslList(capa);
    std::string text = format("   The server offers no login this program chooses by itself (it "
                              "lists neither USER nor SASL PLAIN; SASL mechanisms offered: %s) - "
                              "choose one with --auth\n",
                              offered.empty() ? "none" : offered.c_str());
    // The hint is not traced: it is advice, not the failure.
    reportWords(text, offersOauth(capa) ? text + kOauthHint : text);
    return {PopFailure::authUnavailable, {}, {}, {}};
}

// A login asked for with --auth that the server's CAPA answer does not list. APOP has no
// capability of its own (its time stamp tells), and a server without CAPA gets every try.
bool offered(AuthMechanism mechanism, const PopCapabilities& capa) {
    if (!capa.answered || mechanism == AuthMechanism::apop) {
        return true;
    }
    if (mechanism == AuthMechanism::user) {
        return capa.user;
    }
    return capaOffers(capa, mechanism);
}

PopError reportNotOffered(AuthMechanism mechanism, const PopCapabilities& capa) {
    std::string list = capa.user ? "USER" : "";
    for (const std::string& name : capa.sasl) {
        list += (list.empty() ? "SASL " : list == "USER" ? ", SASL " : " ") + name;
    }
    std::string text = format("   The server does not offer the login of --auth=%s (it offers: "
                              "%s) - choose another with --auth\n",
                              saslMechanismName(mechanism), list.empty() ? "none" : list.c_str());
    bool hint = offersOauth(capa) && !saslTakesToken(mechanism);
    reportWords(text, hint ? text + kOauthHint : text);
    return {PopFailure::authUnavailable, {}, {}, {}};
}

// RFC 6856: UTF8 before the login, so that the server hands out messages whose header holds
// raw UTF-8 as they are (some servers give a client without it a notice in their place). The
// text is stored as it comes in either case, so a refusal only leaves the server's choice.
PopError enterUtf8Mode(PopClient& client) {
    PopAnswer answer;
    if (!popClientExchange(client, popCommand("UTF8"), answer)) {
        return client.failure;
    }
    switch (answer.kind) {
    case PopReplyKind::ok:
        dbgTrace("UTF-8 mode on\n");
        break;
    case PopReplyKind::err:
        dbgTrace("The server refused UTF8: messages come as it gives them without it\n");
        break;
    case PopReplyKind::other:
        return popClientOutOfStep(client, "UTF8");
    }
    return popClientNothingMore(client, "UTF8");
}

} // namespace

PopError loginTakeCapaList(PopClient& client) {
    popClientBodyFollows(client);
    // What the answer said so far is the session's, also when it fails.
    PopCapabilities caps;
    caps.answered = true;
    for (int count = 0; count <= kCapaLineLimit; ++count) {
        std::string_view line;
        bool ended = false;
        if (!popClientLine(client, line, ended)) {
            popClientLearnCapa(client, caps);
            return client.failure;
        }
        if (ended) {
            popClientLearnCapa(client, caps);
            return {};
        }
        capaParseLine(caps, line);
    }
    popClientLearnCapa(client, caps);
    reportFailure("   The server's answer to CAPA goes on past %d lines - it does not speak POP3 "
                  "as expected here (check the server name and port)\n",
                  kCapaLineLimit);
    popClientGiveUp(client);
    return {PopFailure::protocol, {}, {}, {}};
}

PopError loginPopAhead(PopClient& client, const LoginSettings& settings, std::string_view secret,
                       const PopCapabilities& known, std::vector<PopCommand> after,
                       LoginAhead& outcome) {
    outcome = LoginAhead::none;
    AuthMechanism mechanism = settings.mechanism;
    if (mechanism == AuthMechanism::automatic && !settings.tokenLogin) {
        mechanism = automaticChoice(known);
    }
    if (settings.bareForm || client.lockstep || !known.answered || !known.pipelining ||
        mechanism != AuthMechanism::user || !offered(mechanism, known) ||
        !(authFitsCommandLine(settings.user) && authFitsCommandLine(secret))) {
        return {}; // the usual way, which also says what is wrong with a name or a secret
    }
    outcome = LoginAhead::sent;
    dbgTrace("Login: USER, with CAPA and the pass's first commands in one send (the server "
             "listed PIPELINING at the last pass)\n");
    // The window as the last pass's CAPA set it; this session's answer comes first.
    popClientLearnCapa(client, known);
    popClientEnqueue(client, popCommand("CAPA", PopAwaits::listing));
    bool utf8 = known.utf8;
    if (utf8) {
        popClientEnqueue(client, popCommand("UTF8"));
    }
    popClientEnqueue(client, popCommand("user " + settings.user));
    popClientEnqueue(client, popSecretCommand("pass ", secret));
    std::size_t behind = after.size();
    for (PopCommand& command : after) {
        popClientEnqueue(client, std::move(command));
    }
    // A server that leaves commands sent ahead unanswered is met by a time-out: not said, as the
    // session is opened again one command at a time.
    client.holdFailure = true;
    auto lost = [&client, &outcome]() {
        client.holdFailure = false;
        if (client.failedAwaitingStatus && netTimedOut(client.failure.net)) {
            outcome = LoginAhead::unanswered;
        } else {
            popClientSayFailure(client);
        }
        return client.failure;
    };
    PopAnswer answer;
    if (!popClientSend(client) || !popClientNext(client, answer)) {
        return lost();
    }
    if (answer.kind == PopReplyKind::other) {
        client.holdFailure = false;
        return popClientOutOfStep(client, "CAPA");
    }
    popClientLearnCapa(client, PopCapabilities{});
    client.capaAsked = true;
    if (answer.kind == PopReplyKind::ok) {
        if (PopError e = loginTakeCapaList(client); e) {
            return e.kind == PopFailure::transport ? lost() : e;
        }
    }
    // What went ahead was chosen by what the server said before; what it says now may not
    // bear it out: the session is opened again, as this answer says.
    const PopCapabilities& now = client.capa;
    if (!now.answered || !now.pipelining || !now.user || (now.utf8 && !utf8)) {
        client.holdFailure = false;
        outcome = LoginAhead::changed;
        dbgTrace("The server's capabilities changed since the last pass - the session is opened "
                 "again\n");
        return {};
    }
    if (utf8) {
        if (!popClientNext(client, answer)) {
            return lost();
        }
        if (answer.kind == PopReplyKind::other) {
            client.holdFailure = false;
            return popClientOutOfStep(client, "UTF8");
        }
        dbgTrace(answer.kind == PopReplyKind::ok ? "UTF-8 mode on\n"
                                                 : "The server refused UTF8: messages come as it "
                                                   "gives them without it\n");
    }
    PopError e = takeUserPass(client, settings);
    if (e.kind == PopFailure::transport && client.failureUnsaid) {
        return lost();
    }
    client.holdFailure = false;
    if (!e) {
        client.sentWithLogin = behind;
    }
    return e;
}

bool loginRefused(const PopError& error) {
    return error.kind == PopFailure::userRefused || error.kind == PopFailure::passRefused ||
           error.kind == PopFailure::authRefused || passingRefusal(error.kind);
}

PopError loginPop(PopClient& client, const LoginSettings& settings, std::string_view secret) {
    const PopCapabilities& capa = client.capa;
    AuthMechanism mechanism = settings.mechanism;
    if (settings.bareForm) {
        if (mechanism == AuthMechanism::automatic || mechanism == AuthMechanism::user) {
            return userPass(client, settings, secret);
        }
        if (mechanism != AuthMechanism::apop) {
            reportFailure("   --auth=%s over the bare host would send the secret readable on the "
                          "network - give the server as pop3:// or pop3s://\n",
                          saslMechanismName(mechanism));
            return {PopFailure::authUnavailable, {}, {}, {}};
        }
    } else if (mechanism == AuthMechanism::automatic) {
        mechanism = settings.tokenLogin ? tokenChoice(capa) : automaticChoice(capa);
        if (mechanism == AuthMechanism::automatic && settings.tokenLogin) {
            std::string offered = capaSaslList(capa);
            reportFailure("   The server offers no OAuth2 login (XOAUTH2 or OAUTHBEARER; SASL "
                          "mechanisms offered: %s) - log in with a password instead of --oauth2\n",
                          offered.empty() ? "none" : offered.c_str());
            return {PopFailure::authUnavailable, {}, {}, {}};
        }
        if (mechanism == AuthMechanism::automatic) {
            return reportNoCommonLogin(capa);
        }
    } else if (!offered(mechanism, capa)) {
        return reportNotOffered(mechanism, capa);
    }
    if (!settings.bareForm) {
        dbgTrace("Login: %s\n", saslMechanismName(mechanism));
        if (capa.utf8) {
            if (PopError e = enterUtf8Mode(client); e) {
                return e;
            }
        }
    }
    switch (mechanism) {
    case AuthMechanism::user:
        return userPass(client, settings, secret);
    case AuthMechanism::apop:
        return apop(client, settings, secret);
    default:
        return sasl(client, mechanism, settings, secret);
    }
}
