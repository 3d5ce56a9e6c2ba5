// tests/pop/mappedhost.cpp — preloaded into quorbel: a resolver that gives the name pop.test
// the address 10.53.57.1, which socket_wrapper serves with SOCKET_WRAPPER_IPV4_NETWORK=10.53.57.0:
// a host that is not on loopback, with no name server asked. Other names resolve as before.
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, "pop.test") == 0) {
        return next("10.53.57.1", service, hints, found);
    }
    return next(node, service, hints, found);
}
