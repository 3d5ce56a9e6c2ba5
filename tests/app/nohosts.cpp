// tests/app/nohosts.cpp — preloaded into quorbel: a resolver that knows no host name, so a
// test of an unknown host sends no query to a name server.
#include <netdb.h>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** found) noexcept {
    *found = nullptr;
    return EAI_NONAME;
}
