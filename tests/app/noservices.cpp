// tests/app/noservices.cpp — preloaded into quorbel: a services database that knows no service.
#include <cerrno>
#include <cstddef>

struct servent;

extern "C" int getservbyname_r(const char*, const char*, servent*, char*, std::size_t,
                               servent** found) {
    *found = nullptr;
    return ENOENT;
}
