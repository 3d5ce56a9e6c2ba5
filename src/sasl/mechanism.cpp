// sasl/mechanism.cpp — the table of the logins: names, secrets, answers and cancel answers.
#include "sasl/mechanism.h"

#include "sasl/authcodec.h"

#include <string>
#include <utility>

namespace {

// `encoded` handed to a Secret, its own buffer wiped (a short text lives inside the string,
// which a move would leave behind).
Secret held(std::string&& encoded) {
    Secret answer;
    answer.assign(encoded);
    return answer;
}

SaslAnswers oneAnswer(std::string&& encoded) {
    SaslAnswers answers;
    answers.push_back(held(std::move(encoded)));
    return answers;
}

SaslAnswers plainAnswers(std::string_view user, std::string_view secret) {
    return oneAnswer(saslPlainResponse(user, secret));
}

// "Username:", then "Password:".
SaslAnswers loginAnswers(std::string_view user, std::string_view secret) {
    SaslAnswers answers;
    answers.reserve(2);
    answers.push_back(held(saslLoginUserAnswer(user)));
    answers.push_back(held(saslLoginSecretAnswer(secret)));
    return answers;
}

SaslAnswers xoauth2Answers(std::string_view user, std::string_view token) {
    return oneAnswer(saslXoauth2Response(user, token));
}

SaslAnswers oauthbearerAnswers(std::string_view user, std::string_view token) {
    return oneAnswer(saslOauthbearerResponse(user, token));
}

constexpr SaslMechanism kMechanisms[] = {
    {AuthMechanism::user, "user", "", SaslCredential::password, false, "", nullptr},
    {AuthMechanism::plain, "plain", "PLAIN", SaslCredential::password, true, "*", plainAnswers},
    {AuthMechanism::login, "login", "LOGIN", SaslCredential::password, false, "*", loginAnswers},
    {AuthMechanism::xoauth2, "xoauth2", "XOAUTH2", SaslCredential::token, true, "", xoauth2Answers},
    {AuthMechanism::oauthbearer, "oauthbearer", "OAUTHBEARER", SaslCredential::token, true,
     "AQ==", oauthbearerAnswers},
    {AuthMechanism::apop, "apop", "", SaslCredential::password, false, "", nullptr},
};

} // namespace

const SaslMechanism* saslMechanism(AuthMechanism mechanism) {
    for (const SaslMechanism& row : kMechanisms) {
        if (row.mechanism == mechanism) {
            return &row;
        }
    }
    return nullptr;
}

const char* saslMechanismName(AuthMechanism mechanism) {
    const SaslMechanism* row = saslMechanism(mechanism);
    return row != nullptr ? row->option : "automatic";
}

bool saslMechanismFromName(std::string_view name, AuthMechanism& mechanism) {
    for (const SaslMechanism& row : kMechanisms) {
        if (name == row.option) {
            mechanism = row.mechanism;
            return true;
        }
    }
    return false;
}

bool saslTakesToken(AuthMechanism mechanism) {
    const SaslMechanism* row = saslMechanism(mechanism);
    return row != nullptr && row->credential == SaslCredential::token;
}
