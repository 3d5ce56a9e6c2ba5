// sasl/mechanism.h — the logins the suite speaks: one table of their names, what secret each
// takes, and the answers each gives to a server's challenges. The dialogues of POP3 (pop/login)
// and SMTP (smtp/submit) both read it; the command words and reply codes stay with them.
#pragma once

#include "platform/secret.h"

#include <string_view>
#include <vector>

// The login asked for with --auth; automatic when it is not given (the server word and the
// server's capabilities decide, see pop/login.h and smtp/submit.h).
enum class AuthMechanism { automatic, user, plain, login, xoauth2, oauthbearer, apop };

// What the secret of a login is: the password, or an OAuth2 access token.
enum class SaslCredential { password, token };

// The answers of a SASL mechanism to the server's challenges, in order, each base64-encoded and
// ready to send. Each is a Secret, so it is wiped when the exchange drops it.
using SaslAnswers = std::vector<Secret>;

struct SaslMechanism {
    AuthMechanism mechanism;
    const char* option;        // the name --auth takes: "plain"
    const char* saslName;      // the name in AUTH, CAPA and EHLO ("PLAIN"); "" for USER/PASS and
                               // APOP, which are POP3 commands of their own (see pop/login)
    SaslCredential credential; // what `secret` stands for
    // The first answer may go with the AUTH command as its initial response (RFC 4954): the
    // client speaks first. LOGIN waits for the server's "Username:".
    bool clientFirst;
    // The answer to a challenge after the last answer, which is the server's error report:
    // "*" cancels (RFC 4954 section 4, RFC 5034 section 4); OAUTHBEARER takes a single ^A
    // (RFC 7628 section 3.2.3), XOAUTH2 an empty line. "" for the non-SASL rows.
    const char* cancel;
    // The answers for `user` and `secret`; nullptr for the non-SASL rows.
    SaslAnswers (*answers)(std::string_view user, std::string_view secret);
};

// The row of `mechanism`; nullptr for automatic, which is a choice, not a mechanism.
const SaslMechanism* saslMechanism(AuthMechanism mechanism);

// The name of a mechanism as --auth takes it ("user", "plain", ...; "automatic").
const char* saslMechanismName(AuthMechanism mechanism);

// The mechanism --auth names with `name`; false for a name that is none of them.
bool saslMechanismFromName(std::string_view name, AuthMechanism& mechanism);

// True for the mechanisms whose secret is an OAuth2 token (XOAUTH2, OAUTHBEARER).
bool saslTakesToken(AuthMechanism mechanism);
