// pop/login.cpp — the login steps: USER/PASS, APOP and the SASL exchanges.
#include "pop/login.h"

#include "platform/termtext.h"
#include "pop/popreply.h"
#include "report/failure.h"
#include "report/passheading.h"
#include "sasl/authcodec.h"
#include "sasl/mechanism.h"
#include "suitelimits.h"
#include "trace/tracelog.h"

#include <cstdio>
#include <cstring>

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

// The exit code of a refused login: a response code that names a passing state (RFC 2449
// section 8, RFC 3206) has its own, which a cycling receiver lives through; any other refusal
// (AUTH, SYS/PERM, none) is `permanent`, since retrying a wrong password can lock an account.
QuorbelExit refusalExit(const char* reply, QuorbelExit permanent) {
    switch (popResponseCode(reply)) {
    case PopResponseCode::inUse:
        return kExitInUse;
    case PopResponseCode::loginDelay:
        return kExitLoginDelay;
    case PopResponseCode::sysTemp:
        return kExitSysTemp;
    default:
        return permanent;
    }
}

bool passingRefusal(QuorbelExit code) {
    return code == kExitInUse || code == kExitLoginDelay || code == kExitSysTemp;
}

// What to do after a refusal that passes: the server's state, in words, and that nothing of
// the account is wrong.
void explainPassing(QuorbelExit code, const PopCapabilities& capa) {
    const char* const again = "try again later; a cycling receiver tries again at its next pass";
    if (code == kExitInUse) {
        std::fprintf(stderr,
                     "   The server says another session holds the mailbox (another mail "
                     "program, or a phone, checking at this moment); nothing was fetched - %s\n",
                     again);
    } else if (code == kExitLoginDelay && capa.loginDelaySeconds > 0) {
        std::fprintf(stderr,
                     "   The server allows one login every %ld seconds (LOGIN-DELAY), and the "
                     "last one was more recent - %s, never sooner than that\n",
                     static_cast<long>(capa.loginDelaySeconds), again);
    } else if (code == kExitLoginDelay) {
        std::fprintf(
            stderr, "   The server says the last login was too recent (LOGIN-DELAY) - %s\n", again);
    } else {
        std::fprintf(stderr,
                     "   The server reports a passing fault of its own (SYS/TEMP), not one of "
                     "the user name or password - %s\n",
                     again);
    }
}

// The messages of a refused login of the URL forms, and of APOP in either: our line, the
// server's reply, and what to try. The bare form keeps its one line (see userPass). Returns
// the refusal's exit code: `code`, or the passing one its response code names.
QuorbelExit reportRefused(const char* what, QuorbelExit code, const char* reply,
                          AuthMechanism mechanism, const PopCapabilities& capa) {
    code = refusalExit(reply, code);
    passHeadingShow(); // under --quiet, the pass's date line before its first word
    popRefused(what, code);
    std::fprintf(stderr, "   The server answered: %s\n", termShown(reply).c_str());
    if (passingRefusal(code)) {
        explainPassing(code, capa);
    } else if (offersOauth(capa) && !saslTakesToken(mechanism)) {
        std::fputs(kOauthHint, stderr);
    } else if (saslTakesToken(mechanism)) {
        std::fputs("   Check the user name, and that the token is fresh and was issued for mail "
                   "access.\n",
                   stderr);
    } else {
        std::fputs("   Check the user name and the password.\n", stderr);
    }
    return code;
}

// Reads the answer to a login command: kExitOk for "+", else the refusal reported, with the
// server's reply when `showReply` (the bare form's USER and PASS keep their one line and code).
QuorbelExit expectLoggedIn(LineConnection& conn, const char* what, QuorbelExit refused,
                           bool showReply, AuthMechanism mechanism, const PopCapabilities& capa) {
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+') {
        if (!showReply) {
            return popRefused(what, refused);
        }
        return reportRefused(what, refused, reply, mechanism, capa);
    }
    return popExpectNothingMore(conn, what);
}

QuorbelExit refuseLineBreak(const char* login) {
    reportFailure("   The user name or password holds a line break (or, for APOP, the user name "
                  "a blank), which %s cannot carry - check them, or log in with --auth=plain\n",
                  login);
    return kExitAuthUnavailable;
}

// USER and PASS in one send. Their answers come in order: a refused USER is reported as it
// is without pipelining, and the answer to the PASS behind it is read and passed over, so the
// QUIT that follows reads its own.
QuorbelExit userPassPipelined(LineConnection& conn, const LoginSettings& settings,
                              const PopCapabilities& capa) {
    std::string user = "user " + settings.user;
    if (QuorbelExit sent = popSendSecret(conn, "pass ", settings.secret, user); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+') {
        QuorbelExit refused = reportRefused("USER", kExitUser, reply, settings.mechanism, capa);
        popGetLine(conn); // PASS's answer; a server that hung up after USER gives none
        return refused;
    }
    return expectLoggedIn(conn, "PASS", kExitPass, true, settings.mechanism, capa);
}

