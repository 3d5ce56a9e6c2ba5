// sasl/mechanism.h — the logins the suite speaks, by the names --auth and the servers use.
#pragma once

#include <string_view>

// The login asked for with --auth; automatic when it is not given (the server word and the
// server's capabilities decide, see pop/login.h).
enum class AuthMechanism { automatic, user, plain, login, xoauth2, oauthbearer, apop };

// The name of a mechanism as --auth takes it ("user", "plain", ...; "automatic").
const char* saslMechanismName(AuthMechanism mechanism);

// The mechanism --auth names with `name`; false for a name that is none of them.
bool saslMechanismFromName(std::string_view name, AuthMechanism& mechanism);
