// pop/popreply.cpp — the checks of a POP3 reply's shape, and its response code.
#include "pop/popreply.h"

#include <cstring>
#include <string_view>
#include <strings.h>

PopReplyKind popReplyKind(const char* reply) {
    auto is = [reply](const char* word, std::size_t length) {
        return strncasecmp(reply, word, length) == 0 &&
               (reply[length] == '\0' || reply[length] == ' ');
    };
    if (is("+OK", 3)) {
        return PopReplyKind::ok;
    }
    return is("-ERR", 4) ? PopReplyKind::err : PopReplyKind::other;
}

namespace {

// RFC 2449 section 3: a level is one or more printable characters other than "/" and "]".
bool isLevelChar(char c) {
    return c > ' ' && c < 0x7f && c != '/' && c != ']';
}

bool sameLevel(std::string_view level, const char* name) {
    return level.size() == std::strlen(name) && strncasecmp(level.data(), name, level.size()) == 0;
}

} // namespace

PopResponseCode popResponseCode(const char* reply) {
    PopReplyKind kind = popReplyKind(reply);
    if (kind == PopReplyKind::other) {
        return PopResponseCode::none;
    }
    const char* at = reply + (kind == PopReplyKind::ok ? 3 : 4);
    if (at[0] != ' ' || at[1] != '[') {
        return PopResponseCode::none;
    }
    at += 2;
    // The levels up to "]"; the first two are all that is told apart.
    std::string_view levels[2];
    int count = 0;
    for (;;) {
        const char* start = at;
        while (isLevelChar(*at)) {
            ++at;
        }
        if (at == start) {
            return PopResponseCode::none; // an empty level: no response code
        }
        if (count < 2) {
            levels[count] = std::string_view(start, static_cast<std::size_t>(at - start));
        }
        ++count;
        if (*at == ']') {
            break;
        }
        if (*at != '/') {
            return PopResponseCode::none; // a blank or control character, or no "]"
        }
        ++at;
    }
    if (sameLevel(levels[0], "IN-USE")) {
        return PopResponseCode::inUse;
    }
    if (sameLevel(levels[0], "LOGIN-DELAY")) {
        return PopResponseCode::loginDelay;
    }
    if (sameLevel(levels[0], "AUTH")) {
        return PopResponseCode::auth;
    }
    if (sameLevel(levels[0], "SYS") && count >= 2) {
        if (sameLevel(levels[1], "TEMP")) {
            return PopResponseCode::sysTemp;
        }
        if (sameLevel(levels[1], "PERM")) {
            return PopResponseCode::sysPerm;
        }
    }
    return PopResponseCode::other;
}