QuorbelExit userPass(LineConnection& conn, const LoginSettings& settings,
                     const PopCapabilities& capa) {
    if (!settings.bareForm &&
        !(authFitsCommandLine(settings.user) && authFitsCommandLine(settings.secret))) {
        return refuseLineBreak("USER/PASS");
    }
    bool showReply = !settings.bareForm;
    // A server that takes commands ahead of their answers (RFC 2449) gets PASS in the same send
    // as USER: a round trip less. Only the URL forms have read CAPA before the login; the bare
    // form keeps its dialogue.
    if (!settings.bareForm && capa.pipelining) {
        return userPassPipelined(conn, settings, capa);
    }
    if (QuorbelExit sent = popSendLine(conn, "user %s", settings.user.c_str()); sent != kExitOk) {
        return sent;
    }
    QuorbelExit rc = expectLoggedIn(conn, "USER", kExitUser, showReply, settings.mechanism, capa);
    if (rc != kExitOk) {
        return rc;
    }
    if (QuorbelExit sent = popSendSecret(conn, "pass ", settings.secret); sent != kExitOk) {
        return sent;
    }
    return expectLoggedIn(conn, "PASS", kExitPass, showReply, settings.mechanism, capa);
}

QuorbelExit apop(LineConnection& conn, const LoginSettings& settings, const PopCapabilities& capa,
                 const std::string& greeting) {
    std::string stamp;
    if (!apopTimestamp(greeting, stamp)) {
        reportFailure("   APOP needs a time stamp in the server's greeting, and this greeting "
                      "has none - log in another way (--auth)\n");
        return kExitApopTimestamp;
    }
    if (!authFitsCommandLine(settings.user) || settings.user.find(' ') != std::string::npos) {
        return refuseLineBreak("APOP");
    }
    std::string hex;
    bool made = apopDigest(stamp, settings.secret, hex);
    Secret digest;
    digest.assign(hex);
    if (!made) {
        reportFailure("   APOP needs MD5, which the crypto library here does not offer - log "
                      "in another way (--auth)\n");
        return kExitAuthUnavailable;
    }
    // The digest stands for the password in this session: masked like it.
    std::string prefix = "APOP " + settings.user + " ";
    if (QuorbelExit sent = popSendSecret(conn, prefix.c_str(), digest.text()); sent != kExitOk) {
        return sent;
    }
    // A refused APOP shows the server's reply in either form: APOP is new to both.
    return expectLoggedIn(conn, "APOP", kExitAuth, true, AuthMechanism::apop, capa);
}

