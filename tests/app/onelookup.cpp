// tests/app/onelookup.cpp — preloaded into quorbel: a resolver that answers the first
// lookup and then fails every later one, as a name server that goes away in the night.
#include <dlfcn.h>
#include <netdb.h>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
    static int lookups = 0;
    if (lookups++ > 0) {
        *found = nullptr;
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, found);
}
