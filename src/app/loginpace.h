// app/loginpace.h — the least time between two logins that a server asks for (LOGIN-DELAY,
// RFC 2449 section 6.5), kept across the passes of a cycling receiver.
#pragma once

#include "pop/capa.h"

#include <chrono>
#include <cstdint>

// What the run knows of the server's pace: its LOGIN-DELAY as the last CAPA answer gave it,
// and when the server last saw a login of this run.
struct LoginPace {
    std::int32_t delaySeconds = 0; // 0: none asked for
    bool loggedIn = false;         // a login was answered in this run (accepted or refused)
    std::chrono::steady_clock::time_point lastLogin{};
};

// Notes a pass's session: `capa` as the pass read it (a pass that got no CAPA answer, such as
// one that could not connect, leaves the delay known before), and `loginAnswered` when the
// server answered a login at `now`, the moment its LOGIN-DELAY counts from.
void loginPaceNote(LoginPace& pace, const PopCapabilities& capa, bool loginAnswered,
                   std::chrono::steady_clock::time_point now);

// The pause before the next pass: `waitSeconds`, or longer, so that the next pass starts no
// sooner than the server's LOGIN-DELAY after the last login (whole seconds, rounded up).
std::int32_t loginPaceWait(const LoginPace& pace, std::int32_t waitSeconds,
                           std::chrono::steady_clock::time_point now);