// RFC 5034: "AUTH MECH", then one answer to each "+ " challenge, until +OK or -ERR. A
// challenge after the last answer is an error report (the OAuth2 mechanisms send their reason
// so, in base64 JSON): it gets the mechanism's cancel answer, and the -ERR that follows is the
// refusal. The answers are Secrets: wiped when the exchange is over, however it ends.
QuorbelExit sasl(LineConnection& conn, AuthMechanism mechanism, const LoginSettings& settings,
                 const PopCapabilities& capa) {
    const SaslMechanism& row = *saslMechanism(mechanism);
    SaslAnswers answers = row.answers(settings.user, settings.secret);
    std::string what = std::string("AUTH ") + row.saslName;
    if (QuorbelExit sent = popSendLine(conn, "AUTH %s", row.saslName); sent != kExitOk) {
        return sent;
    }
    std::size_t next = 0;
    bool cancelled = false;
    std::string reason;
    for (;;) {
        const char* reply = popGetLine(conn);
        if (reply == nullptr) {
            return popFailureExit(conn);
        }
        if (!isChallenge(reply)) {
            if (reply[0] == '+') {
                return popExpectNothingMore(conn, what.c_str());
            }
            QuorbelExit rc = reportRefused(what.c_str(), kExitAuth, reply, mechanism, capa);
            if (!reason.empty()) {
                std::fprintf(stderr, "   The server's reason: %s\n", termShown(reason).c_str());
            }
            return rc;
        }
        if (next < answers.size()) {
            // Every answer is sent masked: the user name of LOGIN too, which costs nothing.
            if (QuorbelExit sent = popSendSecret(conn, "", answers[next].text()); sent != kExitOk) {
                return sent;
            }
            ++next;
            continue;
        }
        if (cancelled) {
            reportFailure("   The server goes on asking after the login was cancelled - it does "
                          "not speak SASL as expected here (try another --auth)\n");
            return kExitProtocol;
        }
        cancelled = true;
        if (reply[1] == ' ' && !base64Decode(reply + 2, reason)) {
            reason.clear();
        }
        if (QuorbelExit sent = popSendLine(conn, "%s", row.cancel); sent != kExitOk) {
            return sent;
        }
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

QuorbelExit reportNoCommonLogin(const PopCapabilities& capa) {
    std::string offered = capaSaslList(capa);
    reportFailure("   The server offers no login this program chooses by itself (it lists "
                  "neither USER nor SASL PLAIN; SASL mechanisms offered: %s) - choose one with "
                  "--auth\n",
                  offered.empty() ? "none" : offered.c_str());
    if (offersOauth(capa)) {
        std::fputs(kOauthHint, stderr);
    }
    return kExitAuthUnavailable;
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

QuorbelExit reportNotOffered(AuthMechanism mechanism, const PopCapabilities& capa) {
    std::string list = capa.user ? "USER" : "";
    for (const std::string& name : capa.sasl) {
        list += (list.empty() ? "SASL " : list == "USER" ? ", SASL " : " ") + name;
    }
    reportFailure("   The server does not offer the login of --auth=%s (it offers: %s) - choose "
                  "another with --auth\n",
                  saslMechanismName(mechanism), list.empty() ? "none" : list.c_str());
    if (offersOauth(capa) && !saslTakesToken(mechanism)) {
        std::fputs(kOauthHint, stderr);
    }
    return kExitAuthUnavailable;
}

// RFC 6856: UTF8 before the login, so that the server hands out messages whose header holds
// raw UTF-8 as they are (some servers give a client without it a notice in their place). The
// text is stored as it comes in either case, so a refusal only leaves the server's choice.
QuorbelExit enterUtf8Mode(LineConnection& conn) {
    if (QuorbelExit sent = popSendLine(conn, "UTF8"); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    switch (popReplyKind(reply)) {
    case PopReplyKind::ok:
        dbgTrace("UTF-8 mode on\n");
        break;
    case PopReplyKind::err:
        dbgTrace("The server refused UTF8: messages come as it gives them without it\n");
        break;
    case PopReplyKind::other:
        reportFailure("   The server's answer to UTF8 is not a POP3 status line - it does not "
                      "speak POP3 as expected here (check the server name and port)\n");
        return kExitProtocol;
    }
    return popExpectNothingMore(conn, "UTF8");
}

} // namespace

bool loginRefused(QuorbelExit code) {
    return code == kExitUser || code == kExitPass || code == kExitAuth || passingRefusal(code);
}

QuorbelExit loginQueryCapabilities(LineConnection& conn, PopCapabilities& caps) {
    caps = PopCapabilities{};
    if (QuorbelExit sent = popSendLine(conn, "CAPA"); sent != kExitOk) {
        return sent;
    }
    const char* reply = popGetLine(conn);
    if (reply == nullptr) {
        return popFailureExit(conn);
    }
    if (reply[0] != '+') {
        return kExitOk; // a server without CAPA (RFC 1939 only)
    }
    caps.answered = true;
    for (int count = 0; count <= kCapaLineLimit; ++count) {
        const char* line = popGetLine(conn);
        if (line == nullptr) {
            return popFailureExit(conn);
        }
        if (std::strcmp(line, ".") == 0) {
            return kExitOk;
        }
        capaParseLine(caps, line[0] == '.' ? line + 1 : line); // dot-stuffed (RFC 1939)
    }
    reportFailure("   The server's answer to CAPA goes on past %d lines - it does not speak POP3 "
                  "as expected here (check the server name and port)\n",
                  kCapaLineLimit);
    return kExitProtocol;
}

QuorbelExit loginPop(LineConnection& conn, const LoginSettings& settings,
                     const PopCapabilities& capa, const std::string& greeting) {
    AuthMechanism mechanism = settings.mechanism;
    if (settings.bareForm) {
        if (mechanism == AuthMechanism::automatic || mechanism == AuthMechanism::user) {
            return userPass(conn, settings, capa);
        }
        if (mechanism != AuthMechanism::apop) {
            reportFailure("   --auth=%s over the bare host would send the secret readable on the "
                          "network - give the server as pop3:// or pop3s://\n",
                          saslMechanismName(mechanism));
            return kExitAuthUnavailable;
        }
    } else if (mechanism == AuthMechanism::automatic) {
        mechanism = settings.tokenLogin ? tokenChoice(capa) : automaticChoice(capa);
        if (mechanism == AuthMechanism::automatic && settings.tokenLogin) {
            std::string offered = capaSaslList(capa);
            reportFailure("   The server offers no OAuth2 login (XOAUTH2 or OAUTHBEARER; SASL "
                          "mechanisms offered: %s) - log in with a password instead of --oauth2\n",
                          offered.empty() ? "none" : offered.c_str());
            return kExitAuthUnavailable;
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
            if (QuorbelExit rc = enterUtf8Mode(conn); rc != kExitOk) {
                return rc;
            }
        }
    }
    switch (mechanism) {
    case AuthMechanism::user:
        return userPass(conn, settings, capa);
    case AuthMechanism::apop:
        return apop(conn, settings, capa, greeting);
    default:
        return sasl(conn, mechanism, settings, capa);
    }
}
