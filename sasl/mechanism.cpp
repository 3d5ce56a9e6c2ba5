// sasl/mechanism.cpp — the names of the logins.
#include "sasl/mechanism.h"

namespace {

struct MechanismName {
    const char* name;
    AuthMechanism mechanism;
};

constexpr MechanismName kMechanismNames[] = {
    {"user", AuthMechanism::user},
    {"plain", AuthMechanism::plain},
    {"login", AuthMechanism::login},
    {"xoauth2", AuthMechanism::xoauth2},
    {"oauthbearer", AuthMechanism::oauthbearer},
    {"apop", AuthMechanism::apop},
};

} // namespace

const char* saslMechanismName(AuthMechanism mechanism) {
    for (const MechanismName& entry : kMechanismNames) {
        if (entry.mechanism == mechanism) {
            return entry.name;
        }
    }
    return "automatic";
}

bool saslMechanismFromName(std::string_view name, AuthMechanism& mechanism) {
    for (const MechanismName& entry : kMechanismNames) {
        if (name == entry.name) {
            mechanism = entry.mechanism;
            return true;
        }
    }
    return false;
}
